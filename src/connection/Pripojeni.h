// The connection dialog: choice of interface kind, its parameters, module address and speed, and the
// connection initialisation that opens the driver and identifies the module.
#pragma once

#include "data/Dekl.h"
#include "drivers/Connection.h"

#include <QDialog>

#include <cstdint>

class QShowEvent;

namespace Ui {
class TFormPripojeni;
}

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
