#include "app/Forms.h"

#include <QScreen>
#include <QWidget>

namespace forms {

void CentreOnScreen(QWidget* window) {
    // An explicit place also keeps a dialog from being centred over its parent when shown.
    if (const QScreen* s = window->screen())
        window->move(s->availableGeometry().center() - window->rect().center());
}

} // namespace forms
