/*
 * Fills the connection dialog from the shared record, arranges the parameter rows for the selected
 * interface kind and turns the fields into a ConnectionChoice for OpenConnection. Data must be set
 * before the dialog is shown, since the show event runs FormShow, which does nothing without a
 * record. Typed values go into the choice, not straight into the record. Progress and the final
 * result of the attempt appear in the same status panel.
 */
#include "connection/Pripojeni.h"

#include "ui_Pripojeni.h"

#include <QLabel>
#include <QShowEvent>
#include <QSignalBlocker>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// The suffix is added after toUpper so that it stays lower case: 0x300 gives "300h" and 0x2F gives
// "02Fh".
QString IsaText(uint16_t base) {
    return QStringLiteral("%1").arg(base, 3, 16, QLatin1Char('0')).toUpper() + QLatin1Char('h');
}

// Returns 0 to 15, or -1 for a character that is no hex digit; both cases of the letters count, so
// 'b' and 'B' give 11.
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
    // The exact length also guarantees that the three characters indexed below exist.
    if (text.size() != 4) {
        return 0x300;
    }
    uint16_t value = 0;
    for (int i = 0; i < 3; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) {
            return 0x300;
        }
        // "2F8h" goes 2, then 2 * 16 + 15 = 47, then 47 * 16 + 8 = 760, which is 0x2F8. Three
        // digits reach 0xFFF at most, so the 16 bits cannot overflow.
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

bool ToInt(const QString& text, int32_t& value) {
    return StrToInt32(text.toStdString(), value);
}

// The status panel as the initialisation's host: its progress text shows at once.
class PanelHost : public SequenceHost {
  public:
    explicit PanelHost(QLabel* panel) : panel_(panel) {}
    void ShowStatus(const std::string& text) override {
        panel_->setText(QString::fromStdString(text));
        // setText only schedules a paint, and Button1Click holds up the event loop until it
        // returns; repaint draws without waiting for it.
        panel_->repaint();
    }
    bool LetMessagesRun() override { return true; }

  private:
    // Not owned: the label belongs to the dialog, which outlives the host made in Button1Click.
    QLabel* panel_;
};

} // namespace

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

    // Label3 and Label6 are absent here because their partner depends on the interface kind;
    // ArrangeRows sets it.
    ui->Label5->setBuddy(ui->ComboBox2);
    ui->Label1->setBuddy(ui->Edit1);
    ui->Label2->setBuddy(ui->ComboBox1);
    ui->Label7->setBuddy(ui->Edit4);

    connect(ui->ComboBox2, &QComboBox::currentIndexChanged, this, &TFormPripojeni::ComboBox2Change);
    connect(ui->Button1, &QPushButton::clicked, this, &TFormPripojeni::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TFormPripojeni::Button2Click);
}

