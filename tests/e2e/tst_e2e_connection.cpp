// The connection dialog connecting to qxsim through the real driver libraries, as an operator would.
#include "ModuleLink.h"
#include "SimProcess.h"

#include "connection/Pripojeni.h"
#include "drivers/Kdrv410.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

// Each data row starts its own simulator, fills in the dialog and clicks its connect button. The
// dialog writes its result into data, which the test then checks beside the text on the panel.
class TestE2eConnection : public QObject {
    Q_OBJECT

    TData data;
    std::unique_ptr<e2e::SimProcess> sim;
    std::unique_ptr<e2e::TempDir> folder;
    std::unique_ptr<TFormPripojeni> form;

    // A missing control aborts the whole test program with its name, instead of crashing later on
    // a null pointer.
    template <typename T> T* w(const char* name) {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        if (!found) {
            qFatal("control %s missing", name);
        }
        return found;
    }

  private slots:
    // Runs after every row, a failed one too. The order matters: the form goes first because it
    // points at data, the driver handle is closed while the simulator still runs, and the folder
    // with the copied library goes last.
    void cleanup() {
        form.reset();
        if (data.Connected && data.DriverHandle != 0) {
            DriverDone(data.InterfaceKind, data.DriverHandle);
        }
        sim.reset();
        folder.reset();
    }

    void initialisation_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("panel");

        const QString connected =
            QStringLiteral("Připojení úspěšně inicializováno. Připojen modul   QX-7146C v.2.07");
        QTest::newRow("LAN converter") << 4 << "quilink"
                                       << "1" << connected;
        // The number is both the driver kind and the position in ComboBox2, so one value selects
        // the library and the dialog's entry.
        QTest::newRow("COM port, Quilink-2") << 0 << "quilink"
                                             << "1" << connected;
        QTest::newRow("COM port, Modbus RTU") << 5 << "modbus"
                                              << "1" << connected;
        // Silence: the driver's text alone, without the prefix of a failed initialisation.
        QTest::newRow("LAN converter, nobody at the address") << 4 << "quilink"
                                                              << "2" << QStringLiteral("Modul neodpovídá");
        // 258 does not fit into one byte, and its low byte is 2, so even cut to eight bits it does
        // not name the module at address 1.
        QTest::newRow("COM port, nobody at the address") << 0 << "quilink"
                                                         << "258" << QStringLiteral("Modul neodpovídá");
    }

    void initialisation() {
        QFETCH(int, kind);
        QFETCH(QString, protocol);
        QFETCH(QString, address);
        QFETCH(QString, panel);

        // Port 0 leaves the choice to the simulator; the real number comes back through UdpPort.
        // The constructor returns after "ready", so the port and the terminal path can be used at
        // once.
        sim = std::make_unique<e2e::SimProcess>(
            TRIVEX_QXSIM, std::vector<std::string>{"--udp-port", "0", "--protocol", protocol.toStdString(),
                                                   "--module-version", "2.07"});
        // cleanup leaves data as the last row filled it, so each row must start from a fresh one;
        // otherwise an old Connected or handle would carry over.
        data = TData{};
        data.InterfaceKind = static_cast<uint8_t>(kind);
        if (kind == 4) {
            DriverSetLibraryFolder(TRIVEX_BIN_DIR);
        } else {
            // The serial kinds need a private folder: the library is copied next to a
            // kdrvports.conf that maps COM1 to the simulator's terminal. That is the "1" typed
            // into Edit2 below.
            folder = std::make_unique<e2e::TempDir>();
            e2e::CopyLibrary(static_cast<uint8_t>(kind), folder->Path());
            e2e::WriteFile(folder->Path() / "kdrvports.conf", "COM1 = " + sim->PtyPath() + "\n");
            DriverSetLibraryFolder(folder->Path());
        }

        form = std::make_unique<TFormPripojeni>();
        form->Data = &data;
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The kind is chosen first, since Edit2 holds an IP address for kind 4 and a COM port
        // number for the others.
        w<QComboBox>("ComboBox2")->setCurrentIndex(kind);
        w<QLineEdit>("Edit1")->setText(address);
        if (kind == 4) {
            w<QLineEdit>("Edit2")->setText("127.0.0.1");
            w<QLineEdit>("Edit3")->setText(QString::number(sim->UdpPort()));
            w<QLineEdit>("Edit4")->setText("1000");
        } else {
            w<QLineEdit>("Edit2")->setText("1");
        }
        // Kept to show that a failed attempt leaves the module name as it was.
        const std::string nameBefore = data.ModuleName;

        QTest::mouseClick(w<QPushButton>("Button1"), Qt::LeftButton);

        // Nothing is waited for between the click and this line, so the click handler has to
        // finish the whole connection, the driver's timeout included, before it returns.
        QCOMPARE(w<QLabel>("Panel1")->text(), panel);
        const bool success = panel.startsWith(QStringLiteral("Připojení úspěšně"));
        QCOMPARE(data.Connected, success);
        if (success) {
            QCOMPARE(QString::fromStdString(data.ModuleName), QStringLiteral("QX-7146C v.2.07"));
            QCOMPARE(data.ModuleAddress, uint8_t{1});
            QVERIFY(data.DriverHandle != 0);
            QCOMPARE(QString::fromStdString(data.ConnectionStatus), QStringLiteral("V pořádku"));
        } else {
            QCOMPARE(data.ModuleName, nameBefore);
        }
    }
};

QTEST_MAIN(TestE2eConnection)
#include "tst_e2e_connection.moc"
