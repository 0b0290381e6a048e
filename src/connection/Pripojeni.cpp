#include "connection/Pripojeni.h"

#include "drivers/Kdrv410.h"
#include "platform/Codepage.h"
#include "ui_Pripojeni.h"

#include <QShowEvent>
#include <QSignalBlocker>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace {

constexpr std::array<uint32_t, 9> kBauds{600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

QString IsaText(uint16_t base) {
    return QStringLiteral("%1").arg(base, 3, 16, QLatin1Char('0')).toUpper() + QLatin1Char('h');
}

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

// The ISA edit holds three hex digits and a suffix (normally "h"); anything else means the default.
uint16_t IsaFromText(const QString& text) {
    if (text.size() != 4) {
        return 0x300;
    }
    uint16_t value = 0;
    for (int i = 0; i < 3; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) {
            return 0x300;
        }
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

bool ToInt(const QString& text, int32_t& value) {
    return StrToInt32(text.toStdString(), value);
}

} // namespace

uint32_t SpeedIndexToBaud(int32_t speedIndex) {
    return speedIndex >= 0 && speedIndex < static_cast<int32_t>(kBauds.size()) ? kBauds[speedIndex] : 9600;
}

int32_t BaudToSpeedIndex(uint32_t baud) {
    for (size_t i = 0; i < kBauds.size(); ++i) {
        if (kBauds[i] == baud) {
            return static_cast<int32_t>(i);
        }
    }
    return 4;
}

int32_t SpeedIndexToTimeout(int32_t speedIndex) {
    return speedIndex == 0 || speedIndex == 1 ? 1000 : 500;
}

int32_t ParityIndexToCode(int32_t parityIndex) {
    switch (parityIndex) {
    case 1:
        return 2;
    case 2:
        return 0;
    default:
        return 1;
    }
}

TFormPripojeni::TFormPripojeni(QWidget* parent) : QDialog(parent), ui(new Ui::TFormPripojeni) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(592, 366);
    // The form keeps its designed places; a font larger than the designed one widens a
    // list or button instead of clipping its text.
    for (QWidget* c : findChildren<QWidget*>()) {
        if (qobject_cast<QComboBox*>(c) || qobject_cast<QPushButton*>(c)) {
            c->resize(std::max(c->width(), c->sizeHint().width()), c->height());
        }
    }

    QPalette white = ui->Panel1->palette();
    white.setColor(QPalette::Window, Qt::white);
    ui->Panel1->setPalette(white);

    ui->Label5->setBuddy(ui->ComboBox2);
    ui->Label1->setBuddy(ui->Edit1);
    ui->Label2->setBuddy(ui->ComboBox1);
    ui->Label7->setBuddy(ui->Edit4);

    connect(ui->ComboBox2, &QComboBox::currentIndexChanged, this, &TFormPripojeni::ComboBox2Change);
    connect(ui->Button1, &QPushButton::clicked, this, &TFormPripojeni::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TFormPripojeni::Button2Click);
}

TFormPripojeni::~TFormPripojeni() {
    delete ui;
}

void TFormPripojeni::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window restored from minimised is shown again by the system; that is not a new showing.
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TFormPripojeni::SetStatus(const QString& text, bool repaintNow) {
    ui->Panel1->setText(text);
    if (repaintNow) {
        ui->Panel1->repaint();
    }
}

