// The status register monitor: the register's 32 bits, read every 500 ms, and its clear.
#pragma once

#include "monitors/WordMonitor.h"

namespace Ui {
class TForm15;
}

class TForm15 : public TWordMonitor {
    Q_OBJECT

  public:
    explicit TForm15(QWidget* parent = nullptr);
    ~TForm15() override;

    void Button1Click() { close(); }
    void Button2Click();

  protected:
    WordRead ReadWord(const ModuleLink& target) override { return ReadStatusWord(target); }

  private:
    Ui::TForm15* ui;
};
