// The communication settings dialog: the module's own address, speed, protocol and parity, read
// from the module, written to it with a read-back of every register, and kept in the program data
// record on "Ok".
#pragma once

#include "data/Dekl.h"
#include "settings/SettingsDialog.h"

#include <cstdint>

class QShowEvent;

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

    TData* Data = nullptr;
    // The working image: the record's ModuleConfig only after "Ok".
    TModuleConfig Config;

    void ZapisOkno(const TModuleConfig& image);
    // False, with the address message, when the address text is not 0..255; the image then stays.
    bool PrectiOkno(TModuleConfig& image);
    SequenceOutcome PrectiData(TModuleConfig& image);
    SequenceOutcome ZapisData(TModuleConfig image);

    void FormShow();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void ComboBox2Change();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QList<QWidget*> Starters() const;

    Ui::TForm12* ui;
};