TFormPripojeni::~TFormPripojeni() {
    // Frees only the structure of pointers; the widgets are children of the dialog and go with it.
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

// Hiding all eight widgets first means each case only has to show its own. A kind without facts,
// such as -1, is treated as having no parameter. The edits are refilled from Data on each call, so
// text typed for the previous kind is dropped.
void TFormPripojeni::ArrangeRows(int kind) {
    for (QWidget* w : {static_cast<QWidget*>(ui->Label3), static_cast<QWidget*>(ui->Edit2),
                       static_cast<QWidget*>(ui->ComboBox4), static_cast<QWidget*>(ui->Label6),
                       static_cast<QWidget*>(ui->Edit3), static_cast<QWidget*>(ui->ComboBox3),
                       static_cast<QWidget*>(ui->Label7), static_cast<QWidget*>(ui->Edit4)}) {
        w->hide();
    }
    const InterfaceKindFacts* facts = FindKind(kind);
    const KindParameter parameter = facts != nullptr ? facts->parameter : KindParameter::None;
    const bool modbus = IsModbusKind(kind);
    // An edit and a list share this row, so the label's shortcut must lead to the one that the
    // kind shows.
    ui->Label3->setBuddy(parameter == KindParameter::EuartIndex ? static_cast<QWidget*>(ui->ComboBox4)
                                                                : ui->Edit2);
    ui->Label6->setBuddy(modbus ? static_cast<QWidget*>(ui->ComboBox3) : ui->Edit3);

    switch (parameter) {
    case KindParameter::ComPort:
        ui->Label3->setText(QStringLiteral("Číslo portu COMx"));
        ui->Edit2->setText(QString::number(Data->ComPort));
        ui->Label3->show();
        ui->Edit2->show();
        // Only the visibility of the parity list changes here; its selection is set in FormShow
        // and so survives a change of kind.
        if (modbus) {
            ui->Label6->setText(QStringLiteral("Parita"));
            ui->Label6->show();
            ui->ComboBox3->show();
        }
        break;
    case KindParameter::IsaBase:
        ui->Label3->setText(QStringLiteral("Bázová adresa DX-410"));
        ui->Edit2->setText(IsaText(Data->IsaBaseAddress));
        ui->Label3->show();
        ui->Edit2->show();
        break;
    case KindParameter::Lan:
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
    case KindParameter::EuartIndex:
        ui->Label3->setText(QStringLiteral("Řadič EUART"));
        ui->Label3->show();
        ui->ComboBox4->show();
        break;
    case KindParameter::None: // the cards and converters without settings, and no kind at all
        break;
    }
}

void TFormPripojeni::FormShow() {
    if (!Data) {
        return;
    }
    ui->Edit1->setText(QString::number(Data->ModuleAddress));
    ui->ComboBox1->setCurrentIndex(BaudToSpeedIndex(Data->BaudRate));

    // Keeps the low three bits and writes the result back to the record, so the kind is 0 to 7
    // from here on; a stored 9 would become 1.
    Data->InterfaceKind &= 7;
    const int kind = Data->InterfaceKind;
    {
        // Showing the stored kind is not an operator's choice.
        const QSignalBlocker block(ui->ComboBox2);
        // A kind beyond the end of the list shows as no selection. With the signal blocked,
        // ComboBox2Change does not run, hence the direct ArrangeRows call below.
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
    if (IsKindNumber(kind)) {
        ArrangeRows(kind);
        if (ParameterOf(kind) == KindParameter::EuartIndex) {
            // Returns to the recorded controller, so a selection made before switching kinds is
            // not carried over.
            ui->ComboBox4->setCurrentIndex(
                Data->EuartIndex >= 0 && Data->EuartIndex < ui->ComboBox4->count() ? Data->EuartIndex : -1);
        }
        return;
    }
    SetStatus(QStringLiteral("Neznámý typ rozhraní"), false);
    // Must come before the two show calls, because it hides every parameter row, including the
    // first.
    ArrangeRows(-1);
    ui->Label3->show();
    ui->Edit2->show();
}

void TFormPripojeni::Button1Click() {
    if (!Data) {
        return;
    }
    ConnectionChoice choice;
    int32_t typed = 0;
    if (!ToInt(ui->Edit1->text(), typed)) {
        typed = 0;
    }
    // Keeps the low eight bits, so 300 becomes 44; the edit is then rewritten to show the operator
    // the address really used. Text that is no integer gives 0.
    choice.address = static_cast<uint8_t>(typed);
    ui->Edit1->setText(QString::number(choice.address));

    choice.speedIndex = ui->ComboBox1->currentIndex();
    choice.kind = static_cast<uint8_t>(ui->ComboBox2->currentIndex());
    choice.parityIndex = ui->ComboBox3->currentIndex();
    choice.euartIndex = ui->ComboBox4->currentIndex();

    switch (ParameterOf(choice.kind)) {
    case KindParameter::ComPort: {
        int32_t port = 0;
        if (!ToInt(ui->Edit2->text(), port)) {
            // Unreadable text means port 1, and the edit is rewritten with the number put into the
            // choice.
            port = 1;
        }
        choice.comPort = static_cast<uint16_t>(port);
        ui->Edit2->setText(QString::number(choice.comPort));
        break;
    }
    case KindParameter::IsaBase:
        choice.isaBase = IsaFromText(ui->Edit2->text());
        ui->Edit2->setText(IsaText(choice.isaBase));
        break;
    case KindParameter::Lan: {
        choice.ipAddress = ui->Edit2->text().toStdString();
        int32_t value = 0;
        // Text that is not an integer leaves the initial value of the choice in place. Unlike the
        // port and ISA fields, these edits are not rewritten.
        if (ToInt(ui->Edit3->text(), value)) {
            choice.udpPort = value;
        }
        if (ToInt(ui->Edit4->text(), value)) {
            choice.udpTimeout = value;
        }
        break;
    }
    default:
        break;
    }

    // Lives only for this call, so OpenConnection must not keep the pointer after it returns.
    PanelHost host(ui->Panel1);
    std::string text;
    const ConnectionOutcome outcome = OpenConnection(*Data, choice, text, &host);
    SetStatus(QString::fromStdString(text), outcome == ConnectionOutcome::Opened);
}

void TFormPripojeni::Button2Click() {
    // ShowWithRecord ignores the dialog result, so leaving this way still counts as shown and the
    // main window refreshes its status bar.
    reject();
}
