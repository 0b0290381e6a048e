/*
 * Maps 32 check boxes onto the bits of CfgDinNegation and back; the base dialog calls the two
 * conversions around its register reads and writes.
 */
#include "settings/NastavDIN.h"

#include "ui_NastavDIN.h"

TFormNastavDIN::TFormNastavDIN(QWidget* parent)
    : TSettingsDialog(parent, kDinNegationRegisters), ui(new Ui::TFormNastavDIN) {
    ui->setupUi(this);
    for (size_t n = 0; n < Boxes.size(); ++n)
        Boxes[n] = findChild<QCheckBox*>(QStringLiteral("CheckBox%1").arg(n + 1));
    Arrange(QSize(345, 252), ui->StatusBar1, 50);
}

TFormNastavDIN::~TFormNastavDIN() {
    delete ui;
}

void TFormNastavDIN::ZapisOkno(const TModuleConfig& image) {
    // CheckBox11 has n = 10, so it shows bit 2 of byte 1.
    for (size_t n = 0; n < Boxes.size(); ++n)
        Boxes[n]->setChecked((image.CfgDinNegation[n / 8] >> (n % 8)) & 1);
}

bool TFormNastavDIN::PrectiOkno(TModuleConfig& image) {
    for (size_t i = 0; i < image.CfgDinNegation.size(); ++i) {
        // Starts at zero, so an unchecked box clears its bit.
        uint8_t byte = 0;
        for (size_t bit = 0; bit < 8; ++bit) {
            if (Boxes[8 * i + bit]->isChecked())
                byte |= static_cast<uint8_t>(1u << bit);
        }
        image.CfgDinNegation[i] = byte;
    }
    SetStatus(QStringLiteral(" "));
    return true;
}
