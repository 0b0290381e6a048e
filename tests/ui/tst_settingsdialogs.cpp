// What the two module settings dialogs share, as one table over both: a read shows the module and
// leaves the record alone, nothing is sent without an open connection, and a close during a
// sequence stops a read at its next step but lets a write run to its end before the dialog closes.
#include "SettingsTestSupport.h"
#include "settings/NastavAdr.h"
#include "settings/NastavDIN.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

using namespace settingstest;

namespace {

// What differs between the dialogs: the registers, the module behind them and the record.
struct DialogFacts {
    std::map<int, int> module;
    QStringList reads;
    QStringList writes; // of the module's values
    TModuleConfig record;
    QStringList shownAfterRead; // the module's values in the window (Shown)
};

DialogFacts Facts(const QString& dialog) {
    if (dialog == "NastavAdr") {
        // Address 7, 19200 Bd (code 5), no parity, Modbus RTU.
        return {{{63, 7}, {62, 5}, {60, 2}, {59, 1}},
                {"read 63", "read 62", "read 60", "read 59"},
                {"write 63 7", "read 63", "write 62 5", "read 62", "write 60 2", "read 60", "write 59 1",
                 "read 59"},
                CommRecordImage(),
                {"7", "19200 Bd", "Modbus RTU", "žádná", "parity enabled"}};
    }
    // DIN0 and DIN31 negated.
    return {{{33, 1}, {36, 0}, {39, 0}, {42, 128}},
            {"read 33", "read 36", "read 39", "read 42"},
            {"write 33 1", "read 33", "write 36 0", "read 36", "write 39 0", "read 39", "write 42 128",
             "read 42"},
            NegationRecordImage(),
            {"80000001"}};
}

} // namespace

class TestSettingsDialogs : public QObject, DialogFixture<TSettingsDialog> {
    Q_OBJECT

    template <typename T> T* w(const QString& name) {
        T* found = form->findChild<T*>(name);
        if (!found)
            qFatal("control %s missing", qPrintable(name));
        return found;
    }
    QPushButton* button(const char* name) { return w<QPushButton>(QString::fromLatin1(name)); }
    QLabel* panel() { return w<QLabel>("StatusPanel1"); }

    void open(const QString& dialog) {
        if (dialog == "NastavAdr")
            form = std::make_unique<TForm12>();
        else
            form = std::make_unique<TFormNastavDIN>();
        form->Data = &data;
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    // The window's values for a write of the module's values.
    void enterModuleValues(const QString& dialog) {
        if (dialog == "NastavAdr") {
            w<QComboBox>("ComboBox2")->setCurrentIndex(1);
            w<QLineEdit>("Edit1")->setText("7");
            w<QComboBox>("ComboBox1")->setCurrentIndex(3);
            w<QComboBox>("ComboBox3")->setCurrentIndex(2);
        } else {
            for (int n = 0; n < 32; ++n)
                w<QCheckBox>(QStringLiteral("CheckBox%1").arg(n + 1))->setChecked(n == 0 || n == 31);
        }
    }

    // A fresh record with the dialog's image, connected through the test library of the kind.
    void connectRecord(const DialogFacts& facts, uint8_t kind) {
        Begin(facts.record);
        QVERIFY(Connect(data, kind));
    }
    // What the window shows of the module's values: the address dialog's four controls and whether
    // parity can be chosen; the input dialog's ticked boxes as a mask, DIN0 in bit 0.
    QStringList Shown(const QString& dialog) {
        if (dialog == "NastavAdr") {
            auto* parity = w<QComboBox>("ComboBox3");
            return {w<QLineEdit>("Edit1")->text(), w<QComboBox>("ComboBox1")->currentText(),
                    w<QComboBox>("ComboBox2")->currentText(), parity->currentText(),
                    parity->isEnabled() ? "parity enabled" : "parity disabled"};
        }
        quint32 mask = 0;
        for (int n = 0; n < 32; ++n)
            mask |= quint32(w<QCheckBox>(QStringLiteral("CheckBox%1").arg(n + 1))->isChecked()) << n;
        return {QString::number(mask, 16)};
    }

  private slots:
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }

    void cleanup() { End(); }

