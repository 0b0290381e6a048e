// What the three live monitors share: a fixed window with a title bar and a close box, the module
// address taken at each showing, a timer with the monitor's period, and the guard that shows the
// connection text and sends nothing without an open connection.
#pragma once

#include "data/Dekl.h"
#include "forms/FormBase.h"

#include <cstdint>
#include <string>

class QStatusBar;
class QTimer;

class TMonitorForm : public TFormBase {
    Q_OBJECT

  public:
    TData* Data = nullptr;
    uint8_t Address = 0;
    QTimer* Timer1 = nullptr;

    void FormShow() override;
    virtual void Timer1Timer() = 0;

  protected:
    explicit TMonitorForm(QWidget* parent);

    // After the form is set up: size, place, status panel and the timer, not yet started.
    void ArrangeMonitor(QSize clientArea, QStatusBar* bar, int periodMs);
    // True with an open connection; otherwise the status says so.
    bool ConnectionReady();
    // A driver text, after one blank.
    void ShowDriverText(const std::string& text);
    // The same text again is already on the screen: drawing it anew at every tick only costs.
    void UpdateStatus(const QString& text);
};
