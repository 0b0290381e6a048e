// The digital-input monitor: the module's 32 inputs, read every 100 ms.
#pragma once

#include "monitors/WordMonitor.h"

namespace Ui {
class TForm11;
}

class TForm11 : public TWordMonitor {
    Q_OBJECT

  public:
    explicit TForm11(QWidget* parent = nullptr);
    ~TForm11() override;

    void Button1Click() { close(); }

  protected:
    WordRead ReadWord(const ModuleLink& target) override { return ReadInputWord(target); }

  private:
    Ui::TForm11* ui;
};
