// The digital-input monitor through the scriptable test driver libraries.
#include "MonitorTestSupport.h"

#include "monitors/OkamDIN.h"

#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

using testutil::Ones;
using testutil::Req;
using testutil::Request;
using testutil::ValueTexts;

// Runs the monitor form against a scripted module. init() opens the form for module address 9; a
// test then scripts a reply, calls Timer1Timer() itself and compares the request log, the value
// labels and the status text. The form, the module, the record and the opening and closing helpers
// come from the fixture base.
class TestOkamDIN : public QObject, testutil::MonitorFixture<TForm11> {
    Q_OBJECT

  private slots:
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }
    void init() { QVERIFY(Open(9)); }
    void cleanup() { Close(); }

    void bitText_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::newRow("bit 0 set") << 1 << 0 << "1";
        QTest::newRow("bit 0 clear") << 254 << 0 << "0";
        QTest::newRow("bit 7 set") << 128 << 7 << "1";
        // A byte has no bit 8, so the answer is 0 although 255 has all its bits set. An index
        // wrapped to three bits would read bit 0 and give 1.
        QTest::newRow("index 8") << 255 << 8 << "0";
        QTest::newRow("index 200") << 255 << 200 << "0";
    }
    void bitText() {
        QFETCH(int, value);
        QFETCH(int, index);
        QFETCH(QString, text);
        QCOMPARE(BitText(static_cast<uint8_t>(value), index), text);
    }

    void controls_data() {
        ControlColumns();
        QTest::newRow("Label1") << "Label1" << QPoint(24, 32) << "DIN0";
        QTest::newRow("Label8") << "Label8" << QPoint(24, 144) << "DIN7";
        QTest::newRow("Label9") << "Label9" << QPoint(128, 32) << "DIN8";
        // Captions stand in columns of eight, 104 pixels apart, with rows 16 pixels apart. DIN19
        // is in column 2, row 3: x = 24 + 2 * 104 = 232 and y = 32 + 3 * 16 = 80.
        QTest::newRow("Label20") << "Label20" << QPoint(232, 80) << "DIN19";
        QTest::newRow("Label32") << "Label32" << QPoint(336, 144) << "DIN31";
        QTest::newRow("Label33 in Panel1") << "Label33" << QPoint(8, 8) << "0";
        QTest::newRow("Label64 in Panel4") << "Label64" << QPoint(8, 120) << "0";
        QTest::newRow("Button1") << "Button1" << QPoint(176, 208) << "Cancel";
    }
    void controls() { CheckControl(); }

    void windowAndPanels() {
        QCOMPARE(form->windowTitle(), QStringLiteral("Okamžité hodnoty digitálních vstupů"));
        QCOMPARE(form->size(), QSize(436, 282));
        const QList<QPoint> panels{{64, 24}, {168, 24}, {272, 24}, {376, 24}};
        for (int i = 0; i < 4; ++i) {
            auto* p = form->findChild<QFrame*>(QStringLiteral("Panel%1").arg(i + 1));
            QCOMPARE(p->geometry(), QRect(panels[i], QSize(25, 145)));
            QCOMPARE(p->frameShadow(), QFrame::Sunken);
            QCOMPARE(p->palette().color(QPalette::Window), QColor(Qt::white));
            // Picks the last of the eight value labels belonging to panel i: Label40 for i = 0,
            // Label64 for i = 3.
            QCOMPARE(form->findChild<QLabel*>(QStringLiteral("Label%1").arg(33 + 8 * i + 7))->parentWidget(),
                     p);
        }
        QCOMPARE(form->Timer1->interval(), 100);
        QVERIFY(form->Timer1->isActive());
        QCOMPARE(form->Address, uint8_t{9});
    }

    void refresh_data() {
        QTest::addColumn<QList<int>>("reply"); // D2..D5
        QTest::addColumn<QString>("labels");
        QTest::newRow("D2 = 1: DIN0") << QList<int>{1, 0, 0, 0} << Ones({0});
        QTest::newRow("D5 = 128: DIN31") << QList<int>{0, 0, 0, 128} << Ones({31});
        QTest::newRow("D3 = 255: DIN8..DIN15")
            << QList<int>{0, 255, 0, 0} << Ones({8, 9, 10, 11, 12, 13, 14, 15});
        // The input number is 8 * byte + bit: 4 is bit 2 of byte 0 (2), 8 is bit 3 of byte 1 (11),
        // 16 is bit 4 of byte 2 (20), 32 is bit 5 of byte 3 (29).
        QTest::newRow("one bit per byte") << QList<int>{4, 8, 16, 32} << Ones({2, 11, 20, 29});
    }
    void refresh() {
        QFETCH(QList<int>, reply);
        QFETCH(QString, labels);
        module->SetBytes(ReadItem, 64,
                         {uint8_t(reply[0]), uint8_t(reply[1]), uint8_t(reply[2]), uint8_t(reply[3])});
        // Calling the handler directly makes one poll without waiting for the 100 ms timer, so the
        // log can be compared with exactly one request.
        form->Timer1Timer();
        QCOMPARE(module->log, std::vector<Request>{Req(ReadItem, 64)});
        QCOMPARE(testdrv::Calls(testdrv::Entry::Send).back().request[0], 9);
        QCOMPARE(ValueTexts(form.get()), labels);
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 0"));
    }

    void failureKeepsLabelsAndSuccessReplacesText() {
        module->SetBytes(ReadItem, 64, {5, 0, 0, 0});
        form->Timer1Timer();
        module->Fail(ReadItem, 64, 50);
        // The zeros set beside the failure would clear the labels if the form used them. Bits 0
        // and 2 of the earlier 5 must stay lit.
        module->SetBytes(ReadItem, 64, {0, 0, 0, 0});
        form->Timer1Timer();
        QCOMPARE(ValueTexts(form.get()), Ones({0, 2}));
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 50"));
        // A newly built module drops both the scripted failure and the old replies.
        module.emplace();
        form->Timer1Timer();
        QCOMPARE(ValueTexts(form.get()), Ones({}));
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 0"));
    }

    void noConnection_data() { NoConnectionRows(); }
    void noConnection() {
        TData d = WithoutConnection();
        form->Data = &d;
        form->Timer1Timer();
        QVERIFY(module->log.empty());
        QCOMPARE(Status(), QStringLiteral(" Připojení k modulu není inicializováno."));
        // d dies at the end of this test while the form lives on until cleanup(), so the pointer
        // goes back to the fixture's record.
        form->Data = &data;
    }

    void withoutRecordNothingHappens() {
        form->Data = nullptr;
        form->Timer1Timer();
        QVERIFY(module->log.empty());
        QCOMPARE(Status(), QString());
    }

    void timerPolls() {
        // Nothing here calls the handler; the waiting macro runs the event loop, and the form's
        // own timer has to produce the three requests.
        QTRY_VERIFY(module->log.size() >= 3);
        for (const Request& r : module->log)
            QCOMPARE(r, Req(ReadItem, 64));
    }
};

QTEST_MAIN(TestOkamDIN)
#include "tst_okamdin.moc"
