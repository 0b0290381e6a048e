// What the module settings dialogs share: a status bar of one panel that shows each text at once,
// and the running of one register sequence at a time, which stops when the dialog closes.
#pragma once

#include "drivers/RegisterSequences.h"

#include <QDialog>
#include <QList>

#include <functional>

class QLabel;
class QShowEvent;
class QStatusBar;

class TSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    QString StatusText() const;
    // A sequence of this dialog is under way (its handler is still on the stack).
    bool SequenceRunning() const { return Busy; }

  protected:
    explicit TSettingsDialog(QWidget* parent);

    // Fixes the client area, centres the dialog on the screen, lets controls grow where the font
    // needs more room than their designed width, and puts the status bar at the bottom edge with
    // its one panel.
    void Arrange(QSize clientArea, QStatusBar* bar, int panelWidth);
    void SetStatus(const QString& text);

    // Runs a sequence with this dialog as its host, unless one is already running (then Stopped,
    // and nothing is sent). Meanwhile the controls that would start another one are disabled.
    SequenceOutcome RunSequence(const std::function<SequenceOutcome(SequenceHost&)>& sequence,
                                const QList<QWidget*>& starters);

    void showEvent(QShowEvent* event) override;
    // Every way of closing (buttons, close box, Escape) ends here: a running sequence stops at its
    // next step.
    void done(int result) override;

  private:
    class Host;

    QLabel* Panel = nullptr;
    bool Busy = false;
    bool Closing = false;
};
