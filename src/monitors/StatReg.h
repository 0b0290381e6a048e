// The status register monitor: the register's 32 bits, read every 500 ms, and its clear.
#pragma once

#include "data/Dekl.h"

#include <QDialog>

#include <array>
#include <cstdint>

class QLabel;
class QShowEvent;
class QTimer;

namespace Ui {
class TForm15;
}

class TForm15 : public QDialog {
    Q_OBJECT

  public:
    explicit TForm15(QWidget* parent = nullptr);
    ~TForm15() override;

    TData* Data = nullptr;
    uint8_t Address = 0;
    QTimer* Timer1 = nullptr;

    void FormCreate();
    void FormShow();
    void Button1Click();
    void Button2Click();
    void Timer1Timer();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    Ui::TForm15* ui;
    QLabel* StatusPanel = nullptr;
    std::array<QLabel*, 32> Values{};
};
