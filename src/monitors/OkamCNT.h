// The counter monitor: the 32 counters read on every tick, and the start/stop, clear and preset
// requests that the next tick serves before it reads them.
#pragma once

#include "drivers/MonitorExchange.h"
#include "monitors/MonitorForm.h"

#include <cstdint>

class QCloseEvent;

namespace Ui {
class TFormOkamCNT;
}

class TFormOkamCNT : public TMonitorForm, private CounterHost {
    Q_OBJECT

  public:
    explicit TFormOkamCNT(QWidget* parent = nullptr);
    ~TFormOkamCNT() override;

    // CntRunning, the request flags, RunStateKnown and what the buttons offer.
    CounterTick Tick;
    bool Closing = false;

    void FormCreate();
    void FormClose();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button5Click();
    void ComboBox1Change();
    void Timer1Timer() override;

    void done(int result) override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void ShowStatus(const std::string& text) override;
    bool LetMessagesRun() override;
    void ShowStartStop(bool stopShown) override;
    void ShowCounter(int n, uint32_t value) override;
    bool StopRequested() override;

    Ui::TFormOkamCNT* ui;
};
