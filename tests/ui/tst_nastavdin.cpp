// The digital-input settings dialog through the real driver binding, with a module of registers
// behind the scriptable test libraries.
#include "SettingsTestSupport.h"
#include "app/Hlavni.h"
#include "settings/NastavDIN.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace settingstest;

namespace {

// The module negates DIN0 and DIN31.
const std::map<int, int> kModule{{33, 1}, {36, 0}, {39, 0}, {42, 128}};
// Byte n of the negation mask lives in register 33 + 3 * n, so DIN0 to DIN7 are in 33 and DIN24 to
// DIN31 in 42. Requests() must match this order exactly.
const QStringList kReads{"read 33", "read 36", "read 39", "read 42"};
const QStringList kReadTexts{R0, R25, R50, R75, R100, RDone};
const QStringList kWriteTexts{W0, W25, W50, W75, W100, WDone};

TModuleConfig RecordImage() {
    return NegationRecordImage();
}

} // namespace

// Each test opens the form on the fixture's record, drives the buttons, then compares the requests
// sent, the status texts, the boxes and the record. The form works on its own Config, and
// data.ModuleConfig changes only through Ok.
class TestNastavDIN : public QObject, DialogFixture<TFormNastavDIN> {
    Q_OBJECT

    QCheckBox* box(int din) {
        // Box names count from 1 and inputs from 0, so DIN0 is CheckBox1 and DIN31 is CheckBox32.
        // A missing box aborts the run, which lets callers use the pointer unchecked.
        auto* b = form->findChild<QCheckBox*>(QStringLiteral("CheckBox%1").arg(din + 1));
        if (!b)
            qFatal("CheckBox%d missing", din + 1);
        return b;
    }
    QPushButton* button(const char* name) { return form->findChild<QPushButton*>(QString::fromLatin1(name)); }
    QLabel* panel() { return form->findChild<QLabel*>("StatusPanel1"); }
    // The ticked boxes as a 32-bit mask, DIN0 in bit 0.
    quint32 ticked() {
        // The cast to quint32 comes before the shift so that DIN31 lands in bit 31 without
        // shifting into the sign of an int.
        quint32 mask = 0;
        for (int n = 0; n < 32; ++n)
            mask |= quint32(box(n)->isChecked()) << n;
        return mask;
    }
    // Sets all 32 boxes, clearing those whose bit is 0, so the result does not depend on what the
    // form showed before.
    void tick(quint32 mask) {
        for (int n = 0; n < 32; ++n)
            box(n)->setChecked((mask >> n) & 1);
    }

