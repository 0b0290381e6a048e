// The communication settings dialog through the real driver binding, with a module of registers
// behind the scriptable test libraries.
#include "SettingsTestSupport.h"
#include "app/Hlavni.h"
#include "settings/NastavAdr.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace settingstest;

namespace {

// The module holds address 7, 19200 Bd (code 5), no parity, Modbus RTU.
const std::map<int, int> kModule{{63, 7}, {62, 5}, {60, 2}, {59, 1}};
// Addresses, speed, parity and protocol are asked for in this order. The position in the list is
// also the number the failure tests use: failAt 2 means the request "read 60".
const QStringList kReads{"read 63", "read 62", "read 60", "read 59"};
// Each write is followed by a read of the same register, so even positions are writes and odd ones
// their read-backs; position 3 is "read 62".
const QStringList kWrites{"write 63 7", "read 63", "write 62 5", "read 62",
                          "write 60 2", "read 60", "write 59 1", "read 59"};
// One text before the first request, one after each of the four registers, then the closing text.
// A read that fails at request n has therefore shown n + 1 of them.
const QStringList kReadTexts{R0, R25, R50, R75, R100, RDone};
// A step here covers two requests, the write and its read-back, so the text advances half as often
// per request as in a read.
const QStringList kWriteTexts{W0, W25, W50, W75, W100, WDone};
// The leading blank belongs to the text; the comparisons are exact.
const QString kAddressMessage = QStringLiteral(" Adresa modulu musí být v rozsahu 0-255.");

// A record image unlike both the defaults and the module.
TModuleConfig RecordImage() {
    // As the rows below show, this image has address 3, 115200 Bd, protocol 0 and parity 1, so
    // each value can be told from the module's 7, 19200 Bd, 1 and 2.
    return CommRecordImage();
}

} // namespace

// QObject has to stay the first base, as moc requires. The private slots are run by Qt Test, and a
// slot with a matching _data function runs once per row. The form and the data record used
// throughout come from the fixture base.
class TestNastavAdr : public QObject, DialogFixture<TForm12> {
    Q_OBJECT

    template <typename T> T* w(const char* name) {
        // The search matches both the object name and the type T, so a control of another class
        // under the right name counts as missing. qFatal ends the whole run, which is why callers
        // use the result without a null check.
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        if (!found)
            qFatal("control %s missing", name);
        return found;
    }
    QComboBox* combo(const char* name) { return w<QComboBox>(name); }
    QLineEdit* edit1() { return w<QLineEdit>("Edit1"); }
    QPushButton* button(const char* name) { return w<QPushButton>(name); }
    QLabel* panel() { return w<QLabel>("StatusPanel1"); }

    // The window's values for a write of the module's values.
    void enterModuleValues() {
        // The protocol goes first because changing it runs the form's own handler, which can reset
        // the controls (see protocolChange). At this point Edit1 still holds a valid address, and
        // the entries made afterwards are not touched by it. Speed index 3 stands for code 5, as
        // the list starts at code 2.
        combo("ComboBox2")->setCurrentIndex(1);
        edit1()->setText("7");
        combo("ComboBox1")->setCurrentIndex(3);
        combo("ComboBox3")->setCurrentIndex(2);
    }