void TFormPripojeni::ArrangeRows(int kind) {
    for (QWidget* w : {static_cast<QWidget*>(ui->Label3), static_cast<QWidget*>(ui->Edit2),
                       static_cast<QWidget*>(ui->ComboBox4), static_cast<QWidget*>(ui->Label6),
                       static_cast<QWidget*>(ui->Edit3), static_cast<QWidget*>(ui->ComboBox3),
                       static_cast<QWidget*>(ui->Label7), static_cast<QWidget*>(ui->Edit4)}) {
        w->hide();
    }
    ui->Label3->setBuddy(kind == 6 ? static_cast<QWidget*>(ui->ComboBox4) : ui->Edit2);
    ui->Label6->setBuddy(kind == 5 ? static_cast<QWidget*>(ui->ComboBox3) : ui->Edit3);

    switch (kind) {
    case 0:
    case 5:
        ui->Label3->setText(QStringLiteral("Číslo portu COMx"));
        ui->Edit2->setText(QString::number(Data->ComPort));
        ui->Label3->show();
        ui->Edit2->show();
        if (kind == 5) {
            ui->Label6->setText(QStringLiteral("Parita"));
            ui->Label6->show();
            ui->ComboBox3->show();
        }
        break;
    case 1:
        ui->Label3->setText(QStringLiteral("Bázová adresa DX-410"));
        ui->Edit2->setText(IsaText(Data->IsaBaseAddress));
        ui->Label3->show();
        ui->Edit2->show();
        break;
    case 4:
        ui->Label3->setText(QStringLiteral("IP adresa"));
        ui->Edit2->setText(QString::fromStdString(Data->IpAddress));
        ui->Label6->setText(QStringLiteral("UDP port"));
        ui->Edit3->setText(QString::number(Data->UdpPort));
        ui->Label7->setText(QStringLiteral("UDP timeout"));
        ui->Edit4->setText(QString::number(Data->UdpTimeout));
        for (QWidget* w : {static_cast<QWidget*>(ui->Label3), static_cast<QWidget*>(ui->Edit2),
                           static_cast<QWidget*>(ui->Label6), static_cast<QWidget*>(ui->Edit3),
                           static_cast<QWidget*>(ui->Label7), static_cast<QWidget*>(ui->Edit4)}) {
            w->show();
        }
        break;
    case 6:
        ui->Label3->setText(QStringLiteral("Řadič EUART"));
        ui->Label3->show();
        ui->ComboBox4->show();
        break;
    default: // 2, 3 have no parameters; 7 selects nothing
        break;
    }
}

void TFormPripojeni::FormShow() {
    if (!Data) {
        return;
    }
    ui->Edit1->setText(QString::number(Data->ModuleAddress));
    ui->ComboBox1->setCurrentIndex(BaudToSpeedIndex(Data->BaudRate));

    Data->InterfaceKind &= 7;
    const int kind = Data->InterfaceKind;
    {
        // Showing the stored kind is not an operator's choice.
        const QSignalBlocker block(ui->ComboBox2);
        ui->ComboBox2->setCurrentIndex(kind < ui->ComboBox2->count() ? kind : -1);
    }
    ui->ComboBox3->setCurrentIndex(Data->Parity < ui->ComboBox3->count() ? Data->Parity : -1);
    ui->ComboBox4->setCurrentIndex(
        Data->EuartIndex >= 0 && Data->EuartIndex < ui->ComboBox4->count() ? Data->EuartIndex : -1);
    ArrangeRows(kind);
    SetStatus(QString::fromStdString(Data->ConnectionStatus), false);
}

void TFormPripojeni::ComboBox2Change() {
    if (!Data) {
        return;
    }
    const int kind = ui->ComboBox2->currentIndex();
    if (kind >= 0 && kind < kInterfaceKindCount) {
        ArrangeRows(kind);
        if (kind == 6) {
            ui->ComboBox4->setCurrentIndex(
                Data->EuartIndex >= 0 && Data->EuartIndex < ui->ComboBox4->count() ? Data->EuartIndex : -1);
        }
        return;
    }
    SetStatus(QStringLiteral("Neznámý typ rozhraní"), false);
    ArrangeRows(-1);
    ui->Label3->show();
    ui->Edit2->show();
}

