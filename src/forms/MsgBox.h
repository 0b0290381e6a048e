// The one way the windows show a message box, so that tests can answer it without a modal loop.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class MsgBox {
  public:
    using Hook = std::function<QMessageBox::StandardButton(QMessageBox::Icon icon, const QString& caption,
                                                           const QString& text)>;

    static QMessageBox::StandardButton Show(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                            const QString& text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    // While a hook is set, Show asks it instead of opening a box. Pass {} to remove it.
    static void SetTestHook(Hook hook);
};
