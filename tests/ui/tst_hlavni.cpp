// The main window: menu, status bar, record lifetime, the connection command, close and help.
#include "TestDriverControl.h"
#include "app/Hlavni.h"
#include "drivers/Kdrv410.h"
#include "forms/Desktop.h"
#include "forms/MsgBox.h"
#include "platform/Codepage.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fstream>
#include <new>
#include <stdexcept>

namespace {

// Watches for the next modal window, notes what it was and rejects it. Bounded: it gives up after
// a few seconds, so a test never hangs on a window that does not show.
class ModalCloser : public QObject {
  public:
    // Polls every 10 ms, because the test itself is stuck inside the call that opened the window
    // while timers still fire in the modal event loop. The window's details are copied before it
    // is rejected, since it may no longer exist afterwards.
    ModalCloser() {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) {
                // The deadline is looked at only when no modal window is up, so a window that is
                // showing is still closed after it has passed.
                if (deadline.hasExpired())
                    timer.stop();
                return;
            }
            className = QString::fromLatin1(modal->metaObject()->className());
            title = modal->windowTitle();
            parent = modal->parentWidget();
            if (inspect)
                inspect(modal);
            // Rejecting makes a dialog's exec() return as if cancelled; a modal window that is not
            // a QDialog has no reject() and is closed instead.
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
            ++closed;
            if (!keepGoing)
                timer.stop();
        });
    }
    // Starts a new watch of 5 seconds; with repeat it goes on after the first window. The notes of
    // an earlier watch (className, title, parent, closed) are not cleared, so a test that expects
    // no window needs a closer that has not met one yet.
    void Arm(bool repeat = false) {
        keepGoing = repeat;
        deadline = QDeadlineTimer(5000);
        timer.start();
    }
    // Call this once the watched command has returned; otherwise a closer that met no window could
    // reject one opened by a later step.
    void Disarm() { timer.stop(); }

    QTimer timer;
    QDeadlineTimer deadline;
    bool keepGoing = false;
    int closed = 0;
    QString className;
    QString title;
    // Turns null if the parent is destroyed, so a later comparison never uses a dangling pointer.
    QPointer<QWidget> parent;
    std::function<void(QWidget*)> inspect;
};

// Windows for the record pattern: one that shows and closes, one whose showing throws.
int gAlive = 0;
// What the last window saw as its Data and parent. The globals outlive the window, which is
// already destroyed when the test looks at them.
TData* gDataSeen = nullptr;
QWidget* gParentSeen = nullptr;

// Counts its living instances in gAlive, so that a test can tell whether the window was destroyed
// after use.
class QuietWindow : public QDialog {
  public:
    explicit QuietWindow(QWidget* parent) : QDialog(parent) {
        ++gAlive;
        gParentSeen = parent;
    }
    ~QuietWindow() override { --gAlive; }
    // Notes Data at the moment of showing, which proves it was set before exec(). It returns at
    // once without an event loop, so nothing has to close the window.
    int exec() override {
        gDataSeen = Data;
        return 0;
    }
    TData* Data = nullptr;
};

class ThrowingWindow : public QuietWindow {
  public:
    using QuietWindow::QuietWindow;
    // Runs the quiet version first, so gDataSeen is filled in and the same checks hold whether or
    // not showing throws.
    int exec() override {
        QuietWindow::exec();
        throw std::runtime_error("okno selhalo");
    }
};

