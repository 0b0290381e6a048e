#include "settings/SettingsDialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>

class TSettingsDialog::Host : public SequenceHost {
  public:
    explicit Host(TSettingsDialog& dialog) : dialog_(dialog) {}
    void ShowStatus(const std::string& text) override { dialog_.SetStatus(QString::fromStdString(text)); }
    bool LetMessagesRun() override {
        if (dialog_.Closing)
            return false;
        QCoreApplication::processEvents();
        return !dialog_.Closing;
    }

  private:
    // The dialog outlives the sequence: a modal loop ends only once the handler that let messages
    // run has returned to it.
    TSettingsDialog& dialog_;
};

TSettingsDialog::TSettingsDialog(QWidget* parent, const RegisterSet& registers)
    : TFormBase(parent), Registers(registers) {}

void TSettingsDialog::Arrange(QSize clientArea, QStatusBar* bar, int panelWidth) {
    FitDialog(clientArea, bar, panelWidth);
    const QList<void (TSettingsDialog::*)()> handlers{
        &TSettingsDialog::Button1Click, &TSettingsDialog::Button2Click, &TSettingsDialog::Button3Click,
        &TSettingsDialog::Button4Click};
    for (int i = 0; i < handlers.size(); ++i) {
        auto* button = findChild<QPushButton*>(QStringLiteral("Button%1").arg(i + 1));
        Buttons << button;
        connect(button, &QPushButton::clicked, this, handlers[i]);
    }
}

QList<QWidget*> TSettingsDialog::Starters() const {
    return {Buttons[0], Buttons[1], Buttons[2]};
}

SequenceOutcome TSettingsDialog::PrectiData(TModuleConfig& image) {
    if (!Data)
        return SequenceOutcome::NotConnected;
    return RunSequence([&](SequenceHost& host) { return ReadRegisters(*Data, Registers, image, host); },
                       OnClose::Stop);
}

SequenceOutcome TSettingsDialog::ZapisData(TModuleConfig image) {
    if (!Data)
        return SequenceOutcome::NotConnected;
    return RunSequence([&](SequenceHost& host) { return WriteRegisters(*Data, Registers, image, host); },
                       OnClose::Finish);
}

void TSettingsDialog::FormShow() {
    Closing = false;
    PendingClose.reset();
    if (!Data)
        return;
    Config = Data->ModuleConfig;
    ZapisOkno(Config);
    SetStatus(QStringLiteral(" "));
}

bool TSettingsDialog::MayTalkToModule() {
    if (!Data || SequenceRunning())
        return false;
    if (ConnectionOpen(Data))
        return true;
    SetStatus(QString::fromUtf8(kNotConnectedText));
    return false;
}

void TSettingsDialog::Button1Click() {
    if (MayTalkToModule() && PrectiOkno(Config))
        ZapisData(Config);
}

void TSettingsDialog::Button2Click() {
    if (!MayTalkToModule())
        return;
    PrectiData(Config);
    // Also after a read that ended early: the window shows what the image now holds.
    ZapisOkno(Config);
}

void TSettingsDialog::Button3Click() {
    if (!Data || SequenceRunning())
        return;
    if (PrectiOkno(Config))
        Data->ModuleConfig = Config;
    accept();
}

void TSettingsDialog::Button4Click() {
    reject();
}

SequenceOutcome TSettingsDialog::RunSequence(const std::function<SequenceOutcome(SequenceHost&)>& sequence,
                                             OnClose onClose) {
    if (Busy)
        return SequenceOutcome::Stopped;
    MustFinish = onClose == OnClose::Finish;
    // Undone however the sequence ends, so that the dialog never stays locked.
    struct Scope {
        TSettingsDialog& dialog;
        QPointer<QWidget> focus = QApplication::focusWidget();
        QList<QPointer<QWidget>> disabled;
        Scope(TSettingsDialog& d, const QList<QWidget*>& starters) : dialog(d) {
            dialog.Busy = true;
            for (QWidget* w : starters) {
                if (w->isEnabled()) {
                    w->setEnabled(false);
                    disabled << w;
                }
            }
        }
        ~Scope() {
            for (const QPointer<QWidget>& w : disabled) {
                if (w)
                    w->setEnabled(true);
            }
            // Disabling the clicked button moved the focus away; give it back.
            if (focus && !dialog.Closing && focus->isEnabled())
                focus->setFocus();
            dialog.Busy = false;
            dialog.MustFinish = false;
        }
    } scope(*this, Starters());
    Host host(*this);
    const SequenceOutcome outcome = sequence(host);
    if (PendingClose) {
        const int result = *PendingClose;
        PendingClose.reset();
        setEnabled(true);
        Closing = true;
        // The handler that started the sequence sends nothing after it; the modal loop ends once
        // that handler has returned.
        QDialog::done(result);
    }
    return outcome;
}

void TSettingsDialog::done(int result) {
    if (Busy && MustFinish && !Closing) {
        // The first way of closing decides the result; the dialog takes no input meanwhile.
        if (!PendingClose)
            PendingClose = result;
        setEnabled(false);
        return;
    }
    Closing = true;
    QDialog::done(result);
}

void TSettingsDialog::Abandon() {
    PendingClose.reset();
    setEnabled(true);
    Closing = true;
    QDialog::done(QDialog::Rejected);
}
