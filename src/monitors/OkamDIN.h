// The digital-input monitor: the module's 32 inputs, read every 100 ms.
#pragma once

#include "data/Dekl.h"

#include <QDialog>

#include <array>
#include <cstdint>

class QCloseEvent;
class QFrame;
class QLabel;
class QShowEvent;
class QStatusBar;
class QTimer;

namespace Ui {
class TForm11;
}

// Bit index of value as "1" or "0"; an index above 7 gives "0".
QString BitText(uint8_t value, int index);

// What the input and status monitors share: one status panel, white value panels, and the 32 value
// labels filled from a word, bit k of D(c+2) into label 33 + 8c + k.
namespace monitor {
QLabel* AddStatusPanel(QStatusBar* bar);
void SetStatus(QLabel* panel, const QString& text);
void PaintWhite(const std::array<QFrame*, 4>& panels);
void ShowBits(const std::array<QLabel*, 32>& labels, uint32_t word);
} // namespace monitor

class TForm11 : public QDialog {
    Q_OBJECT

  public:
    explicit TForm11(QWidget* parent = nullptr);
    ~TForm11() override;

    TData* Data = nullptr;
    uint8_t Address = 0;
    QTimer* Timer1 = nullptr;

    void FormCreate();
    void FormShow();
    void Button1Click();
    void Timer1Timer();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    Ui::TForm11* ui;
    QLabel* StatusPanel = nullptr;
    std::array<QLabel*, 32> Values{};
};
