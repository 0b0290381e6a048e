// The About box of the help menu.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TFormOProgramu;
}

inline constexpr const char* kProgramVersion = "1.01";

class TFormOProgramu : public QDialog {
    Q_OBJECT

  public:
    explicit TFormOProgramu(QWidget* parent = nullptr);
    ~TFormOProgramu() override;

    void FormCreate();
    void Button1Click();
    void Label5Click();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The form type is only declared here, so the destructor must be defined where
    // Ui::TFormOProgramu is complete; defaulting it in this header would not compile.
    std::unique_ptr<Ui::TFormOProgramu> ui;
};
