// The counter monitor through the scriptable test driver libraries, and the closing of every
// monitor while it is at work, from the window itself and from the main window.
#include "MonitorTestSupport.h"
#include "TempDir.h"

#include "app/Hlavni.h"
#include "monitors/OkamCNT.h"
#include "monitors/OkamDIN.h"
#include "monitors/StatReg.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

using testutil::Req;
using testutil::Request;

namespace {

// Parameter number of CNT0. Counter n is parameter 80 + n, up to 111 for CNT31; the run mask at
// 112 and the clear mask at 113 follow directly.
constexpr int kCnt = 80;

// The range is half open: CounterReads(0, 6) gives parameters 80 to 85, which are CNT0 to CNT5,
// and the defaults give a whole tick's reads.
std::vector<Request> CounterReads(int from = 0, int to = 32) {
    std::vector<Request> v;
    for (int n = from; n < to; ++n)
        v.push_back(Req(ReadItem, kCnt + n));
    return v;
}

// The first list is taken by value and extended, so the caller's list stays as it was. Order
// matters, since the result is compared with the module's log entry by entry.
std::vector<Request> Join(std::vector<Request> a, const std::vector<Request>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Send calls as "Send" / "Done", to tell what reached the driver after it was closed.
QStringList DriverEvents() {
    // Byte 2 of a request holds the parameter number, so reading CNT5 appears as "Send 85". A
    // request too short to have one appears as "Send -1", and other driver entries are left out.
    QStringList out;
    for (const testdrv::Call& c : testdrv::Calls()) {
        if (c.entry == testdrv::Entry::Send)
            out << QStringLiteral("Send %1").arg(c.request.size() > 2 ? c.request[2] : -1);
        else if (c.entry == testdrv::Entry::Done)
            out << QStringLiteral("Done");
    }
    return out;
}

} // namespace

// Tests call Timer1Timer() by hand and compare the scripted module's log with the requests
// expected. The first tick reads the run mask and then the counters; later ticks send whatever the
// buttons have requested and then read the counters again.
class TestOkamCNT : public QObject, testutil::MonitorFixture<TFormOkamCNT> {
    Q_OBJECT

    template <typename T> T* w(const char* name) { return form->findChild<T*>(QString::fromLatin1(name)); }
    // The arguments are column first, the reverse of QTableWidget::item(). Counter n has its name
    // in column 2 * (n / 8) and its value in the next one, on row n % 8.
    QString Cell(int column, int row) { return w<QTableWidget>("StringGrid1")->item(row, column)->text(); }
    QString Caption() { return w<QPushButton>("Button1")->text(); }
    void Click(const char* name) { QTest::mouseClick(w<QPushButton>(name), Qt::LeftButton); }

  private slots:
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }

    void init() {
        // Address 12 is checked later, both in the form and as the first byte of a request.
        QVERIFY(Open(12));
        // Ticks are driven by the tests; the timer itself is checked where it matters.
        form->Timer1->stop();
    }