    void readShowsTheModule_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("kind");
        QTest::newRow("NastavAdr, COM port, Quilink-2") << "NastavAdr" << 0;
        QTest::newRow("NastavAdr, COM port, Modbus RTU") << "NastavAdr" << 5;
        QTest::newRow("NastavDIN, LAN converter") << "NastavDIN" << 4;
        QTest::newRow("NastavDIN, COM port, Modbus RTU") << "NastavDIN" << 5;
    }
    void readShowsTheModule() {
        QFETCH(QString, dialog);
        QFETCH(int, kind);
        const DialogFacts facts = Facts(dialog);
        connectRecord(facts, static_cast<uint8_t>(kind));
        FakeModule module;
        module.registers = facts.module;
        open(dialog);
        PaintLog paints(panel());

        button("Button2")->click();

        QCOMPARE(paints.texts, (QStringList{R0, R25, R50, R75, R100, RDone}));
        QCOMPARE(Requests(), facts.reads);
        QCOMPARE(Shown(dialog), facts.shownAfterRead);
        // The record hears of it only through "Ok"; "Cancel" drops what was read.
        QCOMPARE(data.ModuleConfig, facts.record);
        button("Button4")->click();
        QVERIFY(!form->isVisible());
        QCOMPARE(data.ModuleConfig, facts.record);
    }

    void withoutConnectionNothingIsSent_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("handle");
        for (const char* dialog : {"NastavAdr", "NastavDIN"}) {
            QTest::addRow("%s, Zapsat, not connected", dialog) << dialog << "Button1" << false << 0x5A5A;
            QTest::addRow("%s, Přečíst, not connected", dialog) << dialog << "Button2" << false << 0x5A5A;
            QTest::addRow("%s, Zapsat, no handle", dialog) << dialog << "Button1" << true << 0;
            QTest::addRow("%s, Přečíst, no handle", dialog) << dialog << "Button2" << true << 0;
        }
    }
    void withoutConnectionNothingIsSent() {
        QFETCH(QString, dialog);
        QFETCH(QString, button);
        QFETCH(bool, connected);
        QFETCH(int, handle);
        Begin(Facts(dialog).record);
        data.Connected = connected;
        data.DriverHandle = static_cast<uint32_t>(handle);
        open(dialog);
        // Values that differ from the image must not be taken into it either (a new protocol is
        // taken at once by design, so only the address changes there).
        if (dialog == "NastavAdr")
            w<QLineEdit>("Edit1")->setText("42");
        else
            enterModuleValues(dialog);
        w<QPushButton>(button)->click();
        QCOMPARE(panel()->text(), kNotConnected);
        QVERIFY(testdrv::Calls().empty());
        QCOMPARE(form->Config, Facts(dialog).record);
        data.DriverHandle = 0;
    }

    void closingDuringASequence_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("closeAt");
        QTest::addColumn<QString>("how");

        for (const char* how : {"Cancel", "close box", "Escape"}) {
            QTest::addRow("NastavAdr, read, %s after the second register", how)
                << "NastavAdr" << false << 1 << how;
            QTest::addRow("NastavAdr, write, %s between the write and the read-back of 63", how)
                << "NastavAdr" << true << 0 << how;
        }
        QTest::newRow("NastavAdr, write, close box after the third read-back")
            << "NastavAdr" << true << 5 << "close box";
        QTest::newRow("NastavDIN, read, Cancel after the first register")
            << "NastavDIN" << false << 0 << "Cancel";
        QTest::newRow("NastavDIN, read, close box after the last register")
            << "NastavDIN" << false << 3 << "close box";
        QTest::newRow("NastavDIN, write, Cancel before a read-back") << "NastavDIN" << true << 2 << "Cancel";
        QTest::newRow("NastavDIN, write, close box after the last read-back")
            << "NastavDIN" << true << 7 << "close box";
    }
    void closingDuringASequence() {
        QFETCH(QString, dialog);
        QFETCH(bool, write);
        QFETCH(int, closeAt);
        QFETCH(QString, how);
        const DialogFacts facts = Facts(dialog);
        connectRecord(facts, 0);
        FakeModule module;
        module.registers = facts.module;
        open(dialog);
        if (write)
            enterModuleValues(dialog);
        std::optional<bool> enabledAfterClose;
        module.duringAt = closeAt;
        module.during = [&] {
            QTimer::singleShot(0, form.get(), [&] {
                if (how == "Cancel")
                    button("Button4")->click();
                else if (how == "close box")
                    form->close();
                else
                    QTest::keyClick(form.get(), Qt::Key_Escape);
                enabledAfterClose = form->isVisible() && form->isEnabled();
            });
        };
        PaintLog paints(panel());

        button(write ? "Button1" : "Button2")->click();

        QVERIFY(!form->isVisible());
        QCOMPARE(form->result(), int(QDialog::Rejected));
        QVERIFY(!form->SequenceRunning());
        QCOMPARE(data.ModuleConfig, facts.record);
        QVERIFY(enabledAfterClose.has_value());
        QVERIFY(!*enabledAfterClose);
        if (write) {
            QCOMPARE(Requests(), facts.writes);
            QCOMPARE(paints.texts.last(), WDone);
            QCOMPARE(module.registers, facts.module);
        } else {
            QCOMPARE(Requests(), facts.reads.mid(0, closeAt + 1));
            QVERIFY(!paints.texts.contains(RDone));
        }
    }
};

QTEST_MAIN(TestSettingsDialogs)
#include "tst_settingsdialogs.moc"
