// The restart dialog through the real driver binding and the scriptable test libraries.
#include "SettingsTestSupport.h"
#include "app/Hlavni.h"
#include "settings/RestartModulu.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace settingstest;

// Drives the restart dialog against the scriptable driver and checks both what the user sees
// (layout, focus, status text) and what request reaches the driver. Each test begins with a reset
// driver and a blank record from init(), connects the record if it needs a connection, and then
// calls open(), which gives the dialog a pointer to that record. The dialog therefore works on the
// fixture's own data, and a test can read the effect of a click there.
class TestRestartModulu : public QObject {
    Q_OBJECT

    TData data;
    // Declared after data so that it is destroyed first; the dialog keeps a pointer to data.
    std::unique_ptr<TFormRestartModulu> form;

    // Searches the current form, so open() must have run.
    QPushButton* button(const char* name) { return form->findChild<QPushButton*>(QString::fromLatin1(name)); }
    QLabel* panel() { return form->findChild<QLabel*>("StatusPanel1"); }
    // The window must be active, not merely shown, because QApplication::focusWidget() is null
    // otherwise. A failing QVERIFY returns from this helper only, not from the calling test.
    void open() {
        form = std::make_unique<TFormRestartModulu>();
        form->Data = &data;
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

  private slots:
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }
    void init() {
        testdrv::Reset();
        data = TData{};
    }
    // The dialog goes before the connection is closed, since it still points to the record.
    void cleanup() {
        form.reset();
        Disconnect(data);
    }

    void formLayoutAndFocus() {
        open();
        QCOMPARE(form->windowTitle(), QStringLiteral(" Restart modulu"));
        QCOMPARE(form->size(), QSize(329, 144));
        auto* label = form->findChild<QLabel*>("Label1");
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("Opravdu chcete restartovat modul?"));
        QVERIFY(label->font().bold());
        QCOMPARE(label->font().pointSize(), 10);
        QCOMPARE(label->pos(), QPoint(48, 32));
        QVERIFY(label->width() >= label->sizeHint().width());
        QCOMPARE(button("Button1")->text(), QStringLiteral("Restartovat"));
        QCOMPARE(button("Button1")->pos(), QPoint(56, 80));
        QCOMPARE(button("Button2")->text(), QStringLiteral("Cancel"));
        QCOMPARE(button("Button2")->pos(), QPoint(200, 80));
        auto* bar = form->findChild<QStatusBar*>("StatusBar1");
        // QRect::bottom() is top + height - 1, so the last row of a 144 pixel window is 143.
        QCOMPARE(bar->geometry().bottom(), 143);
        QCOMPARE(bar->findChildren<QLabel*>().size(), 1);
        // Cancel first: it holds the focus, and Tab goes on to Restartovat.
        QCOMPARE(QApplication::focusWidget(), button("Button2"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), button("Button1"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), button("Button2"));
        // Cancel has the focus again here, so Return must close the dialog without a request.
        QTest::keyClick(form.get(), Qt::Key_Return);
        QVERIFY(!form->isVisible());
        QVERIFY(testdrv::Calls(testdrv::Entry::Send).empty());
    }

    // Each row gives the connection kind, the code the driver answers with, the status text
    // expected and the complete request, cell by cell.
    void restart_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("driverCode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("frame");

        const QStringList quilink{"9", "1", "255", "82", "69", "83", "69", "84"};
        QTest::newRow("COM port") << 0 << 0 << " Modul restartován." << quilink;
        QTest::newRow("LAN converter") << 4 << 0 << " Modul restartován." << quilink;
        // Modbus RTU puts four cells ahead of the same eight, twelve in all.
        QTest::newRow("Modbus RTU") << 5 << 0 << " Modul restartován."
                                    << QStringList{"9", "69", "0", "8"} + quilink;
        QTest::newRow("refused") << 0 << 76 << " KSER410 chyba 76" << quilink;
    }
    void restart() {
        QFETCH(int, kind);
        QFETCH(int, driverCode);
        QFETCH(QString, status);
        QFETCH(QStringList, frame);
        QVERIFY(Connect(data, static_cast<uint8_t>(kind)));
        testdrv::SetSendReply(testdrv::FailedReply(driverCode, 0));
        open();
        const TData before = data;
        // Created after open(), so the list covers just the click; the comparison below demands
        // exactly one text.
        PaintLog paints(panel());

        button("Button1")->click();

        QCOMPARE(paints.texts, QStringList{status});
        const auto sends = testdrv::Calls(testdrv::Entry::Send);
        // Checked before sends[0] is read; a mismatch ends the test here.
        QCOMPARE(sends.size(), size_t(1));
        QStringList cells;
        for (int32_t c : sends[0].request)
            cells << QString::number(c);
        QCOMPARE(cells, frame);
        // The dialog stays; the connection is untouched.
        QVERIFY(form->isVisible());
        QVERIFY(data.Connected);
        QCOMPARE(data.DriverHandle, before.DriverHandle);
        QCOMPARE(data.ModuleAddress, before.ModuleAddress);
    }

    void twiceSendsTwoRestarts() {
        QVERIFY(Connect(data, 0));
        // One failure is queued, so the first click shows code 7 and the second gets the normal
        // reply. A refused restart must not block another attempt.
        testdrv::QueueSendReply(testdrv::FailedReply(7, 0));
        open();
        button("Button1")->click();
        QCOMPARE(panel()->text(), QStringLiteral(" KSER410 chyba 7"));
        button("Button1")->click();
        QCOMPARE(panel()->text(), QStringLiteral(" Modul restartován."));
        QCOMPARE(Requests().size(), 2);
    }

    void withoutConnectionNothingIsSent() {
        open();
        button("Button1")->click();
        QCOMPARE(panel()->text(), kNotConnected);
        // Calls() without an argument is not limited to Send, so no other driver entry may be used
        // either.
        QVERIFY(testdrv::Calls().empty());
        button("Button2")->click();
        QVERIFY(!form->isVisible());
    }

    void mainWindowOpensTheDialogWithTheRecord() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TForm1 main(dir.filePath("trivex.ini").toStdString(), nullptr);
        QPointer<TFormRestartModulu> dialog;
        TData* seen = nullptr;
        // RestartModulu1Click() returns only after the modal dialog closes, so the timer is set
        // beforehand and fires inside the dialog's event loop to inspect and close it.
        QTimer::singleShot(0, [&] {
            dialog = qobject_cast<TFormRestartModulu*>(QApplication::activeModalWidget());
            if (dialog) {
                seen = dialog->Data;
                dialog->close();
            }
        });
        main.RestartModulu1Click();
        // Compares addresses: the dialog must work on the main window's own record, not a copy. If
        // no dialog was found, seen is still null and this fails.
        QCOMPARE(seen, main.DataRecord());
        // QPointer turns null when its object is destroyed, so the dialog must not outlive the
        // call.
        QVERIFY(dialog.isNull());
    }
};

QTEST_MAIN(TestRestartModulu)
#include "tst_restartmodulu.moc"
