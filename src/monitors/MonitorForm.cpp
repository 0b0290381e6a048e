/*
 * Gives the polling monitors their window, status panel and timer, and guards their exchanges with
 * a connection test. ArrangeMonitor must run before any status is shown, because it creates the
 * panel that SetStatus writes to. The timer is created stopped; derived classes start it, and each
 * timeout calls their Timer1Timer.
 */
#include "monitors/MonitorForm.h"

#include "drivers/Sequence.h"

#include <QTimer>

TMonitorForm::TMonitorForm(QWidget* parent) : TFormBase(parent) {}

void TMonitorForm::ArrangeMonitor(QSize clientArea, QStatusBar* bar, int periodMs) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(clientArea);
    CentreOnScreen();
    // As the dialogs' labels: a larger font than the designed one does not cut a label's text.
    FitLabels(bar);
    AddStatusPanel(bar, 50, QString());

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(periodMs);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
}

void TMonitorForm::FormShow() {
    // A later change of the record's address is not picked up until the next showing.
    if (Data)
        Address = Data->ModuleAddress;
}

bool TMonitorForm::ConnectionReady() {
    if (ConnectionOpen(Data))
        return true;
    UpdateStatus(QString::fromUtf8(kNotConnectedText));
    return false;
}

void TMonitorForm::ShowDriverText(const std::string& text) {
    UpdateStatus(QLatin1Char(' ') + QString::fromStdString(text));
}

void TMonitorForm::UpdateStatus(const QString& text) {
    if (StatusText() != text)
        SetStatus(text);
}
