// The status register monitor through the scriptable test driver libraries.
#include "MonitorTestSupport.h"

#include "monitors/StatReg.h"

#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

using testutil::Ones;
using testutil::Req;
using testutil::Request;
using testutil::ValueTexts;

// Tests the status register monitor with a fake module behind the driver. init() opens the form
// connected to module address 4; a test then scripts the module's bytes or a failure, calls the
// timer handler or clicks a button, and compares three things: the requests in module->log, the
// bit labels and the status text. The handler is called directly, so no test waits for the timer.
class TestStatReg : public QObject, testutil::MonitorFixture<TForm15> {
    Q_OBJECT

    QString Text(const char* name) { return form->findChild<QLabel*>(name)->text(); }

  private slots:
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }
    void init() { QVERIFY(Open(4)); }
    void cleanup() { Close(); }

    // Positions are relative to the parent widget. Label64 sits in Panel4, whose corner is (344,
    // 24), so its (8, 120) is (352, 144) in the window, level with the caption Label32 at y = 144.
    void controls_data() {
        ControlColumns();
        QTest::newRow("Label1") << "Label1" << QPoint(24, 32) << "---";
        QTest::newRow("Label2") << "Label2" << QPoint(24, 48) << "FN";
        QTest::newRow("Label3") << "Label3" << QPoint(24, 64) << "PRF";
        QTest::newRow("Label4") << "Label4" << QPoint(24, 80) << "---";
        QTest::newRow("Label5") << "Label5" << QPoint(24, 96) << "PWR";
        QTest::newRow("Label6") << "Label6" << QPoint(24, 112) << "RST";
        QTest::newRow("Label7") << "Label7" << QPoint(24, 128) << "ERR24";
        QTest::newRow("Label8") << "Label8" << QPoint(24, 144) << "---";
        QTest::newRow("Label9") << "Label9" << QPoint(136, 32) << "---";
        QTest::newRow("Label17") << "Label17" << QPoint(224, 32) << "---";
        QTest::newRow("Label32") << "Label32" << QPoint(320, 144) << "---";
        QTest::newRow("Label64 in Panel4") << "Label64" << QPoint(8, 120) << "0";
        QTest::newRow("Button2") << "Button2" << QPoint(24, 208) << "Vynulovat";
        QTest::newRow("Button1") << "Button1" << QPoint(296, 208) << "Cancel";
    }
    void controls() { CheckControl(); }

    void windowAndPanels() {
        QCOMPARE(form->windowTitle(), QStringLiteral(" Status registr"));
        QCOMPARE(form->size(), QSize(400, 276));
        const QList<int> xs{72, 160, 248, 344};
        for (int i = 0; i < 4; ++i) {
            auto* p = form->findChild<QFrame*>(QStringLiteral("Panel%1").arg(i + 1));
            QCOMPARE(p->geometry(), QRect(xs[i], 24, 25, 145));
            QCOMPARE(p->palette().color(QPalette::Window), QColor(Qt::white));
        }
        QCOMPARE(form->Timer1->interval(), 500);
        QVERIFY(form->Timer1->isActive());
        QCOMPARE(form->Address, uint8_t{4});
    }

    // Bit number is 8 * byte index + bit within the byte, with D2 as byte 0. D2 = 112 is 16 + 32 +
    // 64, so bits 4, 5 and 6; D5 = 128 is bit 7 of byte 3, so 24 + 7 = 31. Bit n belongs to
    // caption Label(n + 1): bit 1 is FN on Label2.
    void refresh_data() {
        QTest::addColumn<QList<int>>("reply"); // D2..D5
        QTest::addColumn<QString>("labels");
        QTest::newRow("D2 = 2: FN") << QList<int>{2, 0, 0, 0} << Ones({1});
        QTest::newRow("D2 = 112: PWR, RST, ERR24") << QList<int>{112, 0, 0, 0} << Ones({4, 5, 6});
        QTest::newRow("D5 = 128: bit 31") << QList<int>{0, 0, 0, 128} << Ones({31});
    }
    void refresh() {
        QFETCH(QList<int>, reply);
        QFETCH(QString, labels);
        module->SetBytes(ReadStatus, 0,
                         {uint8_t(reply[0]), uint8_t(reply[1]), uint8_t(reply[2]), uint8_t(reply[3])});
        form->Timer1Timer();
        // One refresh makes exactly one read, which returns all four bytes together.
        QCOMPARE(module->log, std::vector<Request>{Req(ReadStatus, 0)});
        // The first cell of the request carries the module address given to Open() in init().
        QCOMPARE(testdrv::Calls(testdrv::Entry::Send).back().request[0], 4);
        QCOMPARE(ValueTexts(form.get()), labels);
        // A refresh reports its result even on success, as code 0; clearing stays silent then.
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 0"));
    }

    // The first refresh sets bit 4 (D2 = 16). The second one fails and must leave that label at
    // its last good value while the status shows the error.
    void failedRefreshKeepsLabels() {
        module->SetBytes(ReadStatus, 0, {16, 0, 0, 0});
        form->Timer1Timer();
        module->Fail(ReadStatus, 0, 50);
        form->Timer1Timer();
        QCOMPARE(ValueTexts(form.get()), Ones({4}));
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 50"));
    }

    // The text "earlier" is put in the status panel before the click, which makes it visible
    // whether clearing wrote anything there.
    void clear_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("status");
        QTest::newRow("success leaves the text") << 0 << "earlier";
        QTest::newRow("failure shows it") << 50 << " KSER410 chyba 50";
    }
    void clear() {
        QFETCH(int, result);
        QFETCH(QString, status);
        form->findChild<QLabel*>("StatusPanel1")->setText("earlier");
        // With result 0 nothing is scripted and the module answers normally.
        if (result)
            module->Fail(ClearStatus, 0, result);
        QTest::mouseClick(form->findChild<QPushButton*>("Button2"), Qt::LeftButton);
        // Clearing sends its own request alone; no read of the register follows it at once.
        QCOMPARE(module->log, std::vector<Request>{Req(ClearStatus, 0)});
        QCOMPARE(Status(), status);
    }

    void noConnection_data() { NoConnectionRows(); }
    void noConnection() {
        // The form is pointed at a local record that has no usable connection, while the fixture's
        // own record stays connected.
        TData d = WithoutConnection();
        form->Data = &d;
        form->Timer1Timer();
        QCOMPARE(Status(), QStringLiteral(" Připojení k modulu není inicializováno."));
        // Emptied so that the next check passes only if the button handler writes the message
        // itself.
        form->findChild<QLabel*>("StatusPanel1")->setText(QString());
        form->Button2Click();
        QCOMPARE(Status(), QStringLiteral(" Připojení k modulu není inicializováno."));
        QVERIFY(module->log.empty());
        // Put back because d ends with this function, while the form lives on until cleanup().
        form->Data = &data;
    }

    void cancelCloses() {
        QTest::mouseClick(form->findChild<QPushButton*>("Button1"), Qt::LeftButton);
        QVERIFY(!form->isVisible());
    }
};

QTEST_MAIN(TestStatReg)
#include "tst_statreg.moc"
