#include "monitors/OkamCNT.h"

#include "platform/Paths.h"
#include "qxproto/QxModule.h"
#include "ui_OkamCNT.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QPointer>
#include <QTimer>

namespace {

constexpr int kPeriodMs = qxproto::CountersPeriodMs;
constexpr int kRowHeight = 21;
constexpr int kNameWidth = 50;
constexpr int kValueWidth = 100;

QString StartStopCaption(bool stopShown) {
    return stopShown ? QStringLiteral("Stop") : QStringLiteral("Start");
}

} // namespace

TFormOkamCNT::TFormOkamCNT(QWidget* parent) : TMonitorForm(parent), ui(new Ui::TFormOkamCNT) {
    ui->setupUi(this);
    ui->Label11->setBuddy(ui->ComboBox1);
    ui->Label12->setBuddy(ui->Edit1);
    ArrangeMonitor(QSize(625, 322), ui->StatusBar1, kPeriodMs);
    for (int n = 0; n < kCounterCount; ++n)
        ui->ComboBox1->addItem(QStringLiteral("CNT%1").arg(n));

    connect(ui->Button1, &QPushButton::clicked, this, &TFormOkamCNT::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TFormOkamCNT::Button2Click);
    connect(ui->Button3, &QPushButton::clicked, this, &TFormOkamCNT::Button3Click);
    connect(ui->Button5, &QPushButton::clicked, this, &TFormOkamCNT::Button5Click);
    connect(ui->ComboBox1, &QComboBox::currentIndexChanged, this, &TFormOkamCNT::ComboBox1Change);
    FormCreate();
}

TFormOkamCNT::~TFormOkamCNT() {
    delete ui;
}

void TFormOkamCNT::FormCreate() {
    Tick = CounterTick{};
    Closing = false;
    Address = 0;

    QTableWidget* grid = ui->StringGrid1;
    grid->setRowCount(8);
    grid->setColumnCount(8);
    grid->horizontalHeader()->hide();
    grid->verticalHeader()->hide();
    grid->setFrameShape(QFrame::Box);
    grid->setShowGrid(true);
    grid->setSelectionMode(QAbstractItemView::NoSelection);
    grid->setFocusPolicy(Qt::NoFocus);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->verticalHeader()->setMinimumSectionSize(kRowHeight);
    grid->verticalHeader()->setDefaultSectionSize(kRowHeight);
    for (int c = 0; c < 8; ++c)
        grid->setColumnWidth(c, c % 2 ? kValueWidth : kNameWidth);
    grid->resize(609, grid->height());
    // Disabled so that no cell can be chosen or edited, yet its values must read as plainly as
    // those of an enabled grid.
    QPalette palette = grid->palette();
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::Base})
        palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
    grid->setPalette(palette);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 8; ++r) {
            grid->setItem(r, 2 * c, new QTableWidgetItem(QStringLiteral("CNT%1").arg(8 * c + r)));
            grid->setItem(r, 2 * c + 1, new QTableWidgetItem(QString()));
        }
    // No current cell: none is drawn as chosen.
    grid->setCurrentItem(nullptr);

    ui->Edit1->setText(QStringLiteral("0"));
    ui->ComboBox1->setCurrentIndex(0);
    ui->Button1->setText(StartStopCaption(Tick.StopShown));
    Timer1->start();
}

void TFormOkamCNT::closeEvent(QCloseEvent* event) {
    FormClose();
    TMonitorForm::closeEvent(event);
}

// Escape ends the dialog without a close event; a tick in progress must stop all the same.
void TFormOkamCNT::done(int result) {
    FormClose();
    TMonitorForm::done(result);
}

void TFormOkamCNT::FormClose() {
    Closing = true;
}

void TFormOkamCNT::Button5Click() {
    close();
}

void TFormOkamCNT::Button1Click() {
    Tick.PressStartStop();
    ui->Button1->setText(StartStopCaption(Tick.StopShown));
}

void TFormOkamCNT::Button2Click() {
    Tick.ClearRequest = true;
}

void TFormOkamCNT::Button3Click() {
    Tick.PresetRequest = true;
}

void TFormOkamCNT::ComboBox1Change() {
    Tick.Select(ui->ComboBox1->currentIndex());
    ui->Button1->setText(StartStopCaption(Tick.StopShown));
}

void TFormOkamCNT::Timer1Timer() {
    if (!Data || !ConnectionReady())
        return;
    Timer1->stop();
    Tick.PresetText = ui->Edit1->text().toStdString();
    QPointer<TFormOkamCNT> self(this);
    // The values are written as they arrive, but only the cells read are drawn, once per tick:
    // drawing the grid after each of the 32 reads cost more than the reads themselves.
    QTableWidget* grid = ui->StringGrid1;
    grid->model()->blockSignals(true);
    const TickResult r = RunCounterTick(Data, Address, Tick, *this);
    if (!self)
        return;
    grid->model()->blockSignals(false);
    for (int n = 0; n < r.read; ++n)
        grid->update(grid->model()->index(n % 8, 2 * (n / 8) + 1));
    if (r.RestartTimer() && !Closing)
        Timer1->start();
}

void TFormOkamCNT::ShowStatus(const std::string& text) {
    UpdateStatus(QString::fromStdString(text));
}

bool TFormOkamCNT::LetMessagesRun() {
    // The window may be closed, or even destroyed by whoever owns it, while messages run.
    QPointer<TFormOkamCNT> self(this);
    QCoreApplication::processEvents();
    platform::SleepMs(0);
    return self && !Closing;
}

void TFormOkamCNT::ShowStartStop(bool stopShown) {
    ui->Button1->setText(StartStopCaption(stopShown));
}

void TFormOkamCNT::ShowCounter(int n, uint32_t value) {
    ui->StringGrid1->item(n % 8, 2 * (n / 8) + 1)->setText(QString::number(value));
}

bool TFormOkamCNT::StopRequested() {
    return Closing;
}
