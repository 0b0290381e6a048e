// What the monitor window tests share: a record connected through the scriptable test driver of
// kind 0, and the texts of a monitor's 32 value labels.
#pragma once

#include "ScriptedModule.h"
#include "TestDriverRecord.h"

#include "data/Dekl.h"
#include "drivers/Kdrv410.h"

#include <QLabel>
#include <QString>
#include <QWidget>

namespace testutil {

// A fresh record connected through the test library of kind 0.
inline bool ConnectRecord(TData& data, uint8_t address = 1) {
    data = TData{};
    return ConnectTestDriver(data, 0, address);
}

// "0"/"1" of Label33..Label64, DIN0/bit 0 first.
inline QString ValueTexts(const QWidget* form) {
    QString s;
    for (int i = 33; i <= 64; ++i)
        s += form->findChild<QLabel*>(QStringLiteral("Label%1").arg(i))->text();
    return s;
}

// A 32-character text of "0" with "1" at the given positions.
inline QString Ones(std::initializer_list<int> bits) {
    QString s(32, QLatin1Char('0'));
    for (int b : bits)
        s[b] = QLatin1Char('1');
    return s;
}

} // namespace testutil
