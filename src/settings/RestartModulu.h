// The restart dialog: asks before it restarts the connected module, which then takes its stored
// communication settings into force.
#pragma once

#include "data/Dekl.h"
#include "forms/FormBase.h"

namespace Ui {
class TFormRestartModulu;
}

class TFormRestartModulu : public TFormBase {
    Q_OBJECT

  public:
    explicit TFormRestartModulu(QWidget* parent = nullptr);
    ~TFormRestartModulu() override;

    TData* Data = nullptr;

    void Button1Click();
    void Button2Click();

  private:
    Ui::TFormRestartModulu* ui;
};
