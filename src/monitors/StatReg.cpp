#include "monitors/StatReg.h"

#include "app/Forms.h"
#include "drivers/MonitorExchange.h"
#include "monitors/OkamDIN.h"
#include "ui_StatReg.h"

#include <QLabel>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>

namespace {

constexpr int kPeriodMs = 500;

} // namespace

TForm15::TForm15(QWidget* parent) : QDialog(parent), ui(new Ui::TForm15) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(400, 276);
    forms::CentreOnScreen(this);
    StatusPanel = monitor::AddStatusPanel(ui->StatusBar1);
    monitor::PaintWhite({ui->Panel1, ui->Panel2, ui->Panel3, ui->Panel4});
    for (int i = 0; i < 32; ++i)
        Values[i] = findChild<QLabel*>(QStringLiteral("Label%1").arg(33 + i));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kPeriodMs);
    connect(Timer1, &QTimer::timeout, this, &TForm15::Timer1Timer);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm15::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm15::Button2Click);
    FormCreate();
    Timer1->start();
}

TForm15::~TForm15() {
    delete ui;
}

void TForm15::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm15::FormCreate() {
    Address = 0;
}

void TForm15::FormShow() {
    if (Data)
        Address = Data->ModuleAddress;
}

void TForm15::Button1Click() {
    close();
}

void TForm15::Button2Click() {
    if (!Data)
        return;
    if (!ConnectionOpen(Data)) {
        monitor::SetStatus(StatusPanel, QString::fromUtf8(kNotConnectedText));
        return;
    }
    const WordRead r = ClearStatusWord(TargetOf(*Data, Address));
    // A successful clear shows nothing: the next refresh shows the register as it now is.
    if (!r.ok())
        monitor::SetStatus(StatusPanel, QLatin1Char(' ') + QString::fromStdString(r.text));
}

void TForm15::Timer1Timer() {
    if (!Data)
        return;
    if (!ConnectionOpen(Data)) {
        monitor::SetStatus(StatusPanel, QString::fromUtf8(kNotConnectedText));
        return;
    }
    const WordRead r = ReadStatusWord(TargetOf(*Data, Address));
    if (r.ok())
        monitor::ShowBits(Values, r.value);
    monitor::SetStatus(StatusPanel, QLatin1Char(' ') + QString::fromStdString(r.text));
}
