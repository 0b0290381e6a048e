// The three monitors against qxsim through the real driver libraries, over UDP and over the
// pseudo-terminal in both protocols, ticked by the tests.
#include "ModuleLink.h"
#include "SimProcess.h"

#include "drivers/Kdrv410.h"
#include "monitors/OkamCNT.h"
#include "monitors/OkamDIN.h"
#include "monitors/StatReg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Sent as the data of a write to item 255 in statusRegister, which makes the simulated module
// restart.
constexpr std::array<uint8_t, 5> kRestartPattern{'R', 'E', 'S', 'E', 'T'};

// Joins Label33 to Label64 into 32 characters, one for each bit. Character b comes from Label(33 +
// b), so bit 0 stands leftmost, the reverse of how a binary number is written.
QString ValueTexts(const QWidget* form) {
    QString s;
    for (int i = 33; i <= 64; ++i)
        s += form->findChild<QLabel*>(QStringLiteral("Label%1").arg(i))->text();
    return s;
}

// Builds the text that ValueTexts should give, with bit 0 at the left: Ones({5, 6}) is five zeros,
// two ones and 25 zeros. The bits must lie within 0 to 31.
QString Ones(std::initializer_list<int> bits) {
    QString s(32, QLatin1Char('0'));
    for (int b : bits)
        s[b] = QLatin1Char('1');
    return s;
}

} // namespace

// Every test opens a link, shows one monitor on it and ticks the monitor by hand. What the form
// shows is compared with what the simulator was told or with what a direct driver command reads
// back.
class TestE2eMonitors : public QObject {
    Q_OBJECT

    std::unique_ptr<e2e::ModuleLink> link;
    TData data;

    // Opens the link of the current global row and fills data as a successful connection dialog
    // would, so the monitors find a connected module at address 1. It must run before Prepare,
    // which hands data to the form.
    void Start() {
        QFETCH_GLOBAL(int, linkIndex);
        static const e2e::LinkKind links[] = {e2e::kUdp, e2e::kQuilinkPty, e2e::kModbusPty};
        link = std::make_unique<e2e::ModuleLink>(links[linkIndex], std::vector<std::string>{});
        QCOMPARE(link->conn->OpenCode(), 0);
        data = TData{};
        data.InterfaceKind = link->link.kind;
        data.DriverHandle = link->conn->Handle();
        data.Connected = true;
        data.ModuleAddress = 1;
    }
    // The status panel puts a space before the driver's text for code 0. That text is asked for by
    // interface kind, so the same check serves all the links.
    QString Ok() { return QLatin1Char(' ') + QString::fromStdString(e2e::ErrorText(link->link.kind, 0)); }
    template <typename T> static T* W(QWidget* form, const char* name) {
        return form->findChild<T*>(QString::fromLatin1(name));
    }
    // With the timer stopped, the form exchanges data when a test calls Timer1Timer, so the test
    // decides what happens between two ticks.
    template <typename F> void Prepare(F& form) {
        form.Data = &data;
        form.show();
        form.Timer1->stop();
    }

  private slots:
    // Global data: each test below runs once for every row. The number is an index into links in
    // Start, so the two lists must keep the same order.
    void initTestCase_data() {
        QTest::addColumn<int>("linkIndex");
        QTest::newRow("UDP") << 0;
        QTest::newRow("pty Quilink-2") << 1;
        QTest::newRow("pty Modbus RTU") << 2;
    }

    void cleanup() { link.reset(); }

