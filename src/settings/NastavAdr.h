// The communication settings dialog: the module's own address, speed, protocol and parity, read
// from the module, written to it with a read-back of every register, and kept in the program data
// record on "Ok".
#pragma once

#include "settings/SettingsDialog.h"

#include <cstdint>

namespace Ui {
class TForm12;
}

// The text as an integer in lowest..highest; false when it is no integer or lies outside.
bool ParseByteInRange(const QString& text, int32_t lowest, int32_t highest, int32_t& value);

class TForm12 : public TSettingsDialog {
    Q_OBJECT

  public:
    explicit TForm12(QWidget* parent = nullptr);
    ~TForm12() override;

    void ZapisOkno(const TModuleConfig& image) override;
    // False, with the address message, when the address text is not 0..255; the image then stays.
    bool PrectiOkno(TModuleConfig& image) override;

    void ComboBox2Change();

  protected:
    QList<QWidget*> Starters() const override;

  private:
    Ui::TForm12* ui;
};
