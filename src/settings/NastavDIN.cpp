#include "settings/NastavDIN.h"

#include "ui_NastavDIN.h"

#include <QShowEvent>

TFormNastavDIN::TFormNastavDIN(QWidget* parent) : TSettingsDialog(parent), ui(new Ui::TFormNastavDIN) {
    ui->setupUi(this);
    for (size_t n = 0; n < Boxes.size(); ++n)
        Boxes[n] = findChild<QCheckBox*>(QStringLiteral("CheckBox%1").arg(n + 1));
    Arrange(QSize(345, 252), ui->StatusBar1, 50);

    connect(ui->Button1, &QPushButton::clicked, this, &TFormNastavDIN::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TFormNastavDIN::Button2Click);
    connect(ui->Button3, &QPushButton::clicked, this, &TFormNastavDIN::Button3Click);
    connect(ui->Button4, &QPushButton::clicked, this, &TFormNastavDIN::Button4Click);
}

TFormNastavDIN::~TFormNastavDIN() {
    delete ui;
}

void TFormNastavDIN::showEvent(QShowEvent* event) {
    TSettingsDialog::showEvent(event);
    // A window restored from minimised is shown again by the system; that is not a new showing.
    if (!event->spontaneous())
        FormShow();
}

QList<QWidget*> TFormNastavDIN::Starters() const {
    return {ui->Button1, ui->Button2, ui->Button3};
}

void TFormNastavDIN::ZapisOkno(const TModuleConfig& image) {
    for (size_t n = 0; n < Boxes.size(); ++n)
        Boxes[n]->setChecked((image.CfgDinNegation[n / 8] >> (n % 8)) & 1);
}

void TFormNastavDIN::PrectiOkno(TModuleConfig& image) {
    for (size_t i = 0; i < image.CfgDinNegation.size(); ++i) {
        uint8_t byte = 0;
        for (size_t bit = 0; bit < 8; ++bit) {
            if (Boxes[8 * i + bit]->isChecked())
                byte |= static_cast<uint8_t>(1u << bit);
        }
        image.CfgDinNegation[i] = byte;
    }
    SetStatus(QStringLiteral(" "));
}

SequenceOutcome TFormNastavDIN::PrectiData(TModuleConfig& image) {
    if (!Data)
        return SequenceOutcome::NotConnected;
    return RunSequence([&](SequenceHost& host) { return ReadDinNegation(*Data, image, host); }, Starters());
}

SequenceOutcome TFormNastavDIN::ZapisData(TModuleConfig image) {
    if (!Data)
        return SequenceOutcome::NotConnected;
    return RunSequence([&](SequenceHost& host) { return WriteDinNegation(*Data, image, host); }, Starters(),
                       OnClose::Finish);
}

void TFormNastavDIN::FormShow() {
    if (!Data)
        return;
    Config = Data->ModuleConfig;
    ZapisOkno(Config);
    SetStatus(QStringLiteral(" "));
}

void TFormNastavDIN::Button1Click() {
    if (!Data || SequenceRunning())
        return;
    if (!ConnectionOpen(Data)) {
        SetStatus(QString::fromUtf8(kNotConnectedText));
        return;
    }
    PrectiOkno(Config);
    ZapisData(Config);
}

void TFormNastavDIN::Button2Click() {
    if (!Data || SequenceRunning())
        return;
    if (!ConnectionOpen(Data)) {
        SetStatus(QString::fromUtf8(kNotConnectedText));
        return;
    }
    PrectiData(Config);
    ZapisOkno(Config);
}

void TFormNastavDIN::Button3Click() {
    if (!Data || SequenceRunning())
        return;
    PrectiOkno(Config);
    Data->ModuleConfig = Config;
    accept();
}

void TFormNastavDIN::Button4Click() {
    reject();
}