    void counters() {
        Start();
        TFormOkamCNT form;
        Prepare(form);
        auto* grid = W<QTableWidget>(&form, "StringGrid1");
        // The grid has eight counters in a column, and each group takes two grid columns with the
        // value in the second: counter 3 is at row 3, column 1, and counter 12 at row 4, column 3.
        auto cell = [&](int n) { return grid->item(n % 8, 2 * (n / 8) + 1)->text(); };
        // Reads the counter past the form, through the driver: counter n is item 80 + n, so CNT12
        // is item 92.
        auto value = [&](int n) { return link->conn->Command(1, ReadItem, uint8_t(80 + n)).Value(); };

        form.Timer1Timer();
        QCOMPARE(cell(3), QStringLiteral("0"));
        QCOMPARE(W<QPushButton>(&form, "Button1")->text(), QStringLiteral("Start"));

        // Start CNT3 and CNT12: the simulator runs them, and the grid shows them climbing.
        for (int n : {3, 12}) {
            W<QComboBox>(&form, "ComboBox1")->setCurrentIndex(n);
            QTest::mouseClick(W<QPushButton>(&form, "Button1"), Qt::LeftButton);
            form.Timer1Timer();
            QCOMPARE(form.Tick.StopShown, true);
        }
        // Item 112 has one bit for each running counter: 8 + 4096 = 4104 for CNT3 and CNT12.
        QCOMPARE(link->conn->Command(1, ReadItem, 112).Value(), (1u << 3) | (1u << 12));
        QTest::qWait(300);
        form.Timer1Timer();
        const qulonglong first = cell(3).toULongLong();
        QVERIFY2(first > 0, qPrintable(cell(3)));
        QTest::qWait(300);
        form.Timer1Timer();
        QVERIFY(cell(3).toULongLong() > first);
        QVERIFY(cell(12).toULongLong() > 0);
        QCOMPARE(cell(4), QStringLiteral("0"));
        QCOMPARE(form.findChild<QLabel*>("StatusPanel1")->text(), Ok());

        // Stop CNT12, then clear and preset it: the simulator's counter follows.
        QTest::mouseClick(W<QPushButton>(&form, "Button1"), Qt::LeftButton);
        form.Timer1Timer();
        QCOMPARE(link->conn->Command(1, ReadItem, 112).Value(), 1u << 3);
        const uint32_t stopped = value(12);
        QTest::qWait(200);
        // Two direct reads 200 ms apart must agree, or the counter is still running whatever the
        // form shows.
        QCOMPARE(value(12), stopped);
        QTest::mouseClick(W<QPushButton>(&form, "Button2"), Qt::LeftButton);
        form.Timer1Timer();
        QCOMPARE(value(12), 0u);
        QCOMPARE(cell(12), QStringLiteral("0"));
        // Spaces around the number are accepted, and a negative one wraps to 32 bits: -2 becomes
        // 4294967296 - 2 = 4294967294.
        W<QLineEdit>(&form, "Edit1")->setText(QStringLiteral(" -2 "));
        QTest::mouseClick(W<QPushButton>(&form, "Button3"), Qt::LeftButton);
        form.Timer1Timer();
        QCOMPARE(value(12), 4294967294u);
        QCOMPARE(cell(12), QStringLiteral("4294967294"));
    }

    void inputs() {
        Start();
        TForm11 form;
        Prepare(form);
        // The values cover both ends of the register, a block in the middle and all zeros.
        // 0x80000005 sets bits 0, 2 and 31, so the text starts with "101" and ends with "1"; the
        // last value shows that old ones are cleared.
        for (uint32_t raw : {0x80000005u, 0x00FF0000u, 0u}) {
            QCOMPARE(link->sim->Control("inputs " + std::to_string(raw)), std::string("ok"));
            form.Timer1Timer();
            QString expected(32, QLatin1Char('0'));
            for (int b = 0; b < 32; ++b)
                if (raw >> b & 1u)
                    expected[b] = QLatin1Char('1');
            QCOMPARE(ValueTexts(&form), expected);
            QCOMPARE(form.findChild<QLabel*>("StatusPanel1")->text(), Ok());
        }
    }

    void statusRegister() {
        Start();
        TForm15 form;
        Prepare(form);
        form.Timer1Timer();
        // A freshly started module reports bit 4 alone. Button2 clears the register, so after the
        // restart below bit 5 stands alone.
        QCOMPARE(ValueTexts(&form), Ones({4}));

        QTest::mouseClick(W<QPushButton>(&form, "Button2"), Qt::LeftButton);
        form.Timer1Timer();
        QCOMPARE(ValueTexts(&form), Ones({}));

        QCOMPARE(link->conn->Command(1, WriteItem, 255, kRestartPattern).status, uint8_t{0});
        form.Timer1Timer();
        QCOMPARE(ValueTexts(&form), Ones({5}));

        // The control line adds its bits to the register: 0x40 is bit 6, and bit 5 from the
        // restart stays set beside it.
        QCOMPARE(link->sim->Control("status 0x40"), std::string("ok"));
        form.Timer1Timer();
        QCOMPARE(ValueTexts(&form), Ones({5, 6}));
        QCOMPARE(form.findChild<QLabel*>("StatusPanel1")->text(), Ok());
    }
};

QTEST_MAIN(TestE2eMonitors)
#include "tst_e2e_monitors.moc"