  private slots:
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }

    // Qt Test runs init() and cleanup() around every data row as well as every plain test, so each
    // row starts from a new record image.
    void init() { Begin(RecordImage()); }
    void cleanup() { End(); }

    void formLayout() {
        form = std::make_unique<TFormNastavDIN>();
        QCOMPARE(form->windowTitle(), QStringLiteral("Nastavení digitálních vstupů"));
        QCOMPARE(form->size(), QSize(345, 252));
        auto* group = form->findChild<QGroupBox*>("GroupBox1");
        QVERIFY(group);
        QCOMPARE(group->title(), QStringLiteral(" Negace DIN "));
        QCOMPARE(group->geometry(), QRect(16, 16, 313, 161));
        // Inputs run down the columns, eight to each. DIN13 has c = 1 and k = 5, so it must stand
        // at (88, 96) inside the group box.
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < 8; ++k) {
                QCheckBox* b = box(8 * c + k);
                QCOMPARE(b->parentWidget(), group);
                QCOMPARE(b->text(), QStringLiteral("DIN%1").arg(8 * c + k));
                QCOMPARE(b->pos(), QPoint(8 + 80 * c, 16 + 16 * k));
                QCOMPARE(b->height(), 17);
                // The width may grow with the font, but it must never cut off the caption.
                QVERIFY(b->width() >= 57 && b->width() >= b->sizeHint().width());
            }
        }
        const QList<std::tuple<const char*, int, const char*>> buttons{{"Button1", 16, "Zapsat"},
                                                                       {"Button2", 96, "Přečíst"},
                                                                       {"Button3", 176, "Ok"},
                                                                       {"Button4", 256, "Cancel"}};
        for (const auto& [name, x, text] : buttons) {
            QPushButton* b = button(name);
            QVERIFY2(b, name);
            QCOMPARE(b->pos(), QPoint(x, 192));
            QCOMPARE(b->text(), QString::fromUtf8(text));
            QVERIFY(b->width() >= 75);
        }
        auto* bar = form->findChild<QStatusBar*>("StatusBar1");
        // QRect::bottom() is top + height - 1, so 251 is the last pixel row of the 252 pixel high
        // form.
        QCOMPARE(bar->geometry().bottom(), 251);
        QCOMPARE(bar->findChildren<QLabel*>().size(), 1);
        QVERIFY(panel()->width() >= 50);
    }

    void formShowTicksTheRecordsMask_data() {
        QTest::addColumn<bool>("defaults");
        QTest::addColumn<quint32>("mask");
        QTest::newRow("defaults: all negated") << true << 0xFFFFFFFFu;
        QTest::newRow("record image") << false << 0x3CF00FA5u;
    }
    void formShowTicksTheRecordsMask() {
        QFETCH(bool, defaults);
        QFETCH(quint32, mask);
        // The record has to be replaced before open(), because the boxes are filled from it when
        // the form is shown.
        if (defaults)
            data.ModuleConfig = DefaultModuleConfig();
        open();
        QCOMPARE(ticked(), mask);
        QCOMPARE(panel()->text(), QStringLiteral(" "));
        QVERIFY(testdrv::Calls().empty());
    }

    void writeVerifiesEachRegister() {
        QVERIFY(Connect(data, 0));
        FakeModule module;
        open();
        // The mask goes out lowest byte first: 0x78 = 120 to register 33, 0x56 = 86 to 36, 0x34 =
        // 52 to 39 and 0x12 = 18 to 42. Each register is read back before the next one is written.
        tick(0x12345678u);
        PaintLog paints(panel());

        button("Button1")->click();

        QCOMPARE(paints.texts, QStringList{" "} + kWriteTexts);
        QCOMPARE(Requests(), (QStringList{"write 33 120", "read 33", "write 36 86", "read 36", "write 39 52",
                                          "read 39", "write 42 18", "read 42"}));
        QCOMPARE(form->Config.CfgDinNegation, (std::array<uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));
        // Writing to the module leaves the main record alone; the new mask is only in the form's
        // Config until Ok is pressed.
        QCOMPARE(data.ModuleConfig, RecordImage());
    }

    void failuresEndTheSequence_data() {
        QTest::addColumn<bool>("write");
        // Zero-based index of the request that goes wrong, with writes and read-backs counted
        // alike: 3 in a write sequence is the read-back of register 36.
        QTest::addColumn<int>("failAt");
        QTest::addColumn<bool>("misreport");
        QTest::addColumn<QString>("status");
        QTest::addColumn<quint32>("tickedAfter");

        // Bytes 0 and 1 new, 2 and 3 as before: the boxes show the mixture.
        QTest::newRow("read fails at the third register")
            << false << 2 << false << kDriverFailure << 0x3CF00001u;
        // Register 33 written and verified, 36 sent, 39 and 42 not.
        QTest::newRow("read-back of register 36 differs")
            << true << 3 << true << kReadBackDiffers << 0x12345678u;
        QTest::newRow("write of register 39 fails") << true << 4 << false << kDriverFailure << 0x12345678u;
    }
    void failuresEndTheSequence() {
        QFETCH(bool, write);
        QFETCH(int, failAt);
        QFETCH(bool, misreport);
        QFETCH(QString, status);
        QFETCH(quint32, tickedAfter);

        QVERIFY(Connect(data, 0));
        FakeModule module;
        module.registers = write ? std::map<int, int>{} : kModule;
        (misreport ? module.misreportAt : module.failAt) = failAt;
        open();
        if (write)
            tick(0x12345678u);

        button(write ? "Button1" : "Button2")->click();

        const QStringList all = write ? QStringList{"write 33 120", "read 33", "write 36 86", "read 36",
                                                    "write 39 52",  "read 39", "write 42 18", "read 42"}
                                      : kReads;
        // The failing request is itself sent, hence failAt + 1 entries. With failAt = 4 the list
        // ends at "write 39 52", and its read-back must not follow.
        QCOMPARE(Requests(), all.mid(0, failAt + 1));
        QCOMPARE(panel()->text(), status);
        QCOMPARE(ticked(), tickedAfter);
    }

    void okStoresTheBoxesWithoutAConnection() {
        open();
        tick(0x00FF0081u);
        button("Button3")->click();
        QVERIFY(!form->isVisible());
        // Ok splits the mask as a write does: 0x00FF0081 becomes 0x81, 0x00, 0xFF, 0x00, with DIN0
        // to DIN7 first.
        QCOMPARE(data.ModuleConfig.CfgDinNegation, (std::array<uint8_t, 4>{0x81, 0x00, 0xFF, 0x00}));
        QCOMPARE(data.ModuleConfig.CfgAddress, uint8_t(3));
        QVERIFY(testdrv::Calls().empty());

        open(); // the next opening shows them
        QCOMPARE(ticked(), 0x00FF0081u);
    }

    // --- one sequence at a time, and closing stops it -----------------------------------------

    void secondStartDuringASequenceIsIgnored_data() {
        // The attempt is given as a button caption, and the six rows pair each of the three
        // handlers with a running read and a running write.
        QTest::addColumn<bool>("write");
        QTest::addColumn<QString>("attempt");
        for (bool write : {false, true}) {
            for (const char* attempt : {"Zapsat", "Přečíst", "Ok"})
                QTest::addRow("%s during %s", attempt, write ? "write" : "read")
                    << write << QString::fromUtf8(attempt);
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
            tick(0x80000001u);
        QStringList disabledMeanwhile;
        module.duringAt = 1;
        // The hook only queues the work. The zero timer fires when the sequence next lets events
        // run, so the second start arrives from the event loop, as a user's click would.
        module.during = [&] {
            QTimer::singleShot(0, form.get(), [&] {
                for (const char* name : {"Button1", "Button2", "Button3", "Button4"}) {
                    if (!button(name)->isEnabled())
                        disabledMeanwhile << name;
                }
                // The boxes stay usable; a read shows the module's values afterwards anyway.
                tick(0x0000FF00u);
                // The handlers are called directly because click() does nothing on a disabled
                // button. This checks that they refuse by themselves while a sequence runs.
                if (attempt == "Zapsat")
                    form->Button1Click();
                else if (attempt == "Přečíst")
                    form->Button2Click();
                else
                    form->Button3Click();
            });
        };
        PaintLog paints(panel());

        button(write ? "Button1" : "Button2")->click();

        // Cancel is absent from the list, so it must stay enabled during a sequence. An empty list
        // would mean that the timer never ran in the middle of one.
        QCOMPARE(disabledMeanwhile, (QStringList{"Button1", "Button2", "Button3"}));
        // These are the bytes of 0x80000001, ticked before the start. The later tick(0x0000FF00u)
        // would have made register 36 receive 255, so the values are taken when the sequence
        // begins.
        const QStringList writes{"write 33 1", "read 33", "write 36 0",   "read 36",
                                 "write 39 0", "read 39", "write 42 128", "read 42"};
        QCOMPARE(Requests(), write ? writes : kReads);
        QCOMPARE(paints.texts, write ? QStringList{" "} + kWriteTexts : kReadTexts);
        QVERIFY(form->isVisible());
        QCOMPARE(data.ModuleConfig, RecordImage());
        for (const char* name : {"Button1", "Button2", "Button3"})
            QVERIFY2(button(name)->isEnabled(), name);
    }

    void mainWindowOpensTheDialogWithTheRecord() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TForm1 main(dir.filePath("trivex.ini").toStdString(), nullptr);
        QPointer<TFormNastavDIN> dialog;
        TData* seen = nullptr;
        // NastavDIN1Click() returns only after the dialog has closed, so this timer has to be set
        // first; it fires inside the modal loop and presses Cancel there.
        QTimer::singleShot(0, [&] {
            dialog = qobject_cast<TFormNastavDIN*>(QApplication::activeModalWidget());
            if (dialog) {
                seen = dialog->Data;
                dialog->findChild<QPushButton*>("Button4")->click();
            }
        });
        main.NastavDIN1Click();
        // The pointers are compared, not the contents: the dialog must work on the main window's
        // own record, or Ok would store into a copy.
        QCOMPARE(seen, main.DataRecord());
        QVERIFY(dialog.isNull());
    }
};

QTEST_MAIN(TestNastavDIN)
#include "tst_nastavdin.moc"
