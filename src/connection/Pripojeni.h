// The connection dialog: choice of interface kind, its parameters, module address and speed, and the
// connection initialisation that opens the driver and identifies the module.
#pragma once

#include "data/Dekl.h"

#include <QDialog>

#include <cstdint>

class QShowEvent;

namespace Ui {
class TFormPripojeni;
}

// Speed index 0..8 = 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 Bd.
uint32_t SpeedIndexToBaud(int32_t speedIndex);
int32_t BaudToSpeedIndex(uint32_t baud);
// Driver time-out in ms for the speed: slow lines get longer.
int32_t SpeedIndexToTimeout(int32_t speedIndex);
// Dialog parity index (0 even, 1 odd, 2 none) to the driver's code (0 none, 1 even, 2 odd).
int32_t ParityIndexToCode(int32_t parityIndex);

class TFormPripojeni : public QDialog {
    Q_OBJECT

  public:
    explicit TFormPripojeni(QWidget* parent = nullptr);
    ~TFormPripojeni() override;

    TData* Data = nullptr;

    void FormShow();
    void ComboBox2Change();
    void Button1Click();
    void Button2Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Shows the parameter rows of the kind and fills them from Data.
    void ArrangeRows(int kind);
    void SetStatus(const QString& text, bool repaintNow);

    Ui::TFormPripojeni* ui;
};
