// The module settings dialogs against qxsim through the real driver libraries, as an operator would
// use them: connect, read and write the settings, restart, and reach the module again with them.
#include "ModuleLink.h"
#include "SimProcess.h"

#include "connection/Pripojeni.h"
#include "drivers/Kdrv410.h"
#include "drivers/Sequence.h"
#include "settings/NastavAdr.h"
#include "settings/NastavDIN.h"
#include "settings/RestartModulu.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// Compared as a whole, spaces included. The version at its end is the one startModule passes to
// the simulator.
const QString kConnected =
    QStringLiteral("Připojení úspěšně inicializováno. Připojen modul   QX-7146C v.2.07");

// Stops the test program with the control's name when a form has no such child, so callers may use
// the result without a check.
template <typename T> T* Find(QWidget* form, const char* name) {
    T* found = form->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("control %s missing", name);
    return found;
}

QString Status(QWidget* form) {
    return Find<QLabel>(form, "StatusPanel1")->text();
}

} // namespace

// One TData is carried through all the dialogs of a test, as in the application: the connection
// dialog fills it, and the settings and restart dialogs reach the module through it.
class TestE2eSettings : public QObject {
    Q_OBJECT

    TData data;
    std::unique_ptr<e2e::SimProcess> sim;
    std::unique_ptr<e2e::TempDir> folder;

