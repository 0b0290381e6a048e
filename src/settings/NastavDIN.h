// The digital-input settings dialog: which of the inputs DIN0..DIN31 the module negates, read from
// the module, written to it with a read-back of every register, and kept in the program data
// record on "Ok".
#pragma once

#include "data/Dekl.h"
#include "settings/SettingsDialog.h"

#include <array>

class QCheckBox;
class QShowEvent;

namespace Ui {
class TFormNastavDIN;
}

class TFormNastavDIN : public TSettingsDialog {
    Q_OBJECT

  public:
    explicit TFormNastavDIN(QWidget* parent = nullptr);
    ~TFormNastavDIN() override;

    TData* Data = nullptr;
    // The working image: the record's ModuleConfig only after "Ok".
    TModuleConfig Config;

    void ZapisOkno(const TModuleConfig& image);
    void PrectiOkno(TModuleConfig& image);
    SequenceOutcome PrectiData(TModuleConfig& image);
    SequenceOutcome ZapisData(TModuleConfig image);

    void FormShow();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QList<QWidget*> Starters() const;

    Ui::TFormNastavDIN* ui;
    // CheckBox1..CheckBox32: box n + 1 stands for DINn.
    std::array<QCheckBox*, 32> Boxes{};
};
