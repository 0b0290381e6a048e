// What the tests of the module settings dialogs share: a dialog on a fresh record, an open connection
// through a scriptable test library, a module with configuration registers behind it, and a log of
// the status panel's paints.
#pragma once

#include "PaintLog.h"
#include "RegisterModule.h"
#include "TestDriverControl.h"
#include "TestDriverRecord.h"
#include "data/Dekl.h"
#include "drivers/Kdrv410.h"

#include <QLabel>
#include <QStringList>
#include <QtTest>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace settingstest {

inline constexpr uint8_t kAddress = 9;

// Record images unlike both the defaults and the module behind each dialog, so that a test sees
// which one the window or the record shows.
inline TModuleConfig CommRecordImage() {
    TModuleConfig c;
    c.CfgAddress = 3;
    c.CfgSpeedCode = 8;
    c.CfgParity = 1;
    c.CfgProtocol = 0;
    c.CfgDinNegation = {1, 2, 3, 4};
    return c;
}
inline TModuleConfig NegationRecordImage() {
    TModuleConfig c;
    c.CfgAddress = 3;
    c.CfgDinNegation = {0xA5, 0x0F, 0xF0, 0x3C};
    return c;
}

// Opens the test library of the kind and marks the record connected to module kAddress.
inline bool Connect(TData& data, uint8_t kind) {
    return testutil::ConnectTestDriver(data, kind, kAddress);
}
using testutil::Disconnect;

// The fixture of one dialog's test: init begins with a record holding an image, cleanup ends with
// the dialog gone and the driver closed.
template <typename Form> class DialogFixture {
  protected:
    TData data;
    std::unique_ptr<Form> form;

    void Begin(const TModuleConfig& image) {
        testdrv::Reset();
        data = TData{};
        data.ModuleConfig = image;
    }
    void End() {
        form.reset();
        Disconnect(data);
    }
    void open() {
        form = std::make_unique<Form>();
        form->Data = &data;
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
};

// One request as the module sees it: "read 63", "write 63 7", "item 255 82 69 83 69 84", with the
// address and any unexpected byte spelled out when it differs from the usual layout.
inline QString Describe(const testdrv::Call& call) {
    const size_t first = call.kind == 5 ? 4 : 0;
    const std::vector<int32_t>& c = call.request;
    QString prefix;
    if (call.kind == 5 && (c.size() < 12 || c[0] != kAddress || c[1] != 69 || c[2] != 0 || c[3] != 8))
        prefix = QStringLiteral("bad frame ");
    if (c.size() < first + 8)
        return prefix + QStringLiteral("short request");
    if (c[first] != kAddress)
        prefix += QStringLiteral("to %1 ").arg(c[first]);
    const int command = c[first + 1], parameter = c[first + 2];
    const int d1 = c[first + 3], d2 = c[first + 4], d3 = c[first + 5], d4 = c[first + 6], d5 = c[first + 7];
    if (command == ReadRegister && parameter == 0 && d1 == 0 && d2 == d3 && d4 == 0 && d5 == 0)
        return prefix + QStringLiteral("read %1").arg(d2);
    if (command == WriteRegister && parameter == 0 && d1 == 0 && d2 == d3 && d4 == d5)
        return prefix + QStringLiteral("write %1 %2").arg(d2).arg(d4);
    return prefix + QStringLiteral("command %1 %2: %3 %4 %5 %6 %7")
                        .arg(command)
                        .arg(parameter)
                        .arg(d1)
                        .arg(d2)
                        .arg(d3)
                        .arg(d4)
                        .arg(d5);
}

inline QStringList Requests() {
    QStringList out;
    for (const testdrv::Call& c : testdrv::Calls(testdrv::Entry::Send))
        out << Describe(c);
    return out;
}

using FakeModule = testutil::RegisterModule;

using testui::PaintLog;

inline const QString R0 = QStringLiteral(" Probíhá čtení konfigurace z modulu (0 %)");
inline const QString R25 = QStringLiteral(" Probíhá čtení konfigurace z modulu (25 %)");
inline const QString R50 = QStringLiteral(" Probíhá čtení konfigurace z modulu (50 %)");
inline const QString R75 = QStringLiteral(" Probíhá čtení konfigurace z modulu (75 %)");
inline const QString R100 = QStringLiteral(" Probíhá čtení konfigurace z modulu (100 %)");
inline const QString RDone = QStringLiteral(" Konfigurace přečtena.");
inline const QString W0 = QStringLiteral(" Probíhá zápis konfigurace do modulu (0 %)");
inline const QString W25 = QStringLiteral(" Probíhá zápis konfigurace do modulu (25 %)");
inline const QString W50 = QStringLiteral(" Probíhá zápis konfigurace do modulu (50 %)");
inline const QString W75 = QStringLiteral(" Probíhá zápis konfigurace do modulu (75 %)");
inline const QString W100 = QStringLiteral(" Probíhá zápis konfigurace do modulu (100 %)");
inline const QString WDone = QStringLiteral(" Konfigurace zapsána.");
inline const QString kNotConnected = QStringLiteral(" Připojení k modulu není inicializováno.");
inline const QString kReadBackDiffers = QStringLiteral(" Chyba zápisu dat.");
inline const QString kDriverFailure = QStringLiteral(" KSER410 chyba 5");

} // namespace settingstest