    // Starts qxsim and puts the LAN and Modbus libraries into a folder whose COM1 is its terminal.
    void startModule(const std::vector<std::string>& extra = {}) {
        // The caller's options come after the fixed ones. Port 0 lets the simulator pick a free
        // port, which connect asks for later.
        std::vector<std::string> args{"--udp-port", "0", "--module-version", "2.07"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<e2e::SimProcess>(TRIVEX_QXSIM, args);
        folder = std::make_unique<e2e::TempDir>();
        e2e::CopyLibrary(4, folder->Path());
        e2e::CopyLibrary(5, folder->Path());
        // The terminal's path is known once the simulator is ready, so the simulator has to start
        // before this file is written. Both libraries are in place from the beginning, because a
        // test may change from LAN to Modbus halfway.
        e2e::WriteFile(folder->Path() / "kdrvports.conf", "COM1 = " + sim->PtyPath() + "\n");
        DriverSetLibraryFolder(folder->Path());
    }

    // The connection dialog: kind 4 over UDP to the simulator, or kind 5 on COM1.
    QString connect(int kind, int address, int speedIndex, int parityIndex = 0) {
        TFormPripojeni form;
        form.Data = &data;
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            return QStringLiteral("not exposed");
        Find<QComboBox>(&form, "ComboBox2")->setCurrentIndex(kind);
        Find<QLineEdit>(&form, "Edit1")->setText(QString::number(address));
        Find<QComboBox>(&form, "ComboBox1")->setCurrentIndex(speedIndex);
        // Edit2 takes an IP address for the LAN kind and a COM number for the serial one. The
        // parity applies to the serial line alone, so parityIndex is ignored for kind 4.
        if (kind == 4) {
            Find<QLineEdit>(&form, "Edit2")->setText("127.0.0.1");
            Find<QLineEdit>(&form, "Edit3")->setText(QString::number(sim->UdpPort()));
            Find<QLineEdit>(&form, "Edit4")->setText("1000");
        } else {
            Find<QLineEdit>(&form, "Edit2")->setText("1");
            Find<QComboBox>(&form, "ComboBox3")->setCurrentIndex(parityIndex);
        }
        Find<QPushButton>(&form, "Button1")->click();
        return Find<QLabel>(&form, "Panel1")->text();
    }

    // Shows a dialog that works on the shared data. It returns an owning pointer, and the caller
    // must drop or replace it before cleanup resets data.
    template <typename TWindow> std::unique_ptr<TWindow> open() {
        auto form = std::make_unique<TWindow>();
        form->Data = &data;
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            qFatal("window not exposed");
        return form;
    }

  private slots:
    // The driver is closed while the simulator still answers. data is then cleared, so the next
    // test does not start with a handle that is already closed.
    void cleanup() {
        if (data.Connected && data.DriverHandle != 0)
            DriverDone(data.InterfaceKind, data.DriverHandle);
        data = TData{};
        sim.reset();
        folder.reset();
    }

    void newAddressSpeedAndProtocolAfterRestart() {
        startModule();
        // The first connection goes over UDP to address 1, which the simulator answers before any
        // settings are changed.
        QCOMPARE(connect(4, 1, 4), kConnected);

        auto settings = open<TForm12>();
        Find<QPushButton>(settings.get(), "Button2")->click();
        // Button2 reads the configuration from the module. These checks pin the starting values,
        // so the differences found after the restart must come from what the test writes.
        QCOMPARE(Status(settings.get()), QStringLiteral(" Konfigurace přečtena."));
        QCOMPARE(Find<QLineEdit>(settings.get(), "Edit1")->text(), QStringLiteral("1"));
        QCOMPARE(Find<QComboBox>(settings.get(), "ComboBox1")->currentText(), QStringLiteral("9600 Bd"));
        QCOMPARE(Find<QComboBox>(settings.get(), "ComboBox2")->currentText(), QStringLiteral("Quilink-2"));
        QCOMPARE(Find<QComboBox>(settings.get(), "ComboBox3")->currentText(), QStringLiteral("sudá"));

        Find<QLineEdit>(settings.get(), "Edit1")->setText("7");
        Find<QComboBox>(settings.get(), "ComboBox1")->setCurrentIndex(3); // 19200 Bd
        Find<QComboBox>(settings.get(), "ComboBox2")->setCurrentIndex(1); // Modbus RTU
        Find<QComboBox>(settings.get(), "ComboBox3")->setCurrentIndex(2); // no parity
        Find<QPushButton>(settings.get(), "Button1")->click();
        // Writing alone does not move the module to its new address: the restart dialog below
        // still reaches it over the old connection.
        QCOMPARE(Status(settings.get()), QStringLiteral(" Konfigurace zapsána."));
        Find<QPushButton>(settings.get(), "Button3")->click();
        QCOMPARE(data.ModuleConfig.CfgAddress, uint8_t(7));
        // The stored code is not the list position: entry 3 of this dialog, 19200 Bd, is written
        // as code 5. The connection dialog orders its speeds differently and has 19200 Bd at index
        // 5, which is the number passed to connect below.
        QCOMPARE(data.ModuleConfig.CfgSpeedCode, uint8_t(5));
        QCOMPARE(data.ModuleConfig.CfgProtocol, uint8_t(1));
        QCOMPARE(data.ModuleConfig.CfgParity, uint8_t(2));
        // Closed before the connection changes, so that no settings window is left open on the old
        // one.
        settings.reset();

        auto restart = open<TFormRestartModulu>();
        Find<QPushButton>(restart.get(), "Button1")->click();
        QCOMPARE(Status(restart.get()), QStringLiteral(" Modul restartován."));
        restart.reset();

        // The module now speaks Modbus RTU at address 7, 19200 Bd, on its serial line only.
        QCOMPARE(connect(5, 7, 5, 2), kConnected);
        QCOMPARE(data.ModuleAddress, uint8_t(7));
        QCOMPARE(data.BaudRate, 19200u);

        // A new window starts without the values typed earlier, so what it shows after Button2
        // comes from the module, read over the new protocol.
        settings = open<TForm12>();
        Find<QPushButton>(settings.get(), "Button2")->click();
        QCOMPARE(Status(settings.get()), QStringLiteral(" Konfigurace přečtena."));
        QCOMPARE(Find<QLineEdit>(settings.get(), "Edit1")->text(), QStringLiteral("7"));
        QCOMPARE(Find<QComboBox>(settings.get(), "ComboBox1")->currentText(), QStringLiteral("19200 Bd"));
        QCOMPARE(Find<QComboBox>(settings.get(), "ComboBox2")->currentText(), QStringLiteral("Modbus RTU"));
        QCOMPARE(Find<QComboBox>(settings.get(), "ComboBox3")->currentText(), QStringLiteral("žádná"));
    }

    void negationMaskReachesTheInputs() {
        // The inputs get a known pattern, since the exact comparison below would fail if they
        // changed on their own.
        startModule({"--inputs", "0x12345678", "--freeze"});
        QCOMPARE(connect(4, 1, 4), kConnected);

        auto din = open<TFormNastavDIN>();
        Find<QPushButton>(din.get(), "Button2")->click();
        QCOMPARE(Status(din.get()), QStringLiteral(" Konfigurace přečtena."));
        for (int n = 0; n < 32; ++n) {
            // The boxes are numbered from 1 and the inputs from 0, so CheckBox1 belongs to DIN0.
            // Each must be clear at first, which shows that the module starts without any
            // negation.
            auto* box = Find<QCheckBox>(din.get(), qPrintable(QStringLiteral("CheckBox%1").arg(n + 1)));
            QVERIFY2(!box->isChecked(), qPrintable(box->text()));
            // Negate DIN0..DIN3 and DIN28..DIN31.
            box->setChecked(n < 4 || n >= 28);
        }
        Find<QPushButton>(din.get(), "Button1")->click();
        QCOMPARE(Status(din.get()), QStringLiteral(" Konfigurace zapsána."));

        // Item 64 is read straight through the driver, so the result does not depend on how a
        // dialog displays it. The four data bytes start at d[1].
        const ExchangeResult inputs = TargetOf(data).Exchange(ReadItem, 64);
        QCOMPARE(int(inputs.status), 0);
        const uint32_t reported = PackBytes(inputs.d[1], inputs.d[2], inputs.d[3], inputs.d[4]);
        // The mask has ones in bits 0 to 3 and 28 to 31, so the first and the last hexadecimal
        // digit are inverted: 0x12345678 becomes 0xE2345677.
        QCOMPARE(reported, 0x12345678u ^ 0xF000000Fu);

        // A fresh dialog that reads the module shows the same mask.
        din = open<TFormNastavDIN>();
        Find<QPushButton>(din.get(), "Button2")->click();
        QCOMPARE(Status(din.get()), QStringLiteral(" Konfigurace přečtena."));
        // The lowest inputs are in the first byte: DIN0 to DIN3 give 0x0F there, and DIN28 to
        // DIN31 give 0xF0 in the last.
        QCOMPARE(din->Config.CfgDinNegation, (std::array<uint8_t, 4>{0x0F, 0x00, 0x00, 0xF0}));
    }
};

QTEST_MAIN(TestE2eSettings)
#include "tst_e2e_settings.moc"
