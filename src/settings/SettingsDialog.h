// What the module settings dialogs share: a status bar of one panel that shows each text at once,
// and the running of one register sequence at a time. A read stops when the dialog closes; a write
// runs to its end first, so that no register is left written without its read-back.
#pragma once

#include "drivers/RegisterSequences.h"

#include <QDialog>
#include <QList>

#include <functional>
#include <optional>

class QLabel;
class QShowEvent;
class QStatusBar;

class TSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    QString StatusText() const;
    // A sequence of this dialog is under way (its handler is still on the stack).
    bool SequenceRunning() const { return Busy; }
    // The program is ending: a running sequence stops at its next step, even a write, and the
    // dialog closes at once.
    void Abandon();

  protected:
    explicit TSettingsDialog(QWidget* parent);

    // Fixes the client area, centres the dialog on the screen, lets controls grow where the font
    // needs more room than their designed width, and puts the status bar at the bottom edge with
    // its one panel.
    void Arrange(QSize clientArea, QStatusBar* bar, int panelWidth);
    void SetStatus(const QString& text);

    // Runs a sequence with this dialog as its host, unless one is already running (then Stopped,
    // and nothing is sent). Meanwhile the controls that would start another one are disabled.
    // A sequence that must finish (a write) is not stopped by closing the dialog: the close waits
    // for its end.
    enum class OnClose { Stop, Finish };
    SequenceOutcome RunSequence(const std::function<SequenceOutcome(SequenceHost&)>& sequence,
                                const QList<QWidget*>& starters, OnClose onClose = OnClose::Stop);

    void showEvent(QShowEvent* event) override;
    // Every way of closing (buttons, close box, Escape) ends here: a running read stops at its
    // next step; during a write the dialog disables itself and closes once the write has ended.
    void done(int result) override;

  private:
    class Host;

    QLabel* Panel = nullptr;
    bool Busy = false;
    bool Closing = false;
    bool MustFinish = false;
    std::optional<int> PendingClose;
};