  private slots:
    // Runs once, before the first test, so that every Connect below finds the scriptable
    // libraries.
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }

    // Runs before each data row, not just each test function, so changes a row makes to the record
    // do not reach the next row.
    void init() { Begin(RecordImage()); }
    void cleanup() { End(); }

    void formControls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QPoint>("where");
        // The labels use 0 and skip the fixed-width check in formControls; they are still held to
        // their size hint.
        QTest::addColumn<int>("width"); // 0: sized to its text
        QTest::addColumn<QString>("text");

        QTest::newRow("Label3") << "Label3" << QPoint(48, 32) << 0 << "Komunikační protokol";
        QTest::newRow("ComboBox2") << "ComboBox2" << QPoint(200, 24) << 121 << "";
        QTest::newRow("Label1") << "Label1" << QPoint(48, 80) << 0 << "Adresa modulu";
        QTest::newRow("Edit1") << "Edit1" << QPoint(200, 72) << 121 << "";
        QTest::newRow("Label2") << "Label2" << QPoint(48, 104) << 0 << "Komunikační rychlost";
        QTest::newRow("ComboBox1") << "ComboBox1" << QPoint(200, 96) << 121 << "";
        QTest::newRow("Label4") << "Label4" << QPoint(48, 128) << 0 << "Parita";
        QTest::newRow("ComboBox3") << "ComboBox3" << QPoint(200, 120) << 121 << "";
        QTest::newRow("Button1") << "Button1" << QPoint(32, 176) << 75 << "Zapsat";
        QTest::newRow("Button2") << "Button2" << QPoint(112, 176) << 75 << "Přečíst";
        QTest::newRow("Button3") << "Button3" << QPoint(200, 176) << 75 << "Ok";
        QTest::newRow("Button4") << "Button4" << QPoint(280, 176) << 75 << "Cancel";
    }
    void formControls() {
        QFETCH(QString, name);
        QFETCH(QPoint, where);
        QFETCH(int, width);
        QFETCH(QString, text);
        // The form is created but not opened, so the positions are those its constructor set.
        form = std::make_unique<TForm12>();
        const QWidget* c = form->findChild<QWidget*>(name);
        QVERIFY(c);
        QCOMPARE(c->pos(), where);
        // Lists and buttons may grow where the font needs it, never shrink; labels fit their text.
        if (width > 0 && qobject_cast<const QLineEdit*>(c))
            QCOMPARE(c->width(), width);
        else if (width > 0)
            QVERIFY2(c->width() >= width, qPrintable(QString::number(c->width())));
        // The line edit is left out because its width is fixed at 121 and was compared exactly
        // above.
        if (!qobject_cast<const QLineEdit*>(c))
            QVERIFY(c->width() >= c->sizeHint().width());
        // The casts pick the rows whose text counts. For the combo boxes and Edit1 both casts give
        // null, so their empty text column is not compared with anything.
        if (auto* label = qobject_cast<const QLabel*>(c))
            QCOMPARE(label->text(), text);
        if (auto* b = qobject_cast<const QPushButton*>(c))
            QCOMPARE(b->text(), text);
    }

    void formTextsAndLists() {
        form = std::make_unique<TForm12>();
        QCOMPARE(form->windowTitle(), QStringLiteral(" Nastavení komunikační adresy a rychlosti"));
        QCOMPARE(form->size(), QSize(393, 240));
        // The order of the items is part of the contract with the module: the index is the
        // protocol or parity code itself, and for the speed it is the code minus 2. Inserting an
        // item would change the codes written.
        const QList<QPair<const char*, QStringList>> lists{
            {"ComboBox2", {"Quilink-2", "Modbus RTU"}},
            {"ComboBox1", {"2400 Bd", "4800 Bd", "9600 Bd", "19200 Bd", "38400 Bd", "57600 Bd", "115200 Bd"}},
            {"ComboBox3", {"sudá", "lichá", "žádná"}},
        };
        for (const auto& [name, items] : lists) {
            QComboBox* c = combo(name);
            QVERIFY2(!c->isEditable(), name);
            QStringList shown;
            for (int i = 0; i < c->count(); ++i)
                shown << c->itemText(i);
            QCOMPARE(shown, items);
        }
        // One panel, along the bottom edge, at least 250 wide.
        auto* bar = w<QStatusBar>("StatusBar1");
        // QRect::bottom() is top + height - 1, so the last row of a window 240 high is 239.
        QCOMPARE(bar->geometry().bottom(), 239);
        QCOMPARE(bar->width(), 393);
        // A second label in the bar would make panel() an incomplete view of what the user sees,
        // so exactly one is allowed.
        QCOMPARE(bar->findChildren<QLabel*>().size(), 1);
        QVERIFY(panel()->width() >= 250);
    }

    void formShow_data() {
        QTest::addColumn<int>("speedCode");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("speedIndex");
        QTest::addColumn<int>("protocolIndex");
        QTest::addColumn<int>("parityIndex");
        QTest::addColumn<bool>("parityEnabled");

        // Speed code 4 gives index 4 - 2 = 2, which is 9600 Bd. Parity is disabled because the
        // protocol is 0.
        QTest::newRow("defaults") << 4 << 0 << 0 << 2 << 0 << 0 << false;
        // Code 8 gives index 6, the last entry of the speed list.
        QTest::newRow("Modbus, no parity") << 8 << 1 << 2 << 6 << 1 << 2 << true;
        QTest::newRow("speed code 2, the first listed") << 2 << 1 << 1 << 0 << 1 << 1 << true;
        // Codes 0 and 1 lie below the first listed speed and must leave the list empty rather than
        // fall back to some entry.
        QTest::newRow("speed code 1 selects nothing") << 1 << 0 << 0 << -1 << 0 << 0 << false;
        QTest::newRow("speed code 0 selects nothing") << 0 << 0 << 0 << -1 << 0 << 0 << false;
        // Each value is one past the end of its list: speed code 9 would be index 7 of 0-6. Parity
        // stays disabled because the protocol is not 1.
        QTest::newRow("codes beyond the lists") << 9 << 2 << 3 << -1 << -1 << -1 << false;
    }
    void formShow() {
        QFETCH(int, speedCode);
        QFETCH(int, protocol);
        QFETCH(int, parity);
        QFETCH(int, speedIndex);
        QFETCH(int, protocolIndex);
        QFETCH(int, parityIndex);
        QFETCH(bool, parityEnabled);

        // Replaces the image set by init(), and has to happen before open(), since the form takes
        // its values from the record when it is shown. The address 1 expected below comes from
        // these defaults.
        data.ModuleConfig = DefaultModuleConfig();
        data.ModuleConfig.CfgSpeedCode = static_cast<uint8_t>(speedCode);
        data.ModuleConfig.CfgProtocol = static_cast<uint8_t>(protocol);
        data.ModuleConfig.CfgParity = static_cast<uint8_t>(parity);
        open();

        QCOMPARE(edit1()->text(), QStringLiteral("1"));
        QCOMPARE(combo("ComboBox1")->currentIndex(), speedIndex);
        QCOMPARE(combo("ComboBox2")->currentIndex(), protocolIndex);
        QCOMPARE(combo("ComboBox3")->currentIndex(), parityIndex);
        QCOMPARE(combo("ComboBox3")->isEnabled(), parityEnabled);
        QCOMPARE(w<QLabel>("Label4")->isEnabled(), parityEnabled);
        // An idle panel holds a single blank, not an empty string.
        QCOMPARE(panel()->text(), QStringLiteral(" "));
        QCOMPARE(form->Config, data.ModuleConfig);
        // Showing the dialog must not touch the driver; this test has not even connected.
        QVERIFY(testdrv::Calls().empty());
    }

    void writeVerifiesEachRegister() {
        QVERIFY(Connect(data, 0));
        FakeModule module;
        open();
        enterModuleValues();
        // Created after the values are entered, so that the log covers what the panel paints
        // during the write.
        PaintLog paints(panel());

        button("Button1")->click();

        QCOMPARE(paints.texts, QStringList{" "} + kWriteTexts);
        QCOMPARE(Requests(), kWrites);
        // The whole map is compared, so a write to any further register would fail here too.
        QCOMPARE(module.registers, kModule);
        // A write changes the form's own Config and leaves the record alone; the record is filled
        // by "Ok" (see okStoresOnlyAValidImage).
        QCOMPARE(data.ModuleConfig, RecordImage());
        QCOMPARE(form->Config.CfgAddress, uint8_t(7));
        // The connection stays as it was: the module takes the settings at its restart.
        QCOMPARE(data.ModuleAddress, kAddress);
        QCOMPARE(data.BaudRate, 9600u);
    }

    void failuresEndTheSequence_data() {
        QTest::addColumn<bool>("write");
        // Zero-based position in the request list, kReads or kWrites, at which the module fails or
        // misreports.
        QTest::addColumn<int>("failAt");
        QTest::addColumn<bool>("misreport");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("shown"); // Edit1, ComboBox1, ComboBox2, ComboBox3 afterwards

        // Address and speed are new, parity and protocol as before: the window shows the mixture.
        QTest::newRow("read fails at register 60")
            << false << 2 << false << kDriverFailure << QStringList{"7", "19200 Bd", "Quilink-2", "lichá"};
        // Nothing has been received yet, so the window still shows the record's values.
        QTest::newRow("read fails at the first register")
            << false << 0 << false << kDriverFailure << QStringList{"3", "115200 Bd", "Quilink-2", "lichá"};
        // Position 2 of kWrites is "write 62 5". In the three write rows the window keeps what was
        // entered, including the registers not yet written.
        QTest::newRow("write fails at register 62")
            << true << 2 << false << kDriverFailure << QStringList{"7", "19200 Bd", "Modbus RTU", "žádná"};
        QTest::newRow("read-back of register 62 fails")
            << true << 3 << false << kDriverFailure << QStringList{"7", "19200 Bd", "Modbus RTU", "žádná"};
        // Same request as the row above, but it answers with a different value instead of an
        // error, which must give its own message.
        QTest::newRow("read-back of register 62 differs")
            << true << 3 << true << kReadBackDiffers << QStringList{"7", "19200 Bd", "Modbus RTU", "žádná"};
    }
    void failuresEndTheSequence() {
        QFETCH(bool, write);
        QFETCH(int, failAt);
        QFETCH(bool, misreport);
        QFETCH(QString, status);
        QFETCH(QStringList, shown);

        QVERIFY(Connect(data, 0));
        FakeModule module;
        // Reads need something to find; writes start from an empty module, so that whatever it
        // holds afterwards came from the sequence.
        module.registers = write ? std::map<int, int>{} : kModule;
        (misreport ? module.misreportAt : module.failAt) = failAt;
        open();
        if (write)
            enterModuleValues();
        PaintLog paints(panel());

        button(write ? "Button1" : "Button2")->click();

        // The failing request is itself logged, hence failAt + 1, and nothing may follow it. For a
        // write failing at 3 that is the four requests up to "read 62".
        QCOMPARE(Requests(), (write ? kWrites : kReads).mid(0, failAt + 1));
        QCOMPARE(paints.texts.last(), status);
        const QStringList texts = write ? kWriteTexts : kReadTexts;
        // The last text is the failure status, checked above, and a write also logs a blank first;
        // both are cut off. What remains is the progress: a write failing at 3 gives 1 + 3 / 2 = 2
        // texts, W0 and W25, and a read failing at 2 gives three.
        QCOMPARE(paints.texts.mid(write ? 1 : 0, paints.texts.size() - (write ? 2 : 1)),
                 texts.mid(0, 1 + failAt / (write ? 2 : 1)));
        QCOMPARE((QStringList{edit1()->text(), combo("ComboBox1")->currentText(),
                              combo("ComboBox2")->currentText(), combo("ComboBox3")->currentText()}),
                 shown);
        if (write) // No rollback: the new address stays in the module.
            QCOMPARE(module.registers[63], 7);
        // Whatever the sequence managed to transfer, the record keeps its old image.
        QCOMPARE(data.ModuleConfig, RecordImage());
    }

    void parseByteInRange_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        // For rejected texts this is the -7 that parseByteInRange puts in beforehand, which shows
        // that the output is left unwritten.
        QTest::addColumn<int>("value");

        QTest::newRow("0") << "0" << true << 0;
        QTest::newRow("255") << "255" << true << 255;
        QTest::newRow("256") << "256" << false << -7;
        QTest::newRow("-1") << "-1" << false << -7;
        QTest::newRow("blanks around") << " 12 " << true << 12;
        QTest::newRow("hexadecimal") << "0x1F" << true << 31;
        QTest::newRow("empty") << "" << false << -7;
        QTest::newRow("letters") << "abc" << false << -7;
        // This is 2^32 + 7. Cut to 32 bits it would become 7 and pass the range check, so the
        // overflow has to be noticed before the range is tested.
        QTest::newRow("beyond 32 bits") << "4294967303" << false << -7;
    }
    void parseByteInRange() {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(int, value);
        int32_t got = -7;
        QCOMPARE(ParseByteInRange(text, 0, 255, got), accepted);
        QCOMPARE(got, value);
    }

    void addressEdgesOnWrite_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QString>("status");

        // The driver failure is the expected end here: the test stops the sequence at the
        // read-back, once the address has been sent.
        QTest::newRow("0") << "0" << QStringList{"write 63 0", "read 63"} << kDriverFailure;
        QTest::newRow("255") << "255" << QStringList{"write 63 255", "read 63"} << kDriverFailure;
        // An address out of range is refused before the first request, so the module sees nothing
        // at all.
        QTest::newRow("256") << "256" << QStringList{} << kAddressMessage;
        QTest::newRow("-1") << "-1" << QStringList{} << kAddressMessage;
        QTest::newRow("empty") << "" << QStringList{} << kAddressMessage;
    }
    void addressEdgesOnWrite() {
        QFETCH(QString, typed);
        QFETCH(QStringList, requests);
        QFETCH(QString, status);

        QVERIFY(Connect(data, 0));
        FakeModule module;
        module.failAt = 1; // enough to see the address go out
        open();
        edit1()->setText(typed);
        PaintLog paints(panel());
        button("Button1")->click();

        QCOMPARE(Requests(), requests);
        QVERIFY2(paints.texts.contains(status), qPrintable(paints.texts.join('|')));
        // A refused address must leave the whole image as it was, not just the address.
        if (requests.isEmpty())
            QCOMPARE(form->Config, RecordImage());
    }

    void okStoresOnlyAValidImage_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("stored");
        QTest::newRow("valid address") << "200" << true;
        QTest::newRow("256") << "256" << false;
    }
    void okStoresOnlyAValidImage() {
        QFETCH(QString, typed);
        QFETCH(bool, stored);
        open(); // no connection needed
        // Set before the address is typed, because with 256 in Edit1 the protocol change itself
        // would be refused and the row would no longer test "Ok".
        combo("ComboBox2")->setCurrentIndex(1);
        combo("ComboBox3")->setCurrentIndex(2);
        edit1()->setText(typed);

        button("Button3")->click();

        // The dialog closes as accepted in both rows; the difference lies solely in whether the
        // record changes.
        QVERIFY(!form->isVisible());
        QCOMPARE(form->result(), int(QDialog::Accepted));
        // The speed was not touched, so it stays at the record's value in both rows. With 256 the
        // protocol and parity are dropped along with the address.
        TModuleConfig expected = RecordImage();
        if (stored) {
            expected.CfgAddress = 200;
            expected.CfgProtocol = 1;
            expected.CfgParity = 2;
        }
        QCOMPARE(data.ModuleConfig, expected);
        QVERIFY(testdrv::Calls(testdrv::Entry::Send).empty());
    }

    void parityDisabledYetWrittenUnderQuilink() {
        QVERIFY(Connect(data, 0));
        FakeModule module;
        open();
        QCOMPARE(combo("ComboBox2")->currentIndex(), 0);
        QVERIFY(!combo("ComboBox3")->isEnabled());
        // Parity 1 comes from the record and stays selected although the list is disabled.
        QCOMPARE(combo("ComboBox3")->currentIndex(), 1);
        button("Button1")->click();
        QCOMPARE(panel()->text(), WDone);
        // The disabled list still supplies the value: register 60 gets parity 1 while register 59
        // gets protocol 0.
        QCOMPARE(module.registers[60], 1);
        QCOMPARE(module.registers[59], 0);
    }

    // An unlisted speed (600 or 1200 Bd) leaves the list without a selection; a write of a new
    // address must not move the module to another speed, or it is lost on its line after a restart.
    void unlistedSpeedIsKeptOnWrite_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("readFirst"); // the image from the module, or from the record
        QTest::newRow("code 0 read from the module") << 0 << true;
        QTest::newRow("code 1 read from the module") << 1 << true;
        QTest::newRow("code 0 in the record") << 0 << false;
        QTest::newRow("code 1 in the record") << 1 << false;
    }
    void unlistedSpeedIsKeptOnWrite() {
        QFETCH(int, code);
        QFETCH(bool, readFirst);
        QVERIFY(Connect(data, 0));
        FakeModule module;
        module.registers = kModule;
        module.registers[62] = code;
        // The record gets the code as well, so the rows without a read meet it through open() and
        // the others through the module's answer.
        data.ModuleConfig.CfgSpeedCode = static_cast<uint8_t>(code);
        open();
        if (readFirst) {
            button("Button2")->click();
            QCOMPARE(panel()->text(), RDone);
        }
        // With no selection the code cannot be recovered from the list; it has to survive in
        // Config, which the next line checks.
        QCOMPARE(combo("ComboBox1")->currentIndex(), -1);
        QCOMPARE(form->Config.CfgSpeedCode, uint8_t(code));

        edit1()->setText("42");
        // Drops the requests of the preliminary read, so that the first four compared below belong
        // to the write.
        testdrv::ClearCalls();
        button("Button1")->click();
        QCOMPARE(panel()->text(), WDone);
        QCOMPARE(Requests().mid(0, 4),
                 (QStringList{"write 63 42", "read 63", QStringLiteral("write 62 %1").arg(code), "read 62"}));
        QCOMPARE(module.registers[62], code);
        QCOMPARE(form->Config.CfgSpeedCode, uint8_t(code));

        // "Ok" keeps it in the record as well.
        button("Button3")->click();
        QCOMPARE(data.ModuleConfig.CfgSpeedCode, uint8_t(code));
        QCOMPARE(data.ModuleConfig.CfgAddress, uint8_t(42));
    }

    // A speed chosen in the list is still taken: the kept code is only for an empty list.
    void chosenSpeedReplacesAnUnlistedOne() {
        QVERIFY(Connect(data, 0));
        FakeModule module;
        data.ModuleConfig.CfgSpeedCode = 0;
        open();
        // Index 0 is 2400 Bd, code 2, which must win over the 0 kept from the record.
        combo("ComboBox1")->setCurrentIndex(0);
        button("Button1")->click();
        QCOMPARE(panel()->text(), WDone);
        QCOMPARE(module.registers[62], 2);
    }

    void protocolChange_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("protocolAfter");
        QTest::addColumn<QString>("edit1After");
        QTest::addColumn<QString>("status");
        QTest::newRow("valid address") << "12" << 1 << "12"
                                       << " ";
        // The image stays, and all controls return to it.
        QTest::newRow("invalid address") << "300" << 0 << "3" << kAddressMessage;
    }
    void protocolChange() {
        QFETCH(QString, typed);
        QFETCH(int, protocolAfter);
        QFETCH(QString, edit1After);
        QFETCH(QString, status);
        open();
        edit1()->setText(typed);
        // Runs the form's change handler, which takes the typed address along with the protocol.
        // With 12 both enter the image; with 300 the list itself jumps back to 0 and Edit1 to the
        // record's 3.
        combo("ComboBox2")->setCurrentIndex(1);
        QCOMPARE(combo("ComboBox2")->currentIndex(), protocolAfter);
        QCOMPARE(int(form->Config.CfgProtocol), protocolAfter);
        QCOMPARE(combo("ComboBox3")->isEnabled(), protocolAfter == 1);
        QCOMPARE(edit1()->text(), edit1After);
        QCOMPARE(panel()->text(), status);
    }

    // --- one sequence at a time, and closing stops it -----------------------------------------

    void secondStartDuringASequenceIsIgnored_data() {
        QTest::addColumn<bool>("write");
        QTest::addColumn<QString>("attempt");
        for (bool write : {false, true}) {
            const char* op = write ? "write" : "read";
            // Four attempts for each of the two operations give eight rows.
            for (const char* attempt : {"Zapsat", "Přečíst", "Ok", "protocol"})
                QTest::addRow("%s during %s", attempt, op) << write << QString::fromUtf8(attempt);
        }
    }
    void secondStartDuringASequenceIsIgnored() {
        QFETCH(bool, write);
        QFETCH(QString, attempt);
        QVERIFY(Connect(data, 0));
        FakeModule module;
        module.registers = kModule;
        open();
        if (write)
            enterModuleValues();
        QStringList disabledMeanwhile;
        // The hook fires at the third request, so some registers are already done and others still
        // to come.
        module.duringAt = 2;
        module.during = [&] {
            // Arrives with the window messages that the sequence lets run next.
            QTimer::singleShot(0, form.get(), [&] {
                // Button4 is looked at too but is missing from the expected list below: Cancel has
                // to stay usable, as it is the way to stop a sequence.
                for (const char* name : {"Button1", "Button2", "Button3", "Button4", "ComboBox2"}) {
                    if (!w<QWidget>(name)->isEnabled())
                        disabledMeanwhile << name;
                }
                // The handlers are called directly because click() does nothing on a disabled
                // button. This tests the guard inside the handlers, not just the disabled state.
                if (attempt == "Zapsat")
                    form->Button1Click();
                else if (attempt == "Přečíst")
                    form->Button2Click();
                else if (attempt == "Ok")
                    form->Button3Click();
                else
                    combo("ComboBox2")->setCurrentIndex(1 - combo("ComboBox2")->currentIndex());
                // On failure QVERIFY leaves just this lambda; the failure is still recorded for
                // the test.
                QVERIFY(form->SequenceRunning());
            });
        };
        PaintLog paints(panel());

        button(write ? "Button1" : "Button2")->click();

        QCOMPARE(disabledMeanwhile, (QStringList{"Button1", "Button2", "Button3", "ComboBox2"}));
        // Same requests and same texts as in an undisturbed run: the attempt neither starts a
        // second sequence nor queues one for later.
        QCOMPARE(Requests(), write ? kWrites : kReads);
        QCOMPARE(paints.texts, write ? QStringList{" "} + kWriteTexts : kReadTexts);
        // An "Ok" taken during the sequence would have closed the window.
        QVERIFY(form->isVisible());
        QVERIFY(!form->SequenceRunning());
        for (const char* name : {"Button1", "Button2", "Button3", "ComboBox2"})
            QVERIFY2(w<QWidget>(name)->isEnabled(), name);
        QCOMPARE(data.ModuleConfig, RecordImage());
        // The image is the module's, not a mixture with the controls taken halfway.
        QCOMPARE(form->Config.CfgAddress, uint8_t(7));
        QCOMPARE(form->Config.CfgProtocol, uint8_t(1));
    }

    // Closing the main window ends everything at once, even a write: the driver is closed under it.
    void mainWindowClosedDuringAWrite() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The settings file lies in the temporary folder, so the test uses no settings from the
        // machine it runs on.
        TForm1 main(dir.filePath("trivex.ini").toStdString(), nullptr);
        TData* record = main.DataRecord();
        QVERIFY(record);
        QVERIFY(Connect(*record, 0));
        FakeModule module;
        QPointer<TForm12> dialog;
        module.duringAt = 2;
        module.during = [&] { QTimer::singleShot(0, &main, [&] { main.close(); }); };
        // Has to be queued before the dialog is opened: the call below runs a modal loop and
        // returns only after the dialog has ended. The timer fires inside that loop, when the
        // dialog is the active modal widget.
        QTimer::singleShot(0, [&] {
            dialog = qobject_cast<TForm12*>(QApplication::activeModalWidget());
            if (dialog)
                dialog->findChild<QPushButton*>("Button1")->click();
        });

        main.NastavAdresaRychlost1Click();

        QVERIFY(dialog.isNull());
        // The record is gone with the connection, so the pointer taken above must not be used from
        // here on.
        QVERIFY(!main.DataRecord());
        // The record's defaults: address 1, 9600 Bd.
        QCOMPARE(Requests(), (QStringList{"write 63 1", "read 63", "write 62 4"}));
        QStringList events;
        for (const testdrv::Call& c : testdrv::Calls()) {
            if (c.entry == testdrv::Entry::Send || c.entry == testdrv::Entry::Done)
                events << (c.entry == testdrv::Entry::Send ? "Send" : "Done");
        }
        // Done comes once and after the last Send, so nothing reaches the driver after it is
        // closed.
        QCOMPARE(events, (QStringList{"Send", "Send", "Send", "Done"}));
    }

    // The main window deletes the dialog once its modal loop returns; that happens only after the
    // handler that let messages run has unwound, and nothing is sent after the close.
    void mainWindowClosesTheDialogDuringARead() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TForm1 main(dir.filePath("trivex.ini").toStdString(), nullptr);
        TData* record = main.DataRecord();
        QVERIFY(record);
        record->ModuleConfig = RecordImage();
        QVERIFY(Connect(*record, 0));
        FakeModule module;
        module.registers = kModule;
        QPointer<TForm12> dialog;
        bool handlerReturned = false;
        // The second request, "read 62", is the last one expected once Cancel has been clicked.
        module.duringAt = 1;
        module.during = [&] {
            QTimer::singleShot(0, [&] { dialog->findChild<QPushButton*>("Button4")->click(); });
        };
        // The click on Button2 returns only when the read handler has unwound. The flag set after
        // it, with the dialog still alive, shows that the deletion did not happen underneath the
        // handler.
        QTimer::singleShot(0, [&] {
            dialog = qobject_cast<TForm12*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            QCOMPARE(dialog->Data, record);
            dialog->findChild<QPushButton*>("Button2")->click();
            handlerReturned = true;
            QVERIFY(dialog); // still alive while its handler ran
        });

        main.NastavAdresaRychlost1Click();

        QVERIFY(handlerReturned);
        QVERIFY(dialog.isNull());
        QCOMPARE(Requests(), kReads.mid(0, 2));
        // The address had already been read when the dialog was cancelled, yet none of it may
        // reach the record.
        QCOMPARE(record->ModuleConfig, RecordImage());
        // The main window is still open here, so the test ends the connection itself; in the test
        // above the close did that.
        Disconnect(*record);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_MAIN(TestNastavAdr)
#include "tst_nastavadr.moc"