    void cleanup() { Close(); }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("where"); // width or height 0: not checked
        QTest::addColumn<QString>("text");
        QTest::newRow("StringGrid1") << "StringGrid1" << QRect(8, 8, 609, 177) << "";
        QTest::newRow("GroupBox1") << "GroupBox1" << QRect(8, 192, 609, 65) << " Nastavení";
        QTest::newRow("Label11") << "Label11" << QRect(16, 28, 0, 0) << "Čítač";
        QTest::newRow("ComboBox1") << "ComboBox1" << QRect(48, 24, 73, 0) << "CNT0";
        QTest::newRow("Edit1") << "Edit1" << QRect(200, 24, 100, 0) << "0";
        QTest::newRow("Button1") << "Button1" << QRect(360, 24, 75, 21) << "Start";
        QTest::newRow("Button2") << "Button2" << QRect(440, 24, 75, 21) << "Vynulovat";
        QTest::newRow("Button3") << "Button3" << QRect(520, 24, 75, 21) << "Nastavit";
        QTest::newRow("Button5") << "Button5" << QRect(528, 272, 75, 21) << "Cancel";
    }
    void controls() {
        QFETCH(QString, name);
        QFETCH(QRect, where);
        QFETCH(QString, text);
        // The lookup is by object name, and pos() is relative to the parent widget, so a control
        // inside a group box is measured from that box.
        QWidget* c = form->findChild<QWidget*>(name);
        QVERIFY(c);
        QCOMPARE(c->pos(), where.topLeft());
        if (where.width())
            QCOMPARE(c->width(), where.width());
        if (where.height())
            QCOMPARE(c->height(), where.height());
        // Stays empty for a widget that none of the casts matches; the grid's row therefore
        // expects an empty text.
        QString shown;
        if (auto* l = qobject_cast<QLabel*>(c))
            shown = l->text();
        else if (auto* b = qobject_cast<QPushButton*>(c))
            shown = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(c))
            shown = g->title();
        else if (auto* e = qobject_cast<QLineEdit*>(c))
            shown = e->text();
        else if (auto* cb = qobject_cast<QComboBox*>(c))
            shown = cb->currentText();
        QCOMPARE(shown, text);
    }

    // Each label shows its whole text and ends before the field it names, in the test's font and in
    // one that needs much more room than the designed widths give.
    void labelsShowTheirWholeText_data() {
        QTest::addColumn<int>("pointSize"); // 0: the application's font
        QTest::newRow("application font") << 0;
        QTest::newRow("larger font") << 12;
    }
    void labelsShowTheirWholeText() {
        QFETCH(int, pointSize);
        const QFont before = QApplication::font();
        // init() has already opened a form in the old font, so it is closed and a new one built
        // after the change. The new form's timer runs again and has to be stopped as well.
        if (pointSize) {
            Close();
            QFont large = before;
            large.setPointSize(pointSize);
            QApplication::setFont(large);
            QVERIFY(Open(12));
            form->Timer1->stop();
        }
        for (const char* name : {"Label11", "Label12"}) {
            auto* label = w<QLabel>(name);
            // The buddy link tells which field a label belongs to, so the test needs no table of
            // pairs.
            const QWidget* field = label->buddy();
            QVERIFY2(field, name);
            QVERIFY2(label->width() >= label->sizeHint().width(), name);
            // right() is the last pixel inside the label, so a strict comparison with the field's
            // x rules out any overlap.
            QVERIFY2(label->geometry().right() < field->x(), name);
            QVERIFY2(label->x() >= 0, name);
            QCOMPARE(label->y(), 28);
        }
        // The fields stay where they were designed.
        QCOMPARE(w<QComboBox>("ComboBox1")->x(), 48);
        QCOMPARE(w<QLineEdit>("Edit1")->x(), 200);
        // "Hodnota" ends where its field begins, as designed (152 + 48), and stays clear of the list
        // before it.
        auto* value = w<QLabel>("Label12");
        QCOMPARE(value->text(), QStringLiteral("Hodnota"));
        QCOMPARE(value->geometry().right(), 199);
        QVERIFY(w<QComboBox>("ComboBox1")->geometry().right() < value->x());
        // The font belongs to the whole application, so the earlier one is put back for the tests
        // that follow.
        QApplication::setFont(before);
    }

    void windowAndGrid() {
        QCOMPARE(form->windowTitle(), QStringLiteral(" Okamžité hodnoty čítačů"));
        QCOMPARE(form->size(), QSize(625, 322));
        auto* grid = w<QTableWidget>("StringGrid1");
        QVERIFY(!grid->isEnabled());
        QVERIFY(grid->horizontalHeader()->isHidden() && grid->verticalHeader()->isHidden());
        QCOMPARE(grid->selectionMode(), QAbstractItemView::NoSelection);
        QVERIFY(!grid->currentItem());
        QCOMPARE(grid->rowCount(), 8);
        QCOMPARE(grid->columnCount(), 8);
        // Name columns are 50 wide and value columns 100, so the four pairs take 600 of the grid's
        // 609 pixels.
        for (int c = 0; c < 8; ++c)
            QCOMPARE(grid->columnWidth(c), c % 2 ? 100 : 50);
        for (int r = 0; r < 8; ++r)
            QCOMPARE(grid->rowHeight(r), 21);
        // Counters fill the grid downwards: CNT13 has its name in column 2, row 5, and its value
        // in column 3. Value cells exist but are empty until the first tick.
        for (int n = 0; n < 32; ++n) {
            QCOMPARE(Cell(2 * (n / 8), n % 8), QStringLiteral("CNT%1").arg(n));
            QCOMPARE(Cell(2 * (n / 8) + 1, n % 8), QString());
        }
        auto* combo = w<QComboBox>("ComboBox1");
        QCOMPARE(combo->count(), 32);
        QCOMPARE(combo->itemText(31), QStringLiteral("CNT31"));
        // Values stay as legible as in an enabled grid.
        QCOMPARE(grid->palette().color(QPalette::Disabled, QPalette::Text),
                 grid->palette().color(QPalette::Active, QPalette::Text));
        QCOMPARE(form->Timer1->interval(), 100);
        // The fixture's timer was stopped in init(), so a second form is needed to show that
        // polling starts with construction.
        TFormOkamCNT fresh;
        QVERIFY(fresh.Timer1->isActive());
        QCOMPARE(form->Address, uint8_t{12});
    }

    void valuesInGrid() {
        // Bytes come lowest first: {1, 2, 0, 0} is 1 + 2 * 256 = 513. The other two values check
        // that nothing is cut to 16 bits and that the top bit does not make a number negative.
        module->SetBytes(ReadItem, kCnt + 9, {1, 2, 0, 0});
        module->SetBytes(ReadItem, kCnt + 31, {255, 255, 255, 255});
        module->SetWord(ReadItem, kCnt + 16, 70000);
        form->Timer1Timer();
        // The run mask is read once, ahead of the counters, so that the caption is right before
        // anything is requested.
        QCOMPARE(module->log, Join({Req(ReadItem, 112)}, CounterReads()));
        QCOMPARE(testdrv::Calls(testdrv::Entry::Send).back().request[0], 12);
        // CNT9 is in the second block of eight: 9 / 8 = 1 gives value column 3, and 9 % 8 = 1
        // gives row 1.
        QCOMPARE(Cell(3, 1), QStringLiteral("513"));
        QCOMPARE(Cell(7, 7), QStringLiteral("4294967295"));
        QCOMPARE(Cell(5, 0), QStringLiteral("70000"));
        QCOMPARE(Cell(1, 0), QStringLiteral("0"));
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 0"));
        // init() stopped the timer, so an active timer here means that the tick itself started it
        // again.
        QVERIFY(form->Timer1->isActive());
    }

    // What reaches the screen, not only the cells' texts: the grid is drawn after a tick.
    void valuesAreDrawn() {
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Pending paint events are handled before the grab; otherwise the picture could still show
        // the state before the tick.
        auto shot = [&] {
            QCoreApplication::processEvents();
            return form->screen()->grabWindow(form->winId()).toImage();
        };
        form->Timer1Timer();
        const QImage before = shot();
        module->SetWord(ReadItem, kCnt + 30, 4000000000u);
        form->Timer1Timer();
        const QImage after = shot();
        QVERIFY(!before.isNull());
        QVERIFY(before != after);
        module->log.clear();
        form->Timer1Timer();
        // A tick with unchanged values must leave the picture identical, which ties the earlier
        // difference to the new value of CNT30.
        QCOMPARE(shot(), after);
    }

    // Requests made through the controls after the first tick read the run mask.
    void requests_data() {
        QTest::addColumn<uint>("runMask");
        QTest::addColumn<int>("counter");
        // Number of presses on Button1. Each press flips the selected counter's bit in the
        // requested mask, and the caption follows at once.
        QTest::addColumn<int>("startStop");
        QTest::addColumn<bool>("clear");
        QTest::addColumn<QString>("preset"); // empty: no preset press
        QTest::addColumn<QString>("caption");
        QTest::addColumn<std::vector<Request>>("writes");
        // The mask follows the leading 0 as four bytes, lowest first: CNT5 is bit 5, so the first
        // of them is 32.
        QTest::newRow("Start CNT5") << 0u << 5 << 1 << false << ""
                                    << "Stop" << std::vector<Request>{Req(WriteItem, 112, {0, 32, 0, 0, 0})};
        // The whole mask is sent, not just the counter concerned: taking bit 0 from 0x80000001
        // leaves 0x80000000, so the last byte is 128 and CNT31 keeps running.
        QTest::newRow("Stop CNT0, CNT31 still runs")
            << 0x80000001u << 0 << 1 << false << ""
            << "Start" << std::vector<Request>{Req(WriteItem, 112, {0, 0, 0, 0, 128})};
        // The second press undoes the first but does not withdraw the request, so the mask is
        // still written, as 0x00000100.
        QTest::newRow("two presses: unchanged mask")
            << 0x00000100u << 8 << 2 << false << ""
            << "Stop" << std::vector<Request>{Req(WriteItem, 112, {0, 0, 1, 0, 0})};
        // Clearing sends a mask with only the selected counter's bit, to parameter 113.
        QTest::newRow("Vynulovat CNT31")
            << 0u << 31 << 0 << true << ""
            << "Start" << std::vector<Request>{Req(WriteItem, 113, {0, 0, 0, 0, 128})};
        // A preset goes to the counter's own parameter, 80 + 2 = 82. A negative number is sent as
        // its two's complement, so -1 is four bytes of 255.
        QTest::newRow("Nastavit -1") << 0u << 2 << 0 << false << "-1"
                                     << "Start"
                                     << std::vector<Request>{Req(WriteItem, 82, {0, 255, 255, 255, 255})};
        // 4294967296 is 2 to the power 32. It is accepted and only its low 32 bits are sent, which
        // are all zero.
        QTest::newRow("Nastavit 4294967296")
            << 0u << 2 << 0 << false << "4294967296"
            << "Start" << std::vector<Request>{Req(WriteItem, 82, {0, 0, 0, 0, 0})};
        QTest::newRow("Nastavit 0x10 with blanks")
            << 0u << 30 << 0 << false << " 0x10 "
            << "Start" << std::vector<Request>{Req(WriteItem, 110, {0, 16, 0, 0, 0})};
        // Whatever the order of the presses, a tick sends the run mask, then the clear, then the
        // preset. CNT17 is bit 17, so the third mask byte is 2; 258 is 2 + 1 * 256, sent to
        // parameter 97.
        QTest::newRow("all three, in order") << 0u << 17 << 1 << true << "+258"
                                             << "Stop"
                                             << std::vector<Request>{Req(WriteItem, 112, {0, 0, 0, 2, 0}),
                                                                     Req(WriteItem, 113, {0, 0, 0, 2, 0}),
                                                                     Req(WriteItem, 97, {0, 2, 1, 0, 0})};
    }
    void requests() {
        QFETCH(uint, runMask);
        QFETCH(int, counter);
        QFETCH(int, startStop);
        QFETCH(bool, clear);
        QFETCH(QString, preset);
        QFETCH(QString, caption);
        QFETCH(std::vector<Request>, writes);
        // The mask has to be in the module before the first tick, because later ticks do not read
        // it again: the log compared below has no read of 112.
        module->SetWord(ReadItem, 112, runMask);
        form->Timer1Timer();
        module->log.clear();

        w<QComboBox>("ComboBox1")->setCurrentIndex(counter);
        for (int i = 0; i < startStop; ++i)
            Click("Button1");
        if (clear)
            Click("Button2");
        if (!preset.isEmpty()) {
            w<QLineEdit>("Edit1")->setText(preset);
            Click("Button3");
        }
        QVERIFY(module->log.empty()); // the buttons only leave requests
        QCOMPARE(Caption(), caption);
        form->Timer1Timer();
        QCOMPARE(module->log, Join(writes, CounterReads()));
        QCOMPARE(Caption(), caption);
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 0"));

        module->log.clear();
        form->Timer1Timer();
        QCOMPARE(module->log, CounterReads()); // served once
    }

    void runMaskSetsCaption() {
        module->SetWord(ReadItem, 112, 1);
        form->Timer1Timer();
        QCOMPARE(Caption(), QStringLiteral("Stop"));
        // Selecting another counter changes the caption from the mask already held, with no tick
        // in between.
        w<QComboBox>("ComboBox1")->setCurrentIndex(1);
        QCOMPARE(Caption(), QStringLiteral("Start"));
        w<QComboBox>("ComboBox1")->setCurrentIndex(0);
        QCOMPARE(Caption(), QStringLiteral("Stop"));
    }

    void badPreset_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("letters") << "abc";
        QTest::newRow("empty") << "";
        // This is 2 to the power 63, one more than a signed 64-bit number can hold.
        QTest::newRow("beyond 64 bits") << "9223372036854775808";
        QTest::newRow("other notation") << "$FF";
    }
    void badPreset() {
        QFETCH(QString, text);
        form->Timer1Timer();
        module->log.clear();
        w<QLineEdit>("Edit1")->setText(text);
        Click("Button3");
        // The message lasts only until the tick's final status replaces it, so it is caught while
        // CNT0 is being requested.
        QString shownAtFirstRead;
        module->onRequest = [&](const Request& r) {
            if (r == Req(ReadItem, kCnt))
                shownAtFirstRead = Status();
        };
        form->Timer1Timer();
        // A refused text sends no write, yet the counters are still read in the same tick.
        QCOMPARE(module->log, CounterReads());
        QCOMPARE(shownAtFirstRead, QStringLiteral(" Chyba hodnoty přednastavení CNT"));
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 0"));
    }

    void failingExchange_data() {
        QTest::addColumn<int>("parameter");
        QTest::addColumn<int>("command");
        QTest::newRow("run-mask read") << 112 << int(ReadItem);
        QTest::newRow("clear") << 113 << int(WriteItem);
        QTest::newRow("CNT20 read") << kCnt + 20 << int(ReadItem);
    }
    void failingExchange() {
        QFETCH(int, parameter);
        QFETCH(int, command);
        module->SetWord(ReadItem, kCnt + 25, 1234);
        // The clear case needs a complete tick first, so that CNT25 already shows 1234 and the run
        // mask is out of the way.
        if (command == WriteItem) {
            form->Timer1Timer();
            Click("Button2");
        }
        module->SetWord(ReadItem, kCnt + 25, 99);
        module->Fail(command, parameter, 50);
        module->log.clear();
        form->Timer1Timer();
        // The failing request must be the last in the log: an error ends the tick, and the
        // remaining reads wait for the next one.
        QCOMPARE(module->log.back()[0], command);
        QCOMPARE(module->log.back()[1], parameter);
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 50"));
        QVERIFY(form->Timer1->isActive());
        // CNT25 stands in column 7, row 1. Its new value 99 must not appear, since each of the
        // failures comes before its read: the cell keeps 1234 after the failed clear and is empty
        // in the read cases.
        QCOMPARE(Cell(7, 1), command == WriteItem ? QStringLiteral("1234") : QString());
    }

    // The caption tells what the module does, not what it refused; the next start of another
    // counter sends only the module's running counters and that one.
    void refusedStartShowsStartAgain() {
        module->SetWord(ReadItem, 112, 0x00000002); // CNT1 runs
        form->Timer1Timer();
        w<QComboBox>("ComboBox1")->setCurrentIndex(4);
        Click("Button1");
        // The caption shows the requested state before the module has been asked.
        QCOMPARE(Caption(), QStringLiteral("Stop"));
        module->Fail(WriteItem, 112, 50);
        form->Timer1Timer();
        QCOMPARE(Status(), QStringLiteral(" KSER410 chyba 50"));
        QCOMPARE(Caption(), QStringLiteral("Start"));

        // A new module drops both the programmed failure and its values; the form keeps the run
        // mask it read earlier.
        module.emplace();
        w<QComboBox>("ComboBox1")->setCurrentIndex(7);
        Click("Button1");
        form->Timer1Timer();
        // 0x82 is CNT1, still running, plus CNT7. The refused CNT4 would have added 0x10, so its
        // bit must have been taken back.
        QCOMPARE(module->log.front(), Req(WriteItem, 112, {0, 0x82, 0, 0, 0}));
        QCOMPARE(Caption(), QStringLiteral("Stop"));
        w<QComboBox>("ComboBox1")->setCurrentIndex(4);
        QCOMPARE(Caption(), QStringLiteral("Start"));
    }

    void noConnection_data() { NoConnectionRows(); }
    void noConnection() {
        TData d = WithoutConnection();
        form->Data = &d;
        form->Timer1->start();
        form->Timer1Timer();
        QVERIFY(module->log.empty());
        QCOMPARE(Status(), QStringLiteral(" Připojení k modulu není inicializováno."));
        QVERIFY(form->Timer1->isActive());
        // The form holds a pointer to the local record d, which ends with this function, so it is
        // pointed back at the fixture's record before cleanup.
        form->Data = &data;
    }

    // The close event runs while the tick lets messages run before a read.
    void closeDuringTick_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "Button5";
        QTest::newRow("close box") << "close";
        QTest::newRow("Escape") << "escape";
    }
    void closeDuringTick() {
        QFETCH(QString, how);
        // The first tick puts 5 and 6 on the screen. The values 55 and 66 set afterwards then tell
        // which cells the interrupted tick still updated.
        module->SetWord(ReadItem, kCnt + 5, 5);
        module->SetWord(ReadItem, kCnt + 6, 6);
        form->Timer1Timer();
        module->SetWord(ReadItem, kCnt + 5, 55);
        module->SetWord(ReadItem, kCnt + 6, 66);
        module->log.clear();
        module->onRequest = [&](const Request& r) {
            if (r != Req(ReadItem, kCnt + 5))
                return;
            // Closing is queued rather than done in the hook, so it happens when the tick next
            // handles messages, between the reads of CNT5 and CNT6.
            QTimer::singleShot(0, form.get(), [&] {
                if (how == "Button5")
                    Click("Button5");
                else if (how == "close")
                    form->close();
                else
                    QTest::keyClick(form.get(), Qt::Key_Escape);
            });
        };
        // The timer is started so that finding it inactive afterwards proves that closing stopped
        // it.
        form->Timer1->start();
        form->Timer1Timer();
        QCOMPARE(module->log, CounterReads(0, 6));
        QVERIFY(form->Closing);
        QVERIFY(!form->Timer1->isActive());
        QVERIFY(!form->isVisible());
        // The read during which the close was asked for still shows; nothing after it.
        QCOMPARE(Cell(1, 5), QStringLiteral("55"));
        QCOMPARE(Cell(1, 6), QStringLiteral("6"));
    }
};

