#include "settings/NastavAdr.h"

#include "ui_NastavAdr.h"

#include <QSignalBlocker>

namespace {

constexpr uint8_t kModbusRtu = 1;
// The speed list starts at 2400 Bd, speed code 2.
constexpr int kFirstListedSpeedCode = 2;

void Select(QComboBox* list, int index) {
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

} // namespace

bool ParseByteInRange(const QString& text, int32_t lowest, int32_t highest, int32_t& value) {
    int32_t number = 0;
    if (!StrToInt32(text.toStdString(), number) || number < lowest || number > highest)
        return false;
    value = number;
    return true;
}

TForm12::TForm12(QWidget* parent) : TSettingsDialog(parent, kCommRegisters), ui(new Ui::TForm12) {
    ui->setupUi(this);
    Arrange(QSize(393, 240), ui->StatusBar1, 250);

    ui->Label3->setBuddy(ui->ComboBox2);
    ui->Label1->setBuddy(ui->Edit1);
    ui->Label2->setBuddy(ui->ComboBox1);
    ui->Label4->setBuddy(ui->ComboBox3);

    connect(ui->ComboBox2, &QComboBox::currentIndexChanged, this, &TForm12::ComboBox2Change);
}

TForm12::~TForm12() {
    delete ui;
}

QList<QWidget*> TForm12::Starters() const {
    return TSettingsDialog::Starters() << ui->ComboBox2;
}

void TForm12::ZapisOkno(const TModuleConfig& image) {
    ui->Edit1->setText(QString::number(image.CfgAddress));
    Select(ui->ComboBox1, image.CfgSpeedCode - kFirstListedSpeedCode);
    {
        // Showing the image is not the operator's choice of a protocol.
        const QSignalBlocker block(ui->ComboBox2);
        Select(ui->ComboBox2, image.CfgProtocol);
    }
    Select(ui->ComboBox3, image.CfgParity);
    // Parity matters only on a Modbus RTU line; the value stays in the image either way.
    const bool parity = image.CfgProtocol == kModbusRtu;
    ui->Label4->setEnabled(parity);
    ui->ComboBox3->setEnabled(parity);
}

bool TForm12::PrectiOkno(TModuleConfig& image) {
    int32_t address = 0;
    if (!ParseByteInRange(ui->Edit1->text(), 0, 255, address)) {
        SetStatus(QStringLiteral(" Adresa modulu musí být v rozsahu 0-255."));
        return false;
    }
    image.CfgAddress = static_cast<uint8_t>(address);
    // A speed the list does not offer (600 or 1200 Bd) leaves it without a selection; the module
    // keeps its speed then, since nobody chose another one.
    if (ui->ComboBox1->currentIndex() >= 0)
        image.CfgSpeedCode = static_cast<uint8_t>(ui->ComboBox1->currentIndex() + kFirstListedSpeedCode);
    image.CfgProtocol = static_cast<uint8_t>(ui->ComboBox2->currentIndex());
    image.CfgParity = static_cast<uint8_t>(ui->ComboBox3->currentIndex());
    SetStatus(QStringLiteral(" "));
    return true;
}

void TForm12::ComboBox2Change() {
    // While a read fills the image, taking the controls into it would mix old and new values.
    if (!Data || SequenceRunning())
        return;
    PrectiOkno(Config);
    ZapisOkno(Config);
}
