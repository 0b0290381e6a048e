// The digital-input settings dialog: which of the inputs DIN0..DIN31 the module negates, read from
// the module, written to it with a read-back of every register, and kept in the program data
// record on "Ok".
#pragma once

#include "settings/SettingsDialog.h"

#include <array>

class QCheckBox;

namespace Ui {
class TFormNastavDIN;
}

class TFormNastavDIN : public TSettingsDialog {
    Q_OBJECT

  public:
    explicit TFormNastavDIN(QWidget* parent = nullptr);
    ~TFormNastavDIN() override;

    void ZapisOkno(const TModuleConfig& image) override;
    // Every state of the boxes is valid: always true.
    bool PrectiOkno(TModuleConfig& image) override;

  private:
    Ui::TFormNastavDIN* ui;
    // CheckBox1..CheckBox32: box n + 1 stands for DINn.
    std::array<QCheckBox*, 32> Boxes{};
};