void TFormPripojeni::Button1Click() {
    if (!Data) {
        return;
    }
    TData& d = *Data;

    uint32_t handle = d.DriverHandle;
    if (d.Connected && d.DriverHandle != 0) {
        DriverDone(d.InterfaceKind, handle);
        d.DriverHandle = handle;
        d.Connected = false;
    }
    SetStatus(QStringLiteral("Probíhá inicializace připojení"), true);

    int32_t typed = 0;
    if (!ToInt(ui->Edit1->text(), typed)) {
        typed = 0;
    }
    const uint8_t address = static_cast<uint8_t>(typed);
    ui->Edit1->setText(QString::number(address));

    const int32_t speedIndex = ui->ComboBox1->currentIndex();
    const uint8_t kind = static_cast<uint8_t>(ui->ComboBox2->currentIndex());
    const int32_t parityIndex = ui->ComboBox3->currentIndex();
    const int32_t euartIndex = ui->ComboBox4->currentIndex();

    d.InterfaceKind = kind;
    d.DriverParams = TDriverParams{};

    switch (kind) {
    case 0:
    case 5: {
        int32_t port = 0;
        if (!ToInt(ui->Edit2->text(), port)) {
            port = 1;
        }
        const uint16_t port16 = static_cast<uint16_t>(port);
        ui->Edit2->setText(QString::number(port16));
        d.ComPort = static_cast<uint8_t>(port16);
        d.DriverParams.cells[0] = port16;
        break;
    }
    case 1: {
        const uint16_t base = IsaFromText(ui->Edit2->text());
        ui->Edit2->setText(IsaText(base));
        d.IsaBaseAddress = base;
        d.DriverParams.cells[0] = base;
        break;
    }
    case 2:
    case 3:
        break;
    case 4: {
        const QString ip = ui->Edit2->text();
        if (ip.isEmpty()) {
            SetStatus(QStringLiteral("Neplatná IP adresa"), false);
            return;
        }
        d.IpAddress = ip.toStdString();
        int32_t port = 0;
        if (!ToInt(ui->Edit3->text(), port) || port < 0 || port > 65535) {
            SetStatus(QStringLiteral("Neplatný UDP port"), false);
            return;
        }
        d.UdpPort = static_cast<uint32_t>(port);
        int32_t timeout = 0;
        if (!ToInt(ui->Edit4->text(), timeout) || timeout < 0 || timeout > 65535) {
            SetStatus(QStringLiteral("Neplatný UDP timeout"), false);
            return;
        }
        d.UdpTimeout = static_cast<uint32_t>(timeout < 1000 ? 1000 : timeout);
        d.IpVersion = 4;
        d.DriverParams = LanDriverParams(d);
        break;
    }
    case 6:
        d.EuartIndex = euartIndex;
        d.DriverParams.cells[3] = d.EuartIndex;
        break;
    default:
        SetStatus(QStringLiteral("Neznámý typ rozhraní"), false);
        return;
    }

    // Zeroed so that a code whose text cannot be fetched shows as an empty text, never as garbage.
    TCellArray text{};
    const QString failurePrefix = QStringLiteral("Chyba inicializace připojení - ");

    int32_t code = DriverInit(d.InterfaceKind, handle, d.DriverParams);
    DriverErrorText(d.InterfaceKind, code, text);
    if (code != 0) {
        SetStatus(failurePrefix + QString::fromStdString(BufferToText(text)), false);
        d.Connected = false;
        return;
    }
    d.Connected = true;

    code = DriverSetConfig(d.InterfaceKind, handle, static_cast<int32_t>(SpeedIndexToBaud(speedIndex)),
                           SpeedIndexToTimeout(speedIndex), 2, ParityIndexToCode(parityIndex));
    DriverErrorText(d.InterfaceKind, code, text);
    if (code != 0) {
        SetStatus(failurePrefix + QString::fromStdString(BufferToText(text)), false);
        DriverDone(d.InterfaceKind, handle);
        d.DriverHandle = handle;
        d.Connected = false;
        return;
    }

    std::array<std::string, 3> parts;
    for (uint8_t part = 0; part < parts.size(); ++part) {
        uint8_t d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0, status = 0;
        TCellArray reply{};
        ModuleCommand(d.InterfaceKind, handle, address, ReadIdentification, part, d1, d2, d3, d4, d5, status,
                      reply);
        DriverErrorText(d.InterfaceKind, status, text);
        if (status != 0) {
            SetStatus(QString::fromStdString(BufferToText(text)), false);
            DriverDone(d.InterfaceKind, handle);
            d.DriverHandle = handle;
            d.Connected = false;
            return;
        }
        const char bytes[4] = {static_cast<char>(d2), static_cast<char>(d3), static_cast<char>(d4),
                               static_cast<char>(d5)};
        parts[part] = platform::Cp1250ToUtf8(std::string_view(bytes, sizeof bytes));
    }

    d.ModuleName = parts[0] + parts[1] + " v." + parts[2];
    SetStatus(QStringLiteral("Připojení úspěšně inicializováno. Připojen modul   ") +
                  QString::fromStdString(d.ModuleName),
              true);

    d.ModuleAddress = address;
    d.BaudRate = SpeedIndexToBaud(speedIndex);
    d.Parity = static_cast<uint8_t>(parityIndex);
    d.ConnectionStatus = "V pořádku";
    d.DriverHandle = handle;
}

void TFormPripojeni::Button2Click() {
    reject();
}
