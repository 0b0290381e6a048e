// The module settings dialogs: a working image of the module's settings, read from the module
// ("Přečíst"), written to it with a read-back of every register ("Zapsat"), and kept in the program
// data record on "Ok". A dialog supplies its registers and how its controls show the image; the
// flow is the same for every one. One register sequence runs at a time; a read stops when the
// dialog closes, a write runs to its end first, so that no register is left written without its
// read-back.
#pragma once

#include "data/Dekl.h"
#include "drivers/RegisterSequences.h"
#include "forms/FormBase.h"

#include <QList>

#include <functional>
#include <optional>

class QPushButton;
class QStatusBar;

class TSettingsDialog : public TFormBase {
    Q_OBJECT

  public:
    TData* Data = nullptr;
    // The working image: the record's ModuleConfig only after "Ok".
    TModuleConfig Config;

    // Shows the image in the controls.
    virtual void ZapisOkno(const TModuleConfig& image) = 0;
    // Takes the controls into the image; false (with the status saying why, the image unchanged)
    // when a control holds no valid value.
    virtual bool PrectiOkno(TModuleConfig& image) = 0;
    SequenceOutcome PrectiData(TModuleConfig& image);
    // Works on its own copy of the image, taken when it starts.
    SequenceOutcome ZapisData(TModuleConfig image);

    void FormShow() override;
    void Button1Click(); // "Zapsat"
    void Button2Click(); // "Přečíst"
    void Button3Click(); // "Ok"
    void Button4Click(); // "Cancel"

    // A sequence of this dialog is under way (its handler is still on the stack).
    bool SequenceRunning() const { return Busy; }
    // The program is ending: a running sequence stops at its next step, even a write, and the
    // dialog closes at once.
    void Abandon();

  protected:
    TSettingsDialog(QWidget* parent, const RegisterSet& registers);

    // After the form is set up: its frame, its status panel, and the buttons Button1..Button4.
    void Arrange(QSize clientArea, QStatusBar* bar, int panelWidth);
    // The controls that would start a sequence, disabled while one runs.
    virtual QList<QWidget*> Starters() const;

    // Every way of closing (buttons, close box, Escape) ends here: a running read stops at its
    // next step; during a write the dialog disables itself and closes once the write has ended.
    void done(int result) override;

  private:
    class Host;
    enum class OnClose { Stop, Finish };

    // Runs a sequence with this dialog as its host, unless one is already running (then Stopped,
    // and nothing is sent).
    SequenceOutcome RunSequence(const std::function<SequenceOutcome(SequenceHost&)>& sequence,
                                OnClose onClose);
    // The handlers that talk to the module: nothing without a record or while a sequence runs, and
    // only the connection text without an open connection.
    bool MayTalkToModule();

    const RegisterSet& Registers;
    QList<QPushButton*> Buttons;
    bool Busy = false;
    bool Closing = false;
    bool MustFinish = false;
    std::optional<int> PendingClose;
};
