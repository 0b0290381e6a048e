// Helpers that every form of the program shares.
#pragma once

class QWidget;

namespace forms {

// Places the window in the middle of the screen it is on. Every dialog and monitor opens there,
// whichever part of the screen the main window covers.
void CentreOnScreen(QWidget* window);

} // namespace forms
