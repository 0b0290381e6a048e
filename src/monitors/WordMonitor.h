// The input and status monitors: one 32-bit word of the module on white panels, bit k of D(c+2)
// in the value label 33 + 8c + k, refreshed by the timer.
#pragma once

#include "drivers/MonitorExchange.h"
#include "monitors/MonitorForm.h"

#include <QString>

#include <array>
#include <cstdint>
#include <initializer_list>

class QFrame;
class QLabel;

// Bit index of value as "1" or "0"; an index above 7 gives "0".
QString BitText(uint8_t value, int index);

class TWordMonitor : public TMonitorForm {
    Q_OBJECT

  public:
    void FormCreate();
    void Timer1Timer() override;

  protected:
    explicit TWordMonitor(QWidget* parent);

    // After the form is set up; the timer is started at the end of construction.
    void ArrangeWordMonitor(QSize clientArea, QStatusBar* bar, int periodMs,
                            std::initializer_list<QFrame*> panels);
    virtual WordRead ReadWord(const ModuleLink& target) = 0;

  private:
    void ShowBits(uint32_t word);

    std::array<QLabel*, 32> Values{};
};
