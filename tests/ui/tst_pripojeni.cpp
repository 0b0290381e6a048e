// The connection dialog driven through the real driver binding and the scriptable test libraries.
#include "PaintLog.h"
#include "TestDriverControl.h"
#include "connection/Pripojeni.h"
#include "drivers/Kdrv410.h"
#include "platform/Codepage.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testdrv::Entry;

namespace {

// The module name follows directly, so the trailing blanks belong to the expected text.
const QString kSuccessPrefix = QStringLiteral("Připojení úspěšně inicializováno. Připojen modul   ");
const QString kInitFailPrefix = QStringLiteral("Chyba inicializace připojení - ");
// The order is row by row from the top, with the edit and the list that share a place side by
// side. visibleRowControls() reports in this order, and the expected lists must be written the
// same way.
const QStringList kRowControls{"Label3", "Edit2",     "ComboBox4", "Label6",
                               "Edit3",  "ComboBox3", "Label7",    "Edit4"};

// A record that differs from the defaults wherever a test could confuse the two.
TData SampleData() {
    // Connected and DriverHandle are not set here and keep the defaults of TData. The failure
    // tests count on that: a run that never opened a driver must still show handle 0.
    TData d;
    d.InterfaceKind = 0;
    d.ModuleAddress = 3;
    d.BaudRate = 19200;
    d.Parity = 1;
    // 0x2A0 is 672 and appears as 2A0h, which keeps it apart from 300h, the value the dialog falls
    // back to for unusable text.
    d.IsaBaseAddress = 0x2A0;
    d.ComPort = 7;
    d.IpAddress = "127.0.0.1";
    d.UdpPort = 5001;
    d.UdpTimeout = 1500;
    d.EuartIndex = 2;
    d.ModuleName = "QX-7145C v.1.00";
    d.ConnectionStatus = "poslední stav";
    return d;
}

// The three identification replies of a QX-7146C, version 1.05, in the layout of the kind.
void QueueIdentification(int kind) {
    // Each reply carries four characters. The dialog joins the first two parts and puts " v."
    // before the third, which gives "QX-7146C v.1.05".
    const std::vector<std::vector<int32_t>> parts{
        {'Q', 'X', '-', '7'}, {'1', '4', '6', 'C'}, {'1', '.', '0', '5'}};
    for (const auto& p : parts) {
        // Kind 5 speaks Modbus and needs that reply layout; the other kinds share the Quilink one.
        // The replies are queued in the order of the parts, so this has to run before the button
        // is pressed.
        testdrv::QueueSendReply(kind == 5 ? testdrv::ModbusReply(0, p) : testdrv::QuilinkReply(0, p));
    }
}

QList<int> ToList(const std::vector<int32_t>& v) {
    return QList<int>(v.begin(), v.end());
}

using testui::PaintLog;

} // namespace

// Each test fills a record, opens the dialog on it, chooses or types values and presses Button1,
// then compares three things: the dialog's texts, the record, and the calls the test libraries
// logged. Library replies, handles and errors must be scripted before the press, because the whole
// initialisation runs inside that click. The form keeps a pointer to data, so data is declared
// first and destroyed last.
class TestPripojeni : public QObject {
    Q_OBJECT

  private:
    TData data;
    std::unique_ptr<TFormPripojeni> form;

    template <typename T> T* w(const char* name) {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        if (!found) {
            // qFatal ends the whole test program, so a renamed control is reported by name instead
            // of surfacing as a null pointer in one of the callers.
            qFatal("control %s missing", name);
        }
        return found;
    }
    QLineEdit* edit(const char* name) { return w<QLineEdit>(name); }
    QComboBox* combo(const char* name) { return w<QComboBox>(name); }
    QString panel() { return w<QLabel>("Panel1")->text(); }

    void open() {
        form = std::make_unique<TFormPripojeni>();
        // The record has to be attached before show(), since showing is what fills the controls
        // from it. withoutDataNothingHappens() covers the other case, where the fields stay empty.
        form->Data = &data;
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    // Passing -1 clears the selection, which is how the tests reach the state with no interface
    // chosen.
    void chooseKind(int kind) { combo("ComboBox2")->setCurrentIndex(kind); }
    void initialise() { w<QPushButton>("Button1")->click(); }

    // Shows the dialog for a kind and types the given texts into its row edits.
    void prepare(int kind, const QString& edit2 = {}, const QString& edit3 = {}, const QString& edit4 = {}) {
        // The kind goes into the record before opening so that the dialog comes up with the right
        // rows. The texts follow afterwards, because showing would overwrite them with the
        // record's values.
        data.InterfaceKind = static_cast<uint8_t>(kind);
        open();
        // A null string, the default argument, leaves the field as the dialog filled it. An empty
        // but non-null string is typed like any other text and clears the field.
        if (!edit2.isNull()) {
            edit("Edit2")->setText(edit2);
        }
        if (!edit3.isNull()) {
            edit("Edit3")->setText(edit3);
        }
        if (!edit4.isNull()) {
            edit("Edit4")->setText(edit4);
        }
    }

    QStringList visibleRowControls() {
        QStringList shown;
        for (const QString& name : kRowControls) {
            // isHidden() tells whether the control itself was hidden, whereas isVisible() would
            // also depend on the state of its parents.
            if (!form->findChild<QWidget*>(name)->isHidden()) {
                shown << name;
            }
        }
        return shown;
    }

  private slots:
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }

    void init() {
        // Scripted replies and logged calls live in the test libraries and not in this object, so
        // they are reset before each test along with the record.
        testdrv::Reset();
        data = SampleData();
    }

