/*
 * Polls one 32-bit word and spreads its bits over 32 labels. Each tick checks the connection, lets
 * the derived ReadWord fetch the word and shows the driver text. Until Data is set, ticks do
 * nothing.
 */
#include "monitors/WordMonitor.h"

#include <QLabel>

QString BitText(uint8_t value, int index) {
    if (index < 0 || index > 7)
        return QStringLiteral("0");
    return (value >> index) & 1u ? QStringLiteral("1") : QStringLiteral("0");
}

TWordMonitor::TWordMonitor(QWidget* parent) : TMonitorForm(parent) {}

void TWordMonitor::ArrangeWordMonitor(QSize clientArea, QStatusBar* bar, int periodMs,
                                      std::initializer_list<QFrame*> panels) {
    ArrangeMonitor(clientArea, bar, periodMs);
    PaintWhite(panels);
    // Label33 to Label64 must already exist: a name not found leaves a null pointer that ShowBits
    // would use.
    for (int i = 0; i < 32; ++i)
        Values[i] = findChild<QLabel*>(QStringLiteral("Label%1").arg(33 + i));
}

void TWordMonitor::FormCreate() {
    Address = 0;
}

void TWordMonitor::Timer1Timer() {
    if (!Data || !ConnectionReady())
        return;
    const WordRead r = ReadWord(TargetOf(*Data, Address));
    // A failed read leaves the previous bits standing.
    if (r.ok())
        ShowBits(r.value);
    ShowDriverText(r.text);
}

void TWordMonitor::ShowBits(uint32_t word) {
    for (int c = 0; c < 4; ++c) {
        // Word 0x0100 gives byte 1 for c = 1, so Values[8], which is Label41, shows "1".
        const auto byte = static_cast<uint8_t>(word >> (8 * c));
        for (int k = 0; k < 8; ++k)
            Values[8 * c + k]->setText(BitText(byte, k));
    }
}
