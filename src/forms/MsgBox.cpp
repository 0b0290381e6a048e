/*
 * Runs a modal box and returns the button chosen, or returns the hook's answer while one is set.
 */
#include "forms/MsgBox.h"

namespace {
MsgBox::Hook& TestHook() {
    static MsgBox::Hook hook;
    return hook;
}
} // namespace

QMessageBox::StandardButton MsgBox::Show(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                         const QString& text, QMessageBox::StandardButtons buttons) {
    // The hook receives neither parent nor buttons, so it can answer with a button the caller did
    // not offer.
    if (TestHook())
        return TestHook()(icon, caption, text);
    QMessageBox box(icon, caption, text, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void MsgBox::SetTestHook(Hook hook) {
    TestHook() = std::move(hook);
}