    void cleanup() {
        // The form goes first because it points to data. The record still holds the kind and
        // handle of an open connection, and that is enough to close it without the dialog.
        form.reset();
        // The binding is process-wide: leave no library open for the next test.
        if (data.Connected && data.DriverHandle != 0) {
            // The kind selects the library to close, so it must be the one the connection was
            // opened with, not whatever the list last showed.
            DriverDone(data.InterfaceKind, data.DriverHandle);
        }
        // The "nolib" scenario points the binding at an empty folder; without this line later
        // tests would find no libraries.
        DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR);
    }

    void formControls_data() {
        QTest::addColumn<QString>("name");
        // A width of 0 is skipped in the same way, as for the labels, whose rows check the
        // position alone.
        QTest::addColumn<QRect>("where"); // height 0: not fixed

        QTest::newRow("Label5") << "Label5" << QRect(32, 40, 0, 0);
        QTest::newRow("ComboBox2") << "ComboBox2" << QRect(208, 32, 289, 0);
        QTest::newRow("Label3") << "Label3" << QRect(32, 64, 0, 0);
        QTest::newRow("Edit2") << "Edit2" << QRect(208, 56, 169, 0);
        // Edit2 and ComboBox4 have the same rectangle, as do Edit3 and ComboBox3 below. The dialog
        // shows one of each pair, depending on the interface.
        QTest::newRow("ComboBox4") << "ComboBox4" << QRect(208, 56, 169, 0);
        QTest::newRow("Label6") << "Label6" << QRect(32, 88, 0, 0);
        QTest::newRow("Edit3") << "Edit3" << QRect(208, 80, 169, 0);
        QTest::newRow("ComboBox3") << "ComboBox3" << QRect(208, 80, 169, 0);
        QTest::newRow("Label7") << "Label7" << QRect(32, 112, 0, 0);
        QTest::newRow("Edit4") << "Edit4" << QRect(208, 104, 169, 0);
        QTest::newRow("Label1") << "Label1" << QRect(32, 160, 0, 0);
        QTest::newRow("Edit1") << "Edit1" << QRect(208, 152, 169, 0);
        QTest::newRow("Label2") << "Label2" << QRect(32, 184, 0, 0);
        QTest::newRow("ComboBox1") << "ComboBox1" << QRect(208, 176, 169, 0);
        QTest::newRow("Label4") << "Label4" << QRect(32, 232, 0, 0);
        QTest::newRow("Panel1") << "Panel1" << QRect(32, 248, 521, 22);
        QTest::newRow("Button1") << "Button1" << QRect(32, 304, 129, 0);
        QTest::newRow("Button2") << "Button2" << QRect(480, 304, 75, 0);
    }
    void formControls() {
        QFETCH(QString, name);
        QFETCH(QRect, where);
        // Neither shown nor given a record: the positions must already be right after
        // construction.
        form = std::make_unique<TFormPripojeni>();
        const QWidget* c = form->findChild<QWidget*>(name);
        QVERIFY(c);
        QCOMPARE(c->pos(), where.topLeft());
        // Lists and buttons may grow where the font needs it, never shrink.
        if (where.width() > 0 && (qobject_cast<const QComboBox*>(c) || qobject_cast<const QPushButton*>(c))) {
            QVERIFY2(c->width() >= where.width(), qPrintable(QString::number(c->width())));
        } else if (where.width() > 0) {
            QCOMPARE(c->width(), where.width());
        }
        if (where.height() > 0) {
            QCOMPARE(c->height(), where.height());
        }
    }

    void formTextsAndLists() {
        form = std::make_unique<TFormPripojeni>();
        QCOMPARE(form->windowTitle(), QStringLiteral(" Připojení modulu"));
        QCOMPARE(form->size(), QSize(592, 366));
        QCOMPARE(w<QLabel>("Label5")->text(), QStringLiteral("Komunikační rozhraní"));
        QCOMPARE(w<QLabel>("Label1")->text(), QStringLiteral("Adresa připojeného modulu"));
        QCOMPARE(w<QLabel>("Label2")->text(), QStringLiteral("Komunikační rychlost"));
        QCOMPARE(w<QLabel>("Label4")->text(), QStringLiteral("Status připojení"));
        QCOMPARE(w<QPushButton>("Button1")->text(), QStringLiteral("Inicializace připojení"));
        QCOMPARE(w<QPushButton>("Button2")->text(), QStringLiteral("Cancel"));

        // The entries' positions carry meaning. The index in ComboBox2 is the interface kind from
        // 0 to 6, and the indexes in ComboBox1 and ComboBox3 go through the mappings tested in
        // valueMappings(). Reordering a list would change what is sent to the driver.
        const QList<QPair<const char*, QStringList>> lists{
            {"ComboBox2",
             {"Standardní COMx   (protokol Quilink-2)", "ISA karta DX-410   (protokol Quilink-2)",
              "PCI karta DX-1410   (protokol Quilink-2)", "USB konvertor UX-1410   (protokol Quilink-2)",
              "LAN konvertor NX-1410   (protokol Quilink-2)", "Standardní COMx   (protokol Modbus RTU)",
              "PCI karta DX-1440Q   (protokol Quilink-2)"}},
            {"ComboBox1",
             {"600 Bd", "1200 Bd", "2400 Bd", "4800 Bd", "9600 Bd", "19200 Bd", "38400 Bd", "57600 Bd",
              "115200 Bd"}},
            {"ComboBox3", {"sudá", "lichá", "žádná"}},
            {"ComboBox4", {"EUART1", "EUART2", "EUART3", "EUART4"}},
        };
        for (const auto& [name, items] : lists) {
            QComboBox* c = combo(name);
            // A list that cannot be edited holds either one of its entries or no selection, so
            // free text never reaches the index mappings.
            QVERIFY2(!c->isEditable(), name);
            QStringList shown;
            for (int i = 0; i < c->count(); ++i) {
                shown << c->itemText(i);
            }
            QCOMPARE(shown, items);
        }
    }

    void formShowRows_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("kindAfter");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("label3");
        QTest::addColumn<QString>("edit2");

        // An empty label3 means that the caption is not compared, and edit2 is compared just where
        // Edit2 is among the shown controls.
        const QStringList none;
        QTest::newRow("COM Quilink") << 0 << 0 << QStringList{"Label3", "Edit2"} << "Číslo portu COMx"
                                     << "7";
        QTest::newRow("ISA") << 1 << 1 << QStringList{"Label3", "Edit2"} << "Bázová adresa DX-410"
                             << "2A0h";
        QTest::newRow("PCI") << 2 << 2 << none << ""
                             << "";
        QTest::newRow("USB") << 3 << 3 << none << ""
                             << "";
        QTest::newRow("LAN") << 4 << 4 << QStringList{"Label3", "Edit2", "Label6", "Edit3", "Label7", "Edit4"}
                             << "IP adresa"
                             << "127.0.0.1";
        QTest::newRow("COM Modbus") << 5 << 5 << QStringList{"Label3", "Edit2", "Label6", "ComboBox3"}
                                    << "Číslo portu COMx"
                                    << "7";
        QTest::newRow("EUART") << 6 << 6 << QStringList{"Label3", "ComboBox4"} << "Řadič EUART"
                               << "";
        // Seven passes the mask but has no entry in the list of seven kinds (0 to 6), so the list
        // ends up with no selection and the rows stay hidden.
        QTest::newRow("7 selects nothing") << 7 << 7 << none << ""
                                           << "";
        // Just the low three bits of a stored kind count: 255 & 7 = 7, and in the next row 9 & 7 =
        // 1, which is the ISA card.
        QTest::newRow("255 masked to 7") << 255 << 7 << none << ""
                                         << "";
        QTest::newRow("9 masked to 1") << 9 << 1 << QStringList{"Label3", "Edit2"} << "Bázová adresa DX-410"
                                       << "2A0h";
    }
    void formShowRows() {
        QFETCH(int, stored);
        QFETCH(int, kindAfter);
        QFETCH(QStringList, shown);
        QFETCH(QString, label3);
        QFETCH(QString, edit2);

        data.InterfaceKind = static_cast<uint8_t>(stored);
        open();

        // The masked kind is written back to the record when the dialog is shown, before anything
        // is pressed.
        QCOMPARE(int(data.InterfaceKind), kindAfter);
        QCOMPARE(combo("ComboBox2")->currentIndex(), kindAfter == 7 ? -1 : kindAfter);
        QCOMPARE(visibleRowControls(), shown);
        if (!label3.isEmpty()) {
            QCOMPARE(w<QLabel>("Label3")->text(), label3);
        }
        if (shown.contains("Edit2")) {
            QCOMPARE(edit("Edit2")->text(), edit2);
        }
        if (kindAfter == 4) {
            QCOMPARE(w<QLabel>("Label6")->text(), QStringLiteral("UDP port"));
            QCOMPARE(w<QLabel>("Label7")->text(), QStringLiteral("UDP timeout"));
            QCOMPARE(edit("Edit3")->text(), QStringLiteral("5001"));
            QCOMPARE(edit("Edit4")->text(), QStringLiteral("1500"));
        }
        if (kindAfter == 5) {
            QCOMPARE(w<QLabel>("Label6")->text(), QStringLiteral("Parita"));
        }
        // From here on the values hold for any kind, hidden controls included: parity 1 and EUART
        // 2 are list indexes already, while 19200 Bd has to be translated to index 5.
        QCOMPARE(combo("ComboBox3")->currentIndex(), 1);
        QCOMPARE(combo("ComboBox4")->currentIndex(), 2);
        QCOMPARE(edit("Edit1")->text(), QStringLiteral("3"));
        QCOMPARE(combo("ComboBox1")->currentIndex(), 5);
        QCOMPARE(panel(), QStringLiteral("poslední stav"));
        // Showing the dialog must not touch the driver; that is left to the initialisation button.
        QVERIFY(testdrv::Calls().empty());
    }

    void formShowValues_data() {
        QTest::addColumn<uint>("baud");
        QTest::addColumn<int>("isa");
        QTest::addColumn<int>("speedIndex");
        QTest::addColumn<QString>("isaText");

        // 14400 is not among the nine listed rates, so the list falls back to index 4, which is
        // 9600 Bd. The base 672 is 0x2A0.
        QTest::newRow("unlisted rate, ISA 2A0h") << 14400u << 672 << 4 << "2A0h";
        QTest::newRow("115200, four hex digits") << 115200u << 4660 << 8 << "1234h";
        QTest::newRow("600, default base") << 600u << 768 << 0 << "300h";
        // The base is padded to at least three hex digits, so 5 becomes 005h, while 4660 above
        // needs four and is shown in full as 1234h.
        QTest::newRow("zero rate, small base") << 0u << 5 << 4 << "005h";
    }
    void formShowValues() {
        QFETCH(uint, baud);
        QFETCH(int, isa);
        QFETCH(int, speedIndex);
        QFETCH(QString, isaText);

        data.InterfaceKind = 1;
        data.BaudRate = baud;
        data.IsaBaseAddress = static_cast<uint16_t>(isa);
        open();
        QCOMPARE(combo("ComboBox1")->currentIndex(), speedIndex);
        QCOMPARE(edit("Edit2")->text(), isaText);
        // The fallback to 9600 Bd affects the display alone; opening the dialog must leave the
        // unlisted rate in the record.
        QCOMPARE(data.BaudRate, baud);
    }

    void switchingKindsRefillsFromData() {
        data.InterfaceKind = 0;
        open();
        // Typed but never initialised, so it exists in the edit alone and is lost on the next
        // change of kind.
        edit("Edit2")->setText("12");
        chooseKind(4);
        QCOMPARE(visibleRowControls(),
                 (QStringList{"Label3", "Edit2", "Label6", "Edit3", "Label7", "Edit4"}));
        QCOMPARE(edit("Edit2")->text(), QStringLiteral("127.0.0.1"));
        edit("Edit2")->setText("127.0.0.2");
        edit("Edit3")->setText("9");
        chooseKind(0);
        // Back on the COM port the edit shows 7 from the record, neither the 12 typed earlier nor
        // the IP text that shared the same field.
        QCOMPARE(edit("Edit2")->text(), QStringLiteral("7"));
        QCOMPARE(visibleRowControls(), (QStringList{"Label3", "Edit2"}));

        chooseKind(5);
        QCOMPARE(visibleRowControls(), (QStringList{"Label3", "Edit2", "Label6", "ComboBox3"}));

        // The list is hidden for Modbus, but its index can still be changed. Choosing the EUART
        // kind has to bring back index 2 from the record.
        combo("ComboBox4")->setCurrentIndex(0);
        chooseKind(6);
        QCOMPARE(combo("ComboBox4")->currentIndex(), 2);
        QCOMPARE(w<QLabel>("Label3")->text(), QStringLiteral("Řadič EUART"));

        // Only the loss of a selection speaks in the status panel.
        QCOMPARE(panel(), QStringLiteral("poslední stav"));
        // With no selection the first row returns to the edit in place of the EUART list, while
        // the caption keeps its last wording.
        chooseKind(-1);
        QCOMPARE(panel(), QStringLiteral("Neznámý typ rozhraní"));
        QCOMPARE(visibleRowControls(), (QStringList{"Label3", "Edit2"}));
        QCOMPARE(w<QLabel>("Label3")->text(), QStringLiteral("Řadič EUART"));

        // None of the switching may reach the record: the kind and the row values are stored by
        // the initialisation, not by a change of selection.
        QCOMPARE(data.InterfaceKind, uint8_t(0));
        QCOMPARE(data.IpAddress, std::string("127.0.0.1"));
        QCOMPARE(data.ComPort, uint8_t(7));
        QCOMPARE(data.EuartIndex, 2);
    }

    void valueMappings_data() {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<qint64>("arg");
        QTest::addColumn<qint64>("result");

        const qint64 bauds[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
        // Each rate is entered in both directions, so the two functions are held to be inverses
        // over the nine entries, for example 5 to 19200 and 19200 to 5.
        for (int i = 0; i < 9; ++i) {
            QTest::addRow("SpeedIndexToBaud %d", i) << "SpeedIndexToBaud" << qint64(i) << bauds[i];
            QTest::addRow("BaudToSpeedIndex %lld", bauds[i]) << "BaudToSpeedIndex" << bauds[i] << qint64(i);
        }
        // An index on either side of the list gives 9600, in line with the opposite direction,
        // where an unknown rate gives index 4.
        QTest::newRow("SpeedIndexToBaud -1") << "SpeedIndexToBaud" << qint64(-1) << qint64(9600);
        QTest::newRow("SpeedIndexToBaud 9") << "SpeedIndexToBaud" << qint64(9) << qint64(9600);
        QTest::newRow("BaudToSpeedIndex 14400") << "BaudToSpeedIndex" << qint64(14400) << qint64(4);
        QTest::newRow("BaudToSpeedIndex 0") << "BaudToSpeedIndex" << qint64(0) << qint64(4);
        // The two slowest rates, 600 and 1200 Bd, get 1000; the other indexes get 500, including
        // those outside the list.
        QTest::newRow("SpeedIndexToTimeout 0") << "SpeedIndexToTimeout" << qint64(0) << qint64(1000);
        QTest::newRow("SpeedIndexToTimeout 1") << "SpeedIndexToTimeout" << qint64(1) << qint64(1000);
        QTest::newRow("SpeedIndexToTimeout 2") << "SpeedIndexToTimeout" << qint64(2) << qint64(500);
        QTest::newRow("SpeedIndexToTimeout 8") << "SpeedIndexToTimeout" << qint64(8) << qint64(500);
        QTest::newRow("SpeedIndexToTimeout -1") << "SpeedIndexToTimeout" << qint64(-1) << qint64(500);
        QTest::newRow("SpeedIndexToTimeout 9") << "SpeedIndexToTimeout" << qint64(9) << qint64(500);
        // The code is not the list index: even, odd and none at 0, 1 and 2 become 1, 2 and 0. An
        // index outside the list counts as even.
        QTest::newRow("ParityIndexToCode even") << "ParityIndexToCode" << qint64(0) << qint64(1);
        QTest::newRow("ParityIndexToCode odd") << "ParityIndexToCode" << qint64(1) << qint64(2);
        QTest::newRow("ParityIndexToCode none") << "ParityIndexToCode" << qint64(2) << qint64(0);
        QTest::newRow("ParityIndexToCode 3") << "ParityIndexToCode" << qint64(3) << qint64(1);
        QTest::newRow("ParityIndexToCode -1") << "ParityIndexToCode" << qint64(-1) << qint64(1);
    }
    void valueMappings() {
        QFETCH(QString, mapping);
        QFETCH(qint64, arg);
        QFETCH(qint64, result);
        // No expected result has this value, so a misspelt mapping name, which matches no branch,
        // fails the comparison instead of passing by chance.
        qint64 got = -12345;
        if (mapping == "SpeedIndexToBaud") {
            got = SpeedIndexToBaud(static_cast<int32_t>(arg));
        } else if (mapping == "BaudToSpeedIndex") {
            got = BaudToSpeedIndex(static_cast<uint32_t>(arg));
        } else if (mapping == "SpeedIndexToTimeout") {
            got = SpeedIndexToTimeout(static_cast<int32_t>(arg));
        } else if (mapping == "ParityIndexToCode") {
            got = ParityIndexToCode(static_cast<int32_t>(arg));
        }
        QCOMPARE(got, result);
    }

    void successfulInitialisation_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("speedIndex");
        QTest::addColumn<int>("parityIndex");
        QTest::addColumn<QList<int>>("setConfig"); // arguments after the handle
        QTest::addColumn<QList<int>>("initArgs");  // value form: {value}
        QTest::addColumn<QList<int>>("block");     // block form: cells 1..15 (cell 0 checked apart)

        const QList<int> none;
        // The expected block leaves out cell 0, so entry n of these lists is cell n + 1 of what
        // the driver receives.
        const QList<int> zeros(15, 0);
        QList<int> euart = zeros;
        // Entry 2 is cell 3, which carries the record's EUART index. The same cell holds the IP
        // version 4 for the LAN kind below.
        euart[2] = 2;
        QList<int> lan = zeros;
        lan[0] = 5001;
        lan[1] = 1500;
        lan[2] = 4;

        QTest::newRow("COM Quilink 600 Bd")
            << 0 << 0 << 0 << QList<int>{600, 1000, 2} << QList<int>{7} << none;
        // 1200 Bd is index 1, hence the timeout of 1000. The odd parity chosen in this row must
        // not show up, since a fourth configuration argument exists for Modbus alone.
        QTest::newRow("ISA 1200 Bd") << 1 << 1 << 1 << QList<int>{1200, 1000, 2} << QList<int>{672} << none;
        QTest::newRow("PCI 2400 Bd") << 2 << 2 << 2 << QList<int>{2400, 500, 2} << none << none;
        QTest::newRow("USB 115200 Bd") << 3 << 8 << 0 << QList<int>{115200, 500, 2} << none << none;
        QTest::newRow("LAN 9600 Bd") << 4 << 4 << 0 << QList<int>{9600, 500, 2} << none << lan;
        QTest::newRow("Modbus even") << 5 << 5 << 0 << QList<int>{19200, 500, 2, 1} << QList<int>{7} << none;
        // Parity index 1 is odd and reaches the driver as code 2; the rows before and after give 1
        // for even and 0 for none.
        QTest::newRow("Modbus odd") << 5 << 1 << 1 << QList<int>{1200, 1000, 2, 2} << QList<int>{7} << none;
        QTest::newRow("Modbus none") << 5 << 7 << 2 << QList<int>{57600, 500, 2, 0} << QList<int>{7} << none;
        QTest::newRow("EUART") << 6 << 6 << 0 << QList<int>{38400, 500, 2} << none << euart;
    }
    void successfulInitialisation() {
        QFETCH(int, kind);
        QFETCH(int, speedIndex);
        QFETCH(int, parityIndex);
        QFETCH(QList<int>, setConfig);
        QFETCH(QList<int>, initArgs);
        QFETCH(QList<int>, block);

        testdrv::SetInitHandle(0x1234);
        QueueIdentification(kind);
        prepare(kind);
        // 17 differs from the 3 in the record, so both the stored address and the one in the
        // requests must come from the edit.
        edit("Edit1")->setText("17");
        combo("ComboBox1")->setCurrentIndex(speedIndex);
        combo("ComboBox3")->setCurrentIndex(parityIndex);
        // Attached after the dialog is open and before the click. The progress text has been
        // replaced by the time click() returns, so reading the panel afterwards could not prove
        // that it was ever painted.
        PaintLog paints(w<QLabel>("Panel1"));
        initialise();

        const QString name = QStringLiteral("QX-7146C v.1.05");
        QCOMPARE(panel(), kSuccessPrefix + name);
        // Both texts were on screen before the handler returned to the event loop.
        QVERIFY2(paints.texts.contains(QStringLiteral("Probíhá inicializace připojení")),
                 qPrintable(paints.texts.join('|')));
        QVERIFY2(paints.texts.contains(kSuccessPrefix + name), qPrintable(paints.texts.join('|')));

        QVERIFY(data.Connected);
        QCOMPARE(data.DriverHandle, 0x1234u);
        QCOMPARE(data.ModuleName, name.toStdString());
        QCOMPARE(data.ConnectionStatus, std::string("V pořádku"));
        QCOMPARE(int(data.InterfaceKind), kind);
        QCOMPARE(data.ModuleAddress, uint8_t(17));
        QCOMPARE(data.BaudRate, SpeedIndexToBaud(speedIndex));
        // The record keeps the list index, while the driver gets the translated code: for odd
        // parity 1 is stored and 2 is sent.
        QCOMPARE(int(data.Parity), parityIndex);

        const auto inits = testdrv::Calls(Entry::Init);
        QCOMPARE(inits.size(), size_t(1));
        QCOMPARE(inits[0].kind, kind);
        QCOMPARE(ToList(inits[0].args), initArgs);
        // A kind uses either plain values or a block for opening, never both. The PCI and USB rows
        // use neither.
        QCOMPARE(inits[0].hasBlock, !block.isEmpty());
        if (!block.isEmpty()) {
            QCOMPARE(QList<int>(inits[0].block.begin() + 1, inits[0].block.end()), block);
            // Of the two kinds that pass a block, LAN alone brings an IP text. For the EUART the
            // text is null and cell 0 must be 0.
            QCOMPARE(inits[0].ipTextNull, kind != 4);
            if (kind != 4) {
                QCOMPARE(inits[0].block[0], 0);
            }
        }

        const auto configs = testdrv::Calls(Entry::SetConfig);
        QCOMPARE(configs.size(), size_t(1));
        QCOMPARE(configs[0].handle, 0x1234);
        QCOMPARE(ToList(configs[0].args), setConfig);

        const auto sends = testdrv::Calls(Entry::Send);
        // One request per part of the identification, in the order in which the replies were
        // queued.
        QCOMPARE(sends.size(), size_t(3));
        for (int part = 0; part < 3; ++part) {
            // The Modbus request carries the same eight cells behind four leading ones. The
            // address therefore appears twice, at positions 0 and 4, and the part number moves
            // from position 2 to 6.
            const QList<int> expected = kind == 5 ? QList<int>{17, 69, 0, 8, 17, 200, part, 0, 0, 0, 0, 0}
                                                  : QList<int>{17, 200, part, 0, 0, 0, 0, 0};
            QCOMPARE(ToList(sends[part].request), expected);
            QCOMPARE(sends[part].handle, 0x1234);
        }
        QVERIFY(testdrv::Calls(Entry::Done).empty());
        // The values reached the record only now; the dialog keeps showing what was chosen.
        QVERIFY(form->isVisible());
    }

    void lanBlockCarriesTheIpText_data() {
        QTest::addColumn<QString>("ip");
        QTest::newRow("loopback") << "127.0.0.1";
        // The blanks and the odd characters must arrive as typed: an empty IP text is refused, but
        // the content is not examined.
        QTest::newRow("not checked, not trimmed") << " ::1 x ";
        QTest::newRow("non-ASCII as UTF-8") << "adresa-č";
    }
    void lanBlockCarriesTheIpText() {
        QFETCH(QString, ip);
        QueueIdentification(4);
        // The port and the timeout are the ends of the accepted range, 0 and 65535, and must pass
        // unchanged.
        prepare(4, ip, "0", "65535");
        initialise();
        QVERIFY(data.Connected);

        const auto inits = testdrv::Calls(Entry::Init);
        QCOMPARE(inits.size(), size_t(1));
        QVERIFY(inits[0].hasBlock);
        QVERIFY(!inits[0].ipTextNull);
        QCOMPARE(QString::fromStdString(inits[0].ipText), ip);
        QCOMPARE(data.IpAddress, ip.toStdString());
        // A cell has 32 bits, so it can hold the address of the text just where pointers are that
        // small; elsewhere it is 0. The address is taken after the initialisation because the
        // record's string was assigned during it.
        const int32_t cell0 = sizeof(void*) <= 4
                                  ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(data.IpAddress.c_str()))
                                  : 0;
        QCOMPARE(inits[0].block[0], cell0);
        QCOMPARE(inits[0].block[1], 0);
        QCOMPARE(inits[0].block[2], 65535);
        QCOMPARE(inits[0].block[3], 4);
        QCOMPARE(data.IpVersion, 4);
    }

    void typedFieldConversions_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shownAfter");
        QTest::addColumn<int>("toDriver"); // what the driver received for the field
        QTest::addColumn<int>("stored");   // the record's field afterwards

        // The address is kept in one byte: 300 - 256 = 44. The wrapped number also goes back into
        // the edit, so the user sees what was really used.
        QTest::newRow("address 300 wraps") << 2 << "Edit1"
                                           << "300"
                                           << "44" << 44 << 44;
        QTest::newRow("address abc") << 2 << "Edit1"
                                     << "abc"
                                     << "0" << 0 << 0;
        QTest::newRow("address hex") << 2 << "Edit1"
                                     << "0x10"
                                     << "16" << 16 << 16;
        // Text that is not a number gives port 1, whereas a typed 0 in the next row stays 0. For
        // the module address above, the same text gives 0.
        QTest::newRow("COM abc") << 0 << "Edit2"
                                 << "abc"
                                 << "1" << 1 << 1;
        QTest::newRow("COM 0") << 0 << "Edit2"
                               << "0"
                               << "0" << 0 << 0;
        // The driver gets the 16-bit value 300, but the record's port is one byte and keeps 300 -
        // 256 = 44.
        QTest::newRow("COM 300 keeps 16 bits") << 0 << "Edit2"
                                               << "300"
                                               << "300" << 300 << 44;
        QTest::newRow("COM 65537 wraps") << 5 << "Edit2"
                                         << "65537"
                                         << "1" << 1 << 1;
        // Taken as 16 bits, -1 is 65535; the byte in the record keeps the low half of that, 255.
        QTest::newRow("COM -1") << 5 << "Edit2"
                                << "-1"
                                << "65535" << 65535 << 255;
        QTest::newRow("ISA 2a0h") << 1 << "Edit2"
                                  << "2a0h"
                                  << "2A0h" << 672 << 672;
        // The first three characters are read as hex and the fourth is not checked, so FFF gives
        // 4095 and the edit is rewritten with the usual h.
        QTest::newRow("ISA fffx") << 1 << "Edit2"
                                  << "fffx"
                                  << "FFFh" << 4095 << 4095;
        QTest::newRow("ISA three characters") << 1 << "Edit2"
                                              << "300"
                                              << "300h" << 768 << 768;
        // The length must be four characters. Five valid digits are not shortened but replaced by
        // 300h, which is 768.
        QTest::newRow("ISA five characters") << 1 << "Edit2"
                                             << "12345"
                                             << "300h" << 768 << 768;
        QTest::newRow("ISA not hex") << 1 << "Edit2"
                                     << "xyzh"
                                     << "300h" << 768 << 768;
        // Four characters, but the first of them is a blank. The text is not trimmed, so it is not
        // read as 2A and the default applies.
        QTest::newRow("ISA blank inside") << 1 << "Edit2"
                                          << " 2ah"
                                          << "300h" << 768 << 768;
        QTest::newRow("ISA empty") << 1 << "Edit2"
                                   << ""
                                   << "300h" << 768 << 768;
        QTest::newRow("UDP port 0") << 4 << "Edit3"
                                    << "0"
                                    << "0" << 0 << 0;
        QTest::newRow("UDP port 65535") << 4 << "Edit3"
                                        << "65535"
                                        << "65535" << 65535 << 65535;
        // A timeout below 1000 is raised for the driver and for the record, yet the edit keeps the
        // 500 that was typed, unlike the wrapped numbers above.
        QTest::newRow("timeout 500 raised") << 4 << "Edit4"
                                            << "500"
                                            << "500" << 1000 << 1000;
        QTest::newRow("timeout 0 raised") << 4 << "Edit4"
                                          << "0"
                                          << "0" << 1000 << 1000;
        QTest::newRow("timeout 1000") << 4 << "Edit4"
                                      << "1000"
                                      << "1000" << 1000 << 1000;
        QTest::newRow("timeout 65535") << 4 << "Edit4"
                                       << "65535"
                                       << "65535" << 65535 << 65535;
    }
    void typedFieldConversions() {
        QFETCH(int, kind);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, shownAfter);
        QFETCH(int, toDriver);
        QFETCH(int, stored);

        QueueIdentification(kind);
        prepare(kind);
        QLineEdit* e = edit(qPrintable(field));
        e->setText(typed);
        initialise();
        // Each of these inputs is corrected or accepted, not refused, so the connection must
        // succeed. On failure the panel text tells where it stopped.
        QVERIFY2(data.Connected, qPrintable(panel()));
        QCOMPARE(e->text(), shownAfter);

        const auto inits = testdrv::Calls(Entry::Init);
        QCOMPARE(inits.size(), size_t(1));
        int received = -1;
        int record = -1;
        if (field == "Edit1") {
            // The address is no part of opening the driver. Its first use is cell 0 of the first
            // identification request, which holds for the Quilink layout of kind 2 used in these
            // rows.
            received = testdrv::Calls(Entry::Send).at(0).request.at(0);
            record = data.ModuleAddress;
        } else if (field == "Edit2") {
            // COM and ISA kinds open with a single value. The LAN fields below travel in the
            // block, the port in cell 1 and the timeout in cell 2.
            received = inits[0].args.at(0);
            record = kind == 1 ? data.IsaBaseAddress : data.ComPort;
        } else if (field == "Edit3") {
            received = inits[0].block[1];
            record = static_cast<int>(data.UdpPort);
        } else {
            received = inits[0].block[2];
            record = static_cast<int>(data.UdpTimeout);
        }
        QCOMPARE(received, toDriver);
        QCOMPARE(record, stored);
    }

    void failures_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("scenario");
        // A scenario of the form name=value types the value into one LAN field; sendN lets
        // identification part N fail; the other words select a library fault.
        QTest::addColumn<QString>("message");
        // Tells how far the initialisation gets: 6 ends before any library call, 7 at opening, 9
        // at the configuration and 10 at the identification. The expected call counts are derived
        // from it.
        QTest::addColumn<int>("stopStep");

        QTest::newRow("no kind") << -1 << ""
                                 << "Neznámý typ rozhraní" << 6;
        QTest::newRow("empty IP") << 4 << "ip="
                                  << "Neplatná IP adresa" << 6;
        QTest::newRow("UDP port abc") << 4 << "port=abc"
                                      << "Neplatný UDP port" << 6;
        QTest::newRow("UDP port 65536") << 4 << "port=65536"
                                        << "Neplatný UDP port" << 6;
        QTest::newRow("UDP port -1") << 4 << "port=-1"
                                     << "Neplatný UDP port" << 6;
        QTest::newRow("timeout 65536") << 4 << "timeout=65536"
                                       << "Neplatný UDP timeout" << 6;
        QTest::newRow("timeout -5") << 4 << "timeout=-5"
                                    << "Neplatný UDP timeout" << 6;
        QTest::newRow("timeout empty") << 4 << "timeout="
                                       << "Neplatný UDP timeout" << 6;
        // Code 7 has a text scripted in failures(), so the message shows that text. The refused
        // configuration returns 8, which has none, and is reported as library name and number.
        QTest::newRow("init refused") << 0 << "init" << kInitFailPrefix + "port nenalezen" << 7;
        QTest::newRow("library not loadable COM")
            << 0 << "nolib" << kInitFailPrefix + "chyba inicializace knihovny KSER410.DLL" << 7;
        QTest::newRow("library not loadable LAN")
            << 4 << "nolib" << kInitFailPrefix + "chyba inicializace knihovny KNX1410.DLL" << 7;
        QTest::newRow("configuration refused") << 5 << "config" << kInitFailPrefix + "KMSER410 chyba 8" << 9;
        QTest::newRow("no identification, first") << 0 << "send0"
                                                  << "modul neodpovídá" << 10;
        QTest::newRow("no identification, last") << 3 << "send2"
                                                 << "modul neodpovídá" << 10;
        QTest::newRow("Modbus no identification") << 5 << "send1"
                                                  << "modul neodpovídá" << 10;
    }
    void failures() {
        QFETCH(int, kind);
        QFETCH(QString, scenario);
        QFETCH(QString, message);
        QFETCH(int, stopStep);

        // Declared at the top so that the folder exists for the whole test; cleanup() then points
        // the binding back to the test libraries.
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        testdrv::SetInitHandle(0x1234);
        // Different from the opening handle, so the record proves that it took over the value
        // which closing returned and not a fixed 0.
        testdrv::SetDoneHandle(0x0777);
        // The driver's texts are in code page 1250, so the expected Czech message also proves that
        // the dialog converts them.
        testdrv::SetErrorText(3, platform::Utf8ToCp1250("modul neodpovídá"));
        testdrv::SetErrorText(7, "port nenalezen");
        // "send2" gives 2. For the other scenarios -1 matches no part, so three good replies are
        // queued.
        const int failPart = scenario.startsWith("send") ? scenario.mid(4).toInt() : -1;
        if (scenario == "init") {
            testdrv::SetResult(Entry::Init, 7);
        } else if (scenario == "config") {
            testdrv::SetResult(Entry::SetConfig, 8);
        } else if (scenario == "nolib") {
            DriverSetLibraryFolder(empty.path().toStdString());
        }
        for (int part = 0; part < 3; ++part) {
            const std::vector<int32_t> cells{'A', 'B', 'C', 'D'};
            testdrv::QueueSendReply(part == failPart ? testdrv::FailedReply(0, 3)
                                    : kind == 5      ? testdrv::ModbusReply(0, cells)
                                                     : testdrv::QuilinkReply(0, cells));
        }

        // A missing selection is reached by opening with kind 0 and deselecting afterwards. The
        // three texts are typed for each kind, even where the fields are hidden; the COM rows then
        // hold an IP text as port number, which does not stop the initialisation.
        prepare(kind < 0 ? 0 : kind, "127.0.0.2", "6001", "3000");
        if (kind < 0) {
            chooseKind(-1);
        }
        // Replaces one of the valid texts just typed, leaving the other two fields good, so the
        // message can be traced to a single cause. "ip=" leaves an empty value.
        if (scenario.contains('=')) {
            const QString value = scenario.section('=', 1);
            edit(scenario.startsWith("ip")     ? "Edit2"
                 : scenario.startsWith("port") ? "Edit3"
                                               : "Edit4")
                ->setText(value);
        }
        // Address 9 and 115200 Bd differ from the record, so the comparisons below would notice
        // values stored before the connection succeeded.
        edit("Edit1")->setText("9");
        combo("ComboBox1")->setCurrentIndex(8);
        initialise();

        QCOMPARE(panel(), message);
        QVERIFY(!data.Connected);
        // The chosen kind is stored even when the attempt fails; no selection is kept as the byte
        // value of -1, which is 255.
        QCOMPARE(int(data.InterfaceKind), kind < 0 ? 255 : kind);
        // The last successful connection still describes the module.
        const TData before = SampleData();
        QCOMPARE(data.ModuleAddress, before.ModuleAddress);
        QCOMPARE(data.BaudRate, before.BaudRate);
        QCOMPARE(data.Parity, before.Parity);
        QCOMPARE(data.ModuleName, before.ModuleName);
        QCOMPARE(data.ConnectionStatus, before.ConnectionStatus);

        // Without a loadable library the attempt also ends at step 7, but no test library is there
        // to log the call.
        const bool libraryCalled = stopStep >= 7 && scenario != "nolib";
        QCOMPARE(testdrv::Calls(Entry::Init).size(), size_t(libraryCalled ? 1 : 0));
        QCOMPARE(testdrv::Calls(Entry::SetConfig).size(), size_t(stopStep >= 9 ? 1 : 0));
        // The identification stops at the first part that fails: failing part 0 leaves one
        // request, failing part 2 leaves three.
        QCOMPARE(testdrv::Calls(Entry::Send).size(), size_t(stopStep == 10 ? failPart + 1 : 0));
        const auto dones = testdrv::Calls(Entry::Done);
        // Closing is due just when opening had succeeded, that is when the configuration or the
        // identification failed. A refused opening leaves nothing to close.
        QCOMPARE(dones.size(), size_t(stopStep >= 9 ? 1 : 0));
        if (!dones.empty()) {
            QCOMPARE(dones[0].handle, 0x1234);
        }
        // A handle changes only through a closing DriverDone.
        QCOMPARE(data.DriverHandle, stopStep >= 9 ? 0x0777u : 0u);

        // The fields are checked and stored one after another: IP, port, timeout. With "port=abc"
        // the new IP is already in the record, while port and timeout keep 5001 and 1500.
        if (kind == 4 && stopStep == 6) {
            const bool ipStored = scenario != "ip=";
            const bool portStored = scenario.startsWith("timeout");
            QCOMPARE(data.IpAddress, std::string(ipStored ? "127.0.0.2" : "127.0.0.1"));
            QCOMPARE(data.UdpPort, portStored ? 6001u : 5001u);
            QCOMPARE(data.UdpTimeout, 1500u);
        }
        // Once opening is attempted, the three fields have been accepted, so the typed timeout
        // stays in the record although the connection failed.
        if (kind == 4 && stopStep == 7) {
            QCOMPARE(data.UdpTimeout, 3000u);
        }
    }

    void secondInitialisationClosesTheFirstWithItsKind() {
        testdrv::SetInitHandle(0x1111);
        QueueIdentification(5);
        prepare(5);
        initialise();
        QVERIFY(data.Connected);
        QCOMPARE(data.DriverHandle, 0x1111u);

        // Drops the calls of the first round, so that calls[0] below is the very first thing the
        // second press does.
        testdrv::ClearCalls();
        testdrv::SetInitHandle(0x2222);
        QueueIdentification(0);
        // The list already says kind 0 when the button is pressed, yet the open connection belongs
        // to kind 5. Closing has to go by the record before the new kind is stored there.
        chooseKind(0);
        initialise();

        const auto calls = testdrv::Calls();
        QVERIFY(!calls.empty());
        // The old connection is closed before the new one is opened, and through the Modbus
        // library that opened it.
        QCOMPARE(calls[0].entry, Entry::Done);
        QCOMPARE(calls[0].prefix, std::string("KMSER410"));
        QCOMPARE(calls[0].handle, 0x1111);
        const auto inits = testdrv::Calls(Entry::Init);
        QCOMPARE(inits.size(), size_t(1));
        QCOMPARE(inits[0].prefix, std::string("KSER410"));
        // The working handle starts from what closing left behind.
        QCOMPARE(inits[0].handle, 0);
        QVERIFY(data.Connected);
        QCOMPARE(data.DriverHandle, 0x2222u);
        QCOMPARE(data.InterfaceKind, uint8_t(0));
    }

    void failedSecondInitialisationLeavesNothingOpen() {
        testdrv::SetInitHandle(0x1111);
        // Closing returns 0 here, so the handle check at the end shows that the record no longer
        // refers to the first connection.
        testdrv::SetDoneHandle(0);
        QueueIdentification(0);
        prepare(0);
        initialise();
        QVERIFY(data.Connected);

        testdrv::ClearCalls();
        chooseKind(4);
        // An empty IP is refused before any opening, which shows that the first connection is
        // closed ahead of the checks on the new input. The user is left without a connection, not
        // with the old one.
        edit("Edit2")->clear();
        initialise();
        QCOMPARE(panel(), QStringLiteral("Neplatná IP adresa"));
        QCOMPARE(testdrv::Calls(Entry::Done).size(), size_t(1));
        QCOMPARE(testdrv::Calls(Entry::Done)[0].prefix, std::string("KSER410"));
        QVERIFY(!data.Connected);
        QCOMPARE(data.DriverHandle, 0u);
        // The name of the last module found survives the close, so it says nothing about whether a
        // connection is open; Connected does.
        QCOMPARE(data.ModuleName, std::string("QX-7146C v.1.05"));
    }

    void cancelKeepsTheConnection() {
        QueueIdentification(0);
        prepare(0);
        initialise();
        QVERIFY(data.Connected);
        w<QPushButton>("Button2")->click();
        QVERIFY(!form->isVisible());
        QCOMPARE(form->result(), int(QDialog::Rejected));
        // The connection belongs to the record and outlives the dialog. Closing the window does
        // not end it, and cleanup() does so here.
        QVERIFY(data.Connected);
        QVERIFY(testdrv::Calls(Entry::Done).empty());
    }

    void withoutDataNothingHappens() {
        // Built by hand because open() would attach the record. With a null record both the
        // filling on show and the button must do nothing, without even a message in the panel.
        form = std::make_unique<TFormPripojeni>();
        form->show();
        w<QPushButton>("Button1")->click();
        QCOMPARE(edit("Edit1")->text(), QString());
        QCOMPARE(panel(), QString());
        QVERIFY(testdrv::Calls().empty());
    }
};

QTEST_MAIN(TestPripojeni)
#include "tst_pripojeni.moc"