// The monitors opened from the main window, and closed while they are at work.
class TestMonitorClosing : public QObject {
    Q_OBJECT

    std::unique_ptr<testutil::TempDir> folder;
    // Declared after the folder that holds its ini file, so it is destroyed first; cleanup() keeps
    // the same order.
    std::unique_ptr<TForm1> main;
    std::optional<testutil::ScriptedModule> module;

    void OpenMain() {
        folder = std::make_unique<testutil::TempDir>();
        main = std::make_unique<TForm1>(folder->Path() / "trivex.ini", nullptr);
        main->show();
        TData* d = main->DataRecord();
        QVERIFY(d);
        QVERIFY(testutil::ConnectRecord(*d, 1));
        module.emplace();
    }

  private slots:
    void init() {
        DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR);
        testdrv::Reset();
    }
    void cleanup() {
        module.reset();
        // After a quit the main window has already released its record, and DataRecord() is null;
        // there is then nothing to disconnect.
        if (main && main->DataRecord())
            testutil::Disconnect(*main->DataRecord());
        main.reset();
        folder.reset();
    }

    // Like the settings dialogs, a monitor opens in the middle of the screen, not over the main
    // window wherever that stands.
    void monitorsOpenCentredOnTheScreen_data() {
        QTest::addColumn<QString>("monitor");
        QTest::newRow("counters") << "OkamCNT";
        QTest::newRow("inputs") << "OkamDIN";
        QTest::newRow("status register") << "StatReg";
    }
    void monitorsOpenCentredOnTheScreen() {
        QFETCH(QString, monitor);
        OpenMain();
        // The main window goes into the screen's corner, so a monitor centred on it would end up
        // far from the screen's centre.
        main->move(main->screen()->availableGeometry().topLeft());
        QPoint centre;
        // Set before the monitor opens, because the click handler returns only when the modal
        // window has closed. The position is taken before close().
        QTimer::singleShot(0, [&] {
            QWidget* shown = QApplication::activeModalWidget();
            if (!shown)
                return;
            centre = shown->frameGeometry().center();
            shown->close();
        });
        if (monitor == "OkamCNT")
            main->OkamCNTClick();
        else if (monitor == "OkamDIN")
            main->OkamDIN1Click();
        else
            main->StatusRegistr1Click();
        const QPoint screenCentre = main->screen()->availableGeometry().center();
        // The horizontal and vertical distances are added: an offset of 2 and 2 passes, 3 and 2
        // does not.
        QVERIFY2((centre - screenCentre).manhattanLength() <= 4,
                 qPrintable(QStringLiteral("%1,%2 on a screen centred at %3,%4")
                                .arg(centre.x())
                                .arg(centre.y())
                                .arg(screenCentre.x())
                                .arg(screenCentre.y())));
    }

    // The counter window closed between two reads: the modal showing ends only once the tick has
    // returned, so the window is destroyed after it and nothing more is sent.
    void counterClosedDuringTick() {
        OpenMain();
        QPointer<QWidget> shown;
        // -1 marks a value that was never recorded, so a callback that did not run cannot pass for
        // a real count or loop level.
        int readsAtDestruction = -1;
        int loopLevelAtDestruction = -1;
        int loopLevelInTick = -1;
        module->onRequest = [&](const Request& r) {
            if (r != Req(ReadItem, kCnt + 5))
                return;
            // This program starts no main event loop, so the level is 1 inside the monitor's modal
            // loop and 0 once that has ended.
            loopLevelInTick = QThread::currentThread()->loopLevel();
            shown = QApplication::activeModalWidget();
            QVERIFY(qobject_cast<TFormOkamCNT*>(shown.data()));
            connect(shown, &QObject::destroyed, [&] {
                readsAtDestruction = int(module->log.size());
                loopLevelAtDestruction = QThread::currentThread()->loopLevel();
            });
            QTimer::singleShot(0, shown.data(), [&] { shown->close(); });
        };
        main->OkamCNTClick();
        QVERIFY(!shown);
        // Seven requests: the run mask and CNT0 to CNT5. CNT6 was never asked for.
        QCOMPARE(readsAtDestruction, 7);
        // Destroyed outside the modal loop, so after the tick that ran inside it had returned.
        QCOMPARE(loopLevelInTick, 1);
        QCOMPARE(loopLevelAtDestruction, 0);
        QCOMPARE(module->log, Join({Req(ReadItem, 112)}, CounterReads(0, 6)));
        QVERIFY(main->DataRecord());
    }

    // Quitting closes every window, the monitor first, then the main window, which closes the
    // driver and releases the record; the monitor sends nothing after that.
    void quitWhileOpen_data() {
        QTest::addColumn<QString>("monitor");
        QTest::addColumn<int>("closeAt"); // the request during which quitting is asked for
        QTest::newRow("counters, during the reads") << "OkamCNT" << kCnt + 5;
        QTest::newRow("inputs") << "OkamDIN" << 64;
        QTest::newRow("status register") << "StatReg" << 0;
    }
    void quitWhileOpen() {
        QFETCH(QString, monitor);
        QFETCH(int, closeAt);
        OpenMain();
        bool asked = false;
        module->onRequest = [&](const Request& r) {
            // Byte 1 of the scripted request is the parameter number. The flag keeps a repeated
            // request from asking to quit a second time.
            if (asked || r[1] != closeAt)
                return;
            asked = true;
            // The timer's context is the application, not the monitor, since the call closes the
            // monitor and the main window alike.
            QTimer::singleShot(0, qApp, [] { QApplication::closeAllWindows(); });
        };
        if (monitor == "OkamCNT")
            main->OkamCNTClick();
        else if (monitor == "OkamDIN")
            main->OkamDIN1Click();
        else
            main->StatusRegistr1Click();
        QVERIFY(asked);
        QVERIFY(!main->DataRecord());
        QVERIFY(!main->isVisible());
        QVERIFY(main->findChildren<QDialog*>().isEmpty());
        const QStringList events = DriverEvents();
        QCOMPARE(events.count("Done"), 1);
        // With a single "Done" in last place, no request reached the driver after it was closed.
        QCOMPARE(events.last(), QStringLiteral("Done"));
        QCOMPARE(events.count(QStringLiteral("Send %1").arg(closeAt)), 1);
    }
};

// Two test classes share one QApplication, so main() is written out. The single | runs both even
// when one fails, and the exit code is nonzero if either had failures; || would skip the second
// after a failure.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestOkamCNT counter;
    TestMonitorClosing closing;
    return QTest::qExec(&counter, argc, argv) | QTest::qExec(&closing, argc, argv);
}

#include "tst_okamcnt.moc"
