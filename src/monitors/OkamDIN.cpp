#include "monitors/OkamDIN.h"

#include "app/Forms.h"
#include "drivers/MonitorExchange.h"
#include "ui_OkamDIN.h"

#include <QLabel>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>

namespace {

constexpr int kPeriodMs = 100;

} // namespace

QString BitText(uint8_t value, int index) {
    if (index < 0 || index > 7)
        return QStringLiteral("0");
    return (value >> index) & 1u ? QStringLiteral("1") : QStringLiteral("0");
}

namespace monitor {

QLabel* AddStatusPanel(QStatusBar* bar) {
    auto* panel = new QLabel(QString(), bar);
    panel->setObjectName(QStringLiteral("StatusPanel1"));
    panel->setMinimumWidth(50);
    // One panel: it reaches to the right edge, so a driver's long text is not cut at 50 pixels.
    bar->addWidget(panel, 1);
    return panel;
}

void SetStatus(QLabel* panel, const QString& text) {
    // The same text again is already on the screen: drawing it anew at every tick only costs.
    if (panel->text() == text)
        return;
    panel->setText(text);
    // The exchange that follows blocks the message loop; the text must show before it.
    panel->repaint();
}

void PaintWhite(const std::array<QFrame*, 4>& panels) {
    for (QFrame* p : panels) {
        QPalette white = p->palette();
        white.setColor(QPalette::Window, Qt::white);
        p->setPalette(white);
    }
}

void ShowBits(const std::array<QLabel*, 32>& labels, uint32_t word) {
    for (int c = 0; c < 4; ++c) {
        const auto byte = static_cast<uint8_t>(word >> (8 * c));
        for (int k = 0; k < 8; ++k)
            labels[8 * c + k]->setText(BitText(byte, k));
    }
}

} // namespace monitor

TForm11::TForm11(QWidget* parent) : QDialog(parent), ui(new Ui::TForm11) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(436, 282);
    forms::CentreOnScreen(this);
    StatusPanel = monitor::AddStatusPanel(ui->StatusBar1);
    monitor::PaintWhite({ui->Panel1, ui->Panel2, ui->Panel3, ui->Panel4});
    for (int i = 0; i < 32; ++i)
        Values[i] = findChild<QLabel*>(QStringLiteral("Label%1").arg(33 + i));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kPeriodMs);
    connect(Timer1, &QTimer::timeout, this, &TForm11::Timer1Timer);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm11::Button1Click);
    FormCreate();
    Timer1->start();
}

TForm11::~TForm11() {
    delete ui;
}

void TForm11::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm11::FormCreate() {
    Address = 0;
}

void TForm11::FormShow() {
    if (Data)
        Address = Data->ModuleAddress;
}

void TForm11::Button1Click() {
    close();
}

void TForm11::Timer1Timer() {
    if (!Data)
        return;
    if (!ConnectionOpen(Data)) {
        monitor::SetStatus(StatusPanel, QString::fromUtf8(kNotConnectedText));
        return;
    }
    const WordRead r = ReadInputWord(TargetOf(*Data, Address));
    if (r.ok())
        monitor::ShowBits(Values, r.value);
    monitor::SetStatus(StatusPanel, QLatin1Char(' ') + QString::fromStdString(r.text));
}
