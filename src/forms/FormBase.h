// What every dialog and monitor of the program shares: a place in the middle of the screen,
// controls that grow where the font needs more room than their designed width, white value panels,
// a status bar of one panel that shows each text at once, and FormShow at each showing.
#pragma once

#include <QDialog>

#include <initializer_list>

class QFrame;
class QLabel;
class QShowEvent;
class QStatusBar;

class TFormBase : public QDialog {
    Q_OBJECT

  public:
    QString StatusText() const;
    // Runs each time the program shows the window; a window restored from minimised is shown again
    // by the system, and that is not a new showing.
    virtual void FormShow() {}

  protected:
    explicit TFormBase(QWidget* parent);

    // A dialog without a layout: fixes the client area, centres it on the screen, lets lists,
    // buttons and labels grow to their text, and puts the status bar along the bottom edge with its
    // one panel.
    void FitDialog(QSize clientArea, QStatusBar* bar, int panelWidth);
    // Labels (but the status bar's) grow to their text; a label that names a field to its right
    // grows to the left where it would reach under the field, so the field never covers its text.
    // Buddies must be set before.
    void FitLabels(const QStatusBar* bar);
    // Every dialog and monitor opens in the middle of the screen, wherever the main window stands.
    void CentreOnScreen();
    static void PaintWhite(std::initializer_list<QFrame*> panels);
    // The one panel of the bar; it reaches to the right edge, so a long text is not cut off at
    // its minimum width.
    void AddStatusPanel(QStatusBar* bar, int minWidth, const QString& text);
    // Shows the text at once: the exchange that usually follows blocks the message loop.
    void SetStatus(const QString& text);

    void showEvent(QShowEvent* event) override;

  private:
    QLabel* Panel = nullptr;
};