// Returns the raw bytes of the file. A file that cannot be opened gives an empty string, which the
// tests use as the sign that nothing was saved.
std::string ReadFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Drives TForm1 through its named menu actions and reads the results from its status panels, its
// record, the message and URL hooks, the settings file and the call log of the test drivers. Each
// test, and each data row, starts with a new temporary folder, an empty script and empty lists.
class TestHlavni : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> temp;
    // A test that needs another path or a prepared file must arrange it before MakeWindow(), which
    // hands this path to the window.
    QString settingsFile;
    QStringList messages; // caption + "|" + text of every message box asked for
    QList<QUrl> opened;

    // An empty factory leaves the creation of the record to the window; recordCreationFails passes
    // one that yields no record.
    std::unique_ptr<TForm1> MakeWindow(TForm1::RecordFactory factory = {}) {
        return std::make_unique<TForm1>(settingsFile.toStdString(), std::move(factory));
    }
    // Gives nullptr for an unknown name, and the callers use the result unchecked.
    static QAction* Action(TForm1& form, const char* name) { return form.findChild<QAction*>(name); }
    // Panels count from 1 to 4: Panel(form, 2) reads the label StatusPanel2.
    static QString Panel(TForm1& form, int n) {
        return form.findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(n))->text();
    }
    // Opens the connection dialog through the menu and cancels it.
    static void ConnectAndCancel(TForm1& form, ModalCloser& closer) {
        // The closer must be armed first, because trigger() does not return until the dialog has
        // been closed.
        closer.Arm();
        Action(form, "Pipojen1")->trigger();
        closer.Disarm();
    }

  private slots:
    // Has to happen before the first DriverInit, so that the binding finds the scriptable
    // libraries.
    void initTestCase() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }

    void init() {
        // Also drops the calls logged by the previous test's cleanup, which may have released a
        // library.
        testdrv::Reset();
        temp = std::make_unique<QTemporaryDir>();
        QVERIFY(temp->isValid());
        settingsFile = temp->filePath(QStringLiteral("trivex.ini"));
        messages.clear();
        opened.clear();
        // Answers each box with Ok at once, so no test waits for an operator, and keeps it as
        // "caption|text" for comparison.
        MsgBox::SetTestHook([this](QMessageBox::Icon, const QString& caption, const QString& text) {
            messages << caption + QLatin1Char('|') + text;
            return QMessageBox::Ok;
        });
        desktop::SetUrlOpenerForTests([this](const QUrl& url) {
            opened << url;
            return true;
        });
    }

    void cleanup() {
        // Both hooks hold lambdas that capture this, so neither may outlive the test object.
        MsgBox::SetTestHook({});
        desktop::SetUrlOpenerForTests({});
        uint32_t handle = 0;
        DriverDone(0, handle); // no library stays bound into the next test
    }

    void windowAndMenu() {
        auto form = MakeWindow();
        QCOMPARE(form->windowTitle(), QStringLiteral(" QX-7140C, QX-7145C, QX-7146C  -  nastavení modulu"));

        auto* main = form->findChild<QMenuBar*>(QStringLiteral("MainMenu1"));
        QVERIFY(main);
        QStringList top;
        for (QAction* a : main->actions())
            top << a->text();
        QCOMPARE(top, (QStringList{"&Připojení", "&Nastavení", "&Okamžité hodnoty", "&Konec"}));
        QCOMPARE(main->actions()[0], Action(*form, "Pipojen1"));
        QCOMPARE(main->actions()[3], Action(*form, "Konec2"));
        // These two entries act directly when clicked, while the two between them open menus.
        QVERIFY(!Action(*form, "Pipojen1")->menu());
        QVERIFY(!Action(*form, "Konec2")->menu());

        // top is the index in the menu row: 1 is "&Nastavení" and 2 is "&Okamžité hodnoty". Names
        // and texts are listed in display order.
        const struct {
            int top;
            QStringList names;
            QStringList texts;
        } menus[] = {
            {1,
             {"NastavAdresaRychlost1", "NastavDIN1", "RestartModulu1"},
             {"Adresa, rychlost", "Digitální vstupy", "Restart modulu"}},
            {2, {"OkamCNT", "OkamDIN1", "StatusRegistr1"}, {"Čítače", "Digitální vstupy", "Status registr"}},
        };
        for (const auto& m : menus) {
            const QList<QAction*> items = main->actions()[m.top]->menu()->actions();
            // Checked before the loop, which uses the item index on names and texts.
            QCOMPARE(items.size(), m.names.size());
            for (int i = 0; i < items.size(); ++i) {
                QCOMPARE(items[i]->objectName(), m.names[i]);
                QCOMPARE(items[i]->text(), m.texts[i]);
            }
        }

        auto* help = form->findChild<QMenu*>(QStringLiteral("Npovda1"));
        QVERIFY(help);
        QCOMPARE(help->title(), QStringLiteral("Nápověda"));
        QCOMPARE(help->actions(), (QList<QAction*>{Action(*form, "Oprogramu1"), Action(*form, "Npovda2")}));
        QCOMPARE(Action(*form, "Oprogramu1")->text(), QStringLiteral("O programu"));
        QCOMPARE(Action(*form, "Npovda2")->text(), QStringLiteral("Nápověda"));

        // "Nápověda" is the last item of the menu row and ends at its right-hand edge.
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // frameGeometry() includes the window frame, so 600 × 400 is the outer size.
        QCOMPARE(form->frameGeometry().size(), QSize(600, 400));
        // The help menu sits in a menu bar of its own, found through the objects its menu action
        // was added to.
        QMenuBar* helpBar = nullptr;
        for (QObject* o : help->menuAction()->associatedObjects())
            if (auto* bar = qobject_cast<QMenuBar*>(o))
                helpBar = bar;
        QVERIFY(helpBar);
        QVERIFY(helpBar != main);
        QCOMPARE(helpBar->actions(), QList<QAction*>{help->menuAction()});
        // actionGeometry() is relative to the menu bar, so the corner is mapped to the window
        // before it is compared with the window's width.
        const QRect helpItem(
            helpBar->mapTo(form.get(), helpBar->actionGeometry(help->menuAction()).topLeft()),
            helpBar->actionGeometry(help->menuAction()).size());
        // Allows a small margin: in a window 600 pixels wide inside, the item must reach at least
        // x = 588.
        QVERIFY2(helpItem.right() >= form->width() - 12, qPrintable(QString::number(helpItem.right())));
        QCOMPARE(main->mapTo(form.get(), QPoint(0, 0)).x(), 0);
        // The two bars share one row, so the last main entry must end before the help entry
        // begins.
        QVERIFY(main->actionGeometry(Action(*form, "Konec2")).right() < helpItem.left());
    }

    void statusPanelsInitially() {
        auto form = MakeWindow();
        // Only the first three panels have a set starting width; the fourth merely has a lower
        // bound.
        const int widths[] = {140, 80, 120};
        const char* texts[] = {" Modul", " Adresa", " Rychlost", ""};
        for (int n = 1; n <= 4; ++n) {
            QCOMPARE(Panel(*form, n), QString::fromUtf8(texts[n - 1]));
            auto* label = form->findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(n));
            if (n < 4)
                QCOMPARE(label->width(), widths[n - 1]);
            else
                QVERIFY(label->minimumWidth() >= 50);
        }
    }

    void connectionDialogRewritesPanels() {
        auto form = MakeWindow();
        ModalCloser closer;
        // Cancelling is enough: the panels are rewritten from the record when the dialog closes,
        // whatever its result. Here they show the values of a fresh record.
        ConnectAndCancel(*form, closer);
        QCOMPARE(closer.className, QStringLiteral("TFormPripojeni"));
        QCOMPARE(closer.parent.data(), form.get());
        QCOMPARE(Panel(*form, 1), QStringLiteral(" Modul  ???"));
        QCOMPARE(Panel(*form, 2), QStringLiteral(" Adresa  1"));
        QCOMPARE(Panel(*form, 3), QStringLiteral(" Rychlost  9600Bd"));

        // The panels show the record after the dialog, and a panel grows rather than cut its text.
        form->DataRecord()->ModuleName = "QX-7146C v.1.02";
        // Values with long texts, to push the panels beyond their starting widths.
        form->DataRecord()->ModuleAddress = 255;
        form->DataRecord()->BaudRate = 115200;
        ConnectAndCancel(*form, closer);
        QCOMPARE(Panel(*form, 1), QStringLiteral(" Modul  QX-7146C v.1.02"));
        QCOMPARE(Panel(*form, 2), QStringLiteral(" Adresa  255"));
        QCOMPARE(Panel(*form, 3), QStringLiteral(" Rychlost  115200Bd"));
        for (int n = 1; n <= 3; ++n) {
            auto* label = form->findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(n));
            // sizeHint() is the room the label needs for its current text, so a smaller width
            // would cut it.
            QVERIFY(label->width() >= label->sizeHint().width());
        }
    }

    // The rows show that the match is on the first eight characters and respects letter case:
    // "QX-7140C v1.00" hides the counter item, "qx-7140C v1.00" and the shorter "QX-7140" do not.
    void counterItemHiding_data() {
        QTest::addColumn<QStringList>("modules"); // ModuleName before each opening of the dialog
        QTest::addColumn<bool>("hidden");
        QTest::newRow("QX-7140C") << QStringList{"QX-7140C v1.00"} << true;
        QTest::newRow("exactly eight characters") << QStringList{"QX-7140C"} << true;
        QTest::newRow("letter case differs") << QStringList{"qx-7140C v1.00"} << false;
        QTest::newRow("another model") << QStringList{"QX-7146C v1.00"} << false;
        QTest::newRow("no module yet") << QStringList{"???"} << false;
        QTest::newRow("seven characters") << QStringList{"QX-7140"} << false;
        QTest::newRow("stays hidden") << QStringList{"QX-7140C v1.00", "QX-7145C v1.00", "???"} << true;
        QTest::newRow("hidden later") << QStringList{"QX-7145C v1.00", "QX-7140C v1.01"} << true;
    }

    // One window goes through all names of a row, so the effect of an earlier name carries over.
    // The dialog is cancelled each time, so the name written into the record is the one that
    // decides.
    void counterItemHiding() {
        QFETCH(QStringList, modules);
        QFETCH(bool, hidden);
        auto form = MakeWindow();
        ModalCloser closer;
        for (const QString& name : modules) {
            form->DataRecord()->ModuleName = name.toStdString();
            ConnectAndCancel(*form, closer);
        }
        QCOMPARE(Action(*form, "OkamCNT")->isVisible(), !hidden);
        // Only the counter item may disappear; the other commands stay for each model.
        for (const char* other : {"OkamDIN1", "StatusRegistr1", "NastavDIN1", "NastavAdresaRychlost1"})
            QVERIFY2(Action(*form, other)->isVisible(), other);
    }

    void recordWindowPattern_data() {
        QTest::addColumn<bool>("throws");
        QTest::newRow("closes normally") << false;
        QTest::newRow("showing throws") << true;
    }

    // ShowWithRecord creates the window with the main window as parent, gives it the record and
    // shows it. It returns true after a normal close. If showing throws, it returns false and the
    // exception text goes into a message box. The window is destroyed either way.
    void recordWindowPattern() {
        QFETCH(bool, throws);
        auto form = MakeWindow();
        // Cleared so that pointers left by the previous row cannot satisfy the checks.
        gDataSeen = nullptr;
        gParentSeen = nullptr;
        const bool shown =
            throws ? form->ShowWithRecord<ThrowingWindow>() : form->ShowWithRecord<QuietWindow>();
        QCOMPARE(shown, !throws);
        QCOMPARE(gAlive, 0);
        QCOMPARE(gDataSeen, form->DataRecord());
        QCOMPARE(gParentSeen, form.get());
        // In the throwing row the single entry is the application title, a bar and the what()
        // text.
        QCOMPARE(messages, throws ? QStringList{QString::fromUtf8(kApplicationTitle) + "|okno selhalo"}
                                  : QStringList{});
    }

    // _Done is expected only when the record is marked connected and its handle is not 0.
    void closeSavesAndClosesDriver_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<uint32_t>("handle");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<int>("doneCalls");
        QTest::newRow("no connection") << false << 0x5A5Au << true << 0;
        // A handle of 0 counts as no open driver, even with Connected set.
        QTest::newRow("connected, handle 0") << true << 0u << true << 0;
        QTest::newRow("connected") << true << 0x5A5Au << true << 1;
        QTest::newRow("connected, settings not writable") << true << 0x5A5Au << false << 1;
    }

    // Closing must save the settings, release the driver and drop the record, and a failed save
    // must not keep the driver open.
    void closeSavesAndClosesDriver() {
        QFETCH(bool, connected);
        QFETCH(uint32_t, handle);
        QFETCH(bool, writable);
        QFETCH(int, doneCalls);
        // The folder "missing" is never created, so no file can be written there.
        if (!writable)
            settingsFile = temp->filePath(QStringLiteral("missing/trivex.ini"));
        auto form = MakeWindow();
        TData* data = form->DataRecord();

        uint32_t driverHandle = 0;
        // Binds the library of kind 4. The handle it returns is not used: the record gets the
        // row's handle, so the test decides what closing finds.
        QCOMPARE(DriverInit(4, driverHandle, data->DriverParams), 0);
        data->InterfaceKind = 4;
        data->IpAddress = "127.0.0.1";
        data->Connected = connected;
        data->DriverHandle = handle;
        // Forgets the load and the _Init above, leaving only the calls that closing causes.
        testdrv::ClearCalls();

        form->show();
        Action(*form, "Konec2")->trigger();
        QVERIFY(!form->isVisible());
        // Closing gives up the record, so the data pointer taken above must not be used from here
        // on.
        QVERIFY(!form->DataRecord());
        form->close(); // a second close finds no record and does nothing

        const auto done = testdrv::Calls(testdrv::Entry::Done);
        QCOMPARE(int(done.size()), doneCalls);
        if (doneCalls) {
            QCOMPARE(done[0].prefix, std::string("KNX1410"));
            // The log keeps handles as int32_t, hence the cast. The value must be the one from the
            // record.
            QCOMPARE(uint32_t(done[0].handle), handle);
        }
        // With one _Done the total is 1 + 1 = 2. Without it the total is 0, which means the
        // library is still loaded and is left to cleanup.
        QCOMPARE(testdrv::Calls().size(), done.size() + (doneCalls ? 1 : 0)); // _Done, then the release

        const std::string saved = ReadFile(settingsFile);
        // An unwritable path reads back as empty; a good save must leave text there.
        QCOMPARE(saved.empty(), !writable);
        if (writable) {
            QVERIFY(saved.find("NX-1410") != std::string::npos);
            QVERIFY(saved.find("127.0.0.1") != std::string::npos);
        }
    }

    // fault selects how the save is made to fail, and reason is a piece of text that the message
    // must then contain. The first row has no fault and expects no message.
    void closeTellsOfFailedSave_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("saved") << QString() << QString();
        QTest::newRow("folder missing")
            << QStringLiteral("missing folder") << QStringLiteral("dočasný soubor");
        QTest::newRow("read-only file") << QStringLiteral("read-only") << QStringLiteral("jen pro čtení");
        QTest::newRow("unreadable") << QStringLiteral("folder") << QStringLiteral("nelze přečíst");
    }

    // Whatever the cause, a failed save gives exactly one message with the file and the reason,
    // and the window still closes and releases the driver.
    void closeTellsOfFailedSave() {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        if (fault == QLatin1String("missing folder")) {
            settingsFile = temp->filePath(QStringLiteral("missing/trivex.ini"));
        } else if (fault == QLatin1String("read-only")) {
            // The temporary stream is closed at the end of this statement, so the text is on disk
            // before the file becomes read-only.
            std::ofstream(settingsFile.toStdString(), std::ios::binary) << "; kept\n";
            QFile::setPermissions(settingsFile, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        } else if (fault == QLatin1String("folder")) {
            // A folder that bears the settings file's name can be neither read nor replaced as a
            // file.
            QVERIFY(QDir(temp->path()).mkdir(QStringLiteral("trivex.ini")));
        }
        // The fault has to be in place before this, because the window reads its settings when it
        // is created.
        auto form = MakeWindow();
        TData* data = form->DataRecord();
        uint32_t driverHandle = 0;
        QCOMPARE(DriverInit(4, driverHandle, data->DriverParams), 0);
        data->InterfaceKind = 4;
        data->Connected = true;
        data->DriverHandle = 0x5A5Au;
        testdrv::ClearCalls();
        // Drops any message from creating the window, so that the count below covers closing
        // alone.
        messages.clear();

        form->show();
        Action(*form, "Konec2")->trigger();
        QVERIFY(!form->isVisible());
        QVERIFY(!form->DataRecord());
        QCOMPARE(int(testdrv::Calls(testdrv::Entry::Done).size()), 1); // closed as after a good save

        if (fault.isEmpty()) {
            QCOMPARE(messages, QStringList{});
            return;
        }
        QCOMPARE(messages.size(), 1);
        // Splits at the first bar only: field 0 is the caption, and everything from field 1 on is
        // the text, even if it contains further bars.
        const QString caption = messages[0].section(QLatin1Char('|'), 0, 0);
        const QString text = messages[0].section(QLatin1Char('|'), 1);
        QCOMPARE(caption, QString::fromUtf8(kApplicationTitle));
        QVERIFY2(text.startsWith(QStringLiteral("Nastavení připojení se nepodařilo uložit")),
                 qPrintable(text));
        // The message shows the path with the separators of the platform, so the expected path is
        // converted too.
        QVERIFY2(text.contains(QDir::toNativeSeparators(settingsFile)), qPrintable(text));
        QVERIFY2(text.contains(reason), qPrintable(text));
        // The failed save must leave the old content as it was.
        if (fault == QLatin1String("read-only"))
            QCOMPARE(ReadFile(settingsFile), std::string("; kept\n"));
    }

    void settingsLoadedAtStart() {
        {
            // The inner block closes the stream, so the file is complete before the window reads
            // it.
            std::ofstream out(settingsFile.toStdString(), std::ios::binary);
            // The settings file is in Windows-1250 with CRLF line ends, while the literal here is
            // UTF-8, so the Czech key names must be converted.
            out << platform::Utf8ToCp1250(
                "[Připojení]\r\nRozhraní=UX-1410\r\nAdresa=300\r\nRychlost=19200\r\n");
        }
        auto form = MakeWindow();
        // The interface name UX-1410 becomes kind 3.
        QCOMPARE(int(form->DataRecord()->InterfaceKind), 3);
        // Only the low byte of the address is kept: 300 - 256 = 44.
        QCOMPARE(int(form->DataRecord()->ModuleAddress), 44);
        QCOMPARE(form->DataRecord()->BaudRate, 19200u);
        // The status bar keeps its initial texts until the connection dialog has been used.
        QCOMPARE(Panel(*form, 2), QStringLiteral(" Adresa"));
    }

    void recordCreationFails_data() {
        QTest::addColumn<bool>("throws");
        QTest::newRow("no record") << false;
        QTest::newRow("out of memory") << true;
    }

    // A factory that returns nothing and one that throws bad_alloc must end the same way: the
    // window opens without a record, says so in the last panel, and ignores the commands that need
    // one.
    void recordCreationFails() {
        QFETCH(bool, throws);
        {
            // Known content, compared at the end to show that closing without a record writes
            // nothing.
            std::ofstream out(settingsFile.toStdString(), std::ios::binary);
            out << "[x]\n";
        }
        auto form = MakeWindow([throws]() -> std::unique_ptr<TData> {
            if (throws)
                throw std::bad_alloc();
            return nullptr;
        });
        QVERIFY(!form->DataRecord());
        QCOMPARE(Panel(*form, 4), QStringLiteral(" Nelze vytvořit datové struktury programu"));
        auto* panel4 = form->findChild<QLabel*>(QStringLiteral("StatusPanel4"));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The last panel takes what the first three leave, and its tooltip holds the whole message.
        QVERIFY(panel4->width() > 200);
        QCOMPARE(panel4->toolTip(), Panel(*form, 4));

        ModalCloser closer;
        // className starts empty and the closer fills it for any modal window, so it must stay
        // empty through the whole loop. A window that did open would be rejected instead of
        // blocking the test.
        for (const char* name : {"Pipojen1", "NastavAdresaRychlost1", "NastavDIN1", "RestartModulu1",
                                 "OkamCNT", "OkamDIN1", "StatusRegistr1"}) {
            closer.Arm();
            Action(*form, name)->trigger();
            closer.Disarm();
            QVERIFY2(closer.className.isEmpty(), name);
        }
        // Without a record the call reports false.
        QVERIFY(!form->ShowWithRecord<QuietWindow>());
        QCOMPARE(Panel(*form, 1), QStringLiteral(" Modul"));

        // About box and help still work.
        closer.Arm();
        Action(*form, "Oprogramu1")->trigger();
        closer.Disarm();
        QCOMPARE(closer.className, QStringLiteral("TFormOProgramu"));
        const QString cwd = QDir::currentPath();
        // The temporary folder holds no help document, so the command has to answer with a
        // message.
        QDir::setCurrent(temp->path());
        Action(*form, "Npovda2")->trigger();
        QDir::setCurrent(cwd);
        // Counts from the start of the test, so it also shows that none of the commands above
        // raised a box.
        QCOMPARE(messages.size(), 1);

        form->close();
        QVERIFY(!form->isVisible());
        QCOMPARE(ReadFile(settingsFile), std::string("[x]\n"));
        // Not even a library load is logged: without a record, closing leaves the driver alone.
        QVERIFY(testdrv::Calls().empty());
    }

    void helpDocument_data() {
        QTest::addColumn<bool>("present");
        QTest::newRow("in the working folder") << true;
        QTest::newRow("missing") << false;
    }

    // Starts the help command from the folder "work" while a document of the same name lies one
    // level above it, and checks which of the two is used.
    void helpDocument() {
        QFETCH(bool, present);
        // The document beside the executable does not count: only the working folder does.
        QDir(temp->path()).mkdir(QStringLiteral("work"));
        const QString work = temp->filePath(QStringLiteral("work"));
        // Opening for writing creates an empty file, and the temporary QFile closes it again at
        // once. This is the copy that must be ignored.
        QFile(temp->filePath(kHelpFileName)).open(QIODevice::WriteOnly);
        if (present)
            QVERIFY(QFile(QDir(work).filePath(kHelpFileName)).open(QIODevice::WriteOnly));

        auto form = MakeWindow();
        // The working folder belongs to the whole process, so it is restored before the checks,
        // which leave the function on failure.
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(work);
        Action(*form, "Npovda2")->trigger();
        QDir::setCurrent(cwd);

        if (present) {
            QCOMPARE(messages, QStringList{});
            // The expected path is absolute and inside "work", so opening the copy above it would
            // fail here.
            QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QDir(work).absoluteFilePath(kHelpFileName))});
        } else {
            QCOMPARE(messages, QStringList{QString::fromUtf8(kApplicationTitle) +
                                           "|Nenalezen soubor trivex_Napoveda.pdf"});
            QCOMPARE(opened, QList<QUrl>{});
        }
    }

    // Names are cut after 250 characters: of 250 a's and ten b's only the a's remain.
    void shellOpenDocumentCutsLongNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        const QString a250(250, QLatin1Char('a'));
        const QString c250(250, QChar(0x010D)); // č
        QTest::newRow("250 characters") << a250 << a250;
        QTest::newRow("260 characters") << a250 + "bbbbbbbbbb" << a250;
        // Each č takes two bytes in UTF-8, so 251 of them are 502 bytes. Keeping 250 shows that
        // the limit counts characters, not bytes.
        QTest::newRow("non-ASCII characters") << c250 + QChar(0x010D) << c250;
    }

    // No file is created: the URL handed to the opener is enough to see where the name was cut.
    void shellOpenDocumentCutsLongNames() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        ShellOpenDocument(name, QString(), temp->path(), kShowNormal);
        QCOMPARE(opened.size(), 1);
        // The shortened name is resolved against the folder passed in, not against the working
        // folder.
        QCOMPARE(opened[0], QUrl::fromLocalFile(QDir(temp->path()).filePath(expected)));
    }
};

// Runs initTestCase once, then init and cleanup around each test function, and around each row
// where a _data slot supplies rows.
QTEST_MAIN(TestHlavni)
#include "tst_hlavni.moc"
