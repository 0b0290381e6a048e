// Preloaded into the installed program by scripts/package-check.sh, it does what an operator does
// with the mouse: connect through the connection dialog, open the help, close the program. The
// program itself carries no hook for this. It writes what it saw to standard output, one line per
// step, starting with "check:".
//
// TRIVEX_CHECK=connect:<COM number>:<UDP port>  connect over COM (Quilink-2), then over the LAN
//                                                converter at 127.0.0.1, open the help, close
// TRIVEX_CHECK=show                              report what the connection dialog shows, close
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

void Report(const QString& line) {
    std::printf("check: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

template <typename T> T* Find(QWidget* parent, const char* name) {
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found) {
        Report(QStringLiteral("missing %1").arg(QString::fromLatin1(name)));
        std::_Exit(3);
    }
    return found;
}

// Runs `step` on the modal window once it is shown (the caller then opens that window), unless
// `stop` is set first.
void WhenModalShows(std::function<void(QWidget*)> step, std::shared_ptr<bool> stop = {}) {
    QTimer::singleShot(20, qApp, [step, stop] {
        if (stop && *stop) {
            return;
        }
        if (QWidget* modal = QApplication::activeModalWidget()) {
            step(modal);
        } else {
            WhenModalShows(step, stop);
        }
    });
}

// The path from which the process mapped the library of that file name.
QString MappedFile(const QString& fileName) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash >= 0 && line.endsWith("/" + fileName.toUtf8())) {
            return QString::fromUtf8(line.mid(slash));
        }
    }
    return {};
}

void Initialise(QWidget* dialog, int kind, const QString& edit2, const QString& edit3, const QString& edit4) {
    Find<QComboBox>(dialog, "ComboBox2")->setCurrentIndex(kind);
    Find<QLineEdit>(dialog, "Edit2")->setText(edit2);
    Find<QLineEdit>(dialog, "Edit3")->setText(edit3);
    Find<QLineEdit>(dialog, "Edit4")->setText(edit4);
    Find<QLineEdit>(dialog, "Edit1")->setText(QStringLiteral("1"));
    Find<QComboBox>(dialog, "ComboBox1")->setCurrentText(QStringLiteral("9600 Bd"));
    Find<QAbstractButton>(dialog, "Button1")->click();
    Report(QStringLiteral("kind %1: %2").arg(kind).arg(Find<QLabel>(dialog, "Panel1")->text()));
}

// The help document goes to this object instead of a PDF viewer.
class HelpViewer : public QObject {
    Q_OBJECT
  public slots:
    void open(const QUrl& url) { Report(QStringLiteral("help %1").arg(url.toLocalFile())); }
};

void Connect(QMainWindow* main, const QString& com, const QString& udpPort) {
    WhenModalShows([com, udpPort](QWidget* dialog) {
        Initialise(dialog, 0, com, {}, {});
        Report(QStringLiteral("library %1").arg(MappedFile(QStringLiteral("libKSER410.so"))));
        Initialise(dialog, 4, QStringLiteral("127.0.0.1"), udpPort, QStringLiteral("1000"));
        Report(QStringLiteral("library %1").arg(MappedFile(QStringLiteral("libKNX1410.so"))));
        Find<QAbstractButton>(dialog, "Button2")->click();
    });
    Find<QAction>(main, "Pipojen1")->trigger();
    Report(QStringLiteral("status bar %1").arg(Find<QLabel>(main, "StatusPanel1")->text()));

    static HelpViewer viewer;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &viewer, "open");
    // A missing document is reported in a message box: its text is the result then.
    auto opened = std::make_shared<bool>(false);
    WhenModalShows(
        [](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                Report(QStringLiteral("message %1").arg(box->text()));
            }
            modal->close();
        },
        opened);
    Find<QAction>(main, "Npovda2")->trigger();
    *opened = true;
}

void Show(QMainWindow* main) {
    WhenModalShows([](QWidget* dialog) {
        Report(QStringLiteral("shown kind %1, %2, UDP port %3")
                   .arg(Find<QComboBox>(dialog, "ComboBox2")->currentIndex())
                   .arg(Find<QLineEdit>(dialog, "Edit2")->text(), Find<QLineEdit>(dialog, "Edit3")->text()));
        Find<QAbstractButton>(dialog, "Button2")->click();
    });
    Find<QAction>(main, "Pipojen1")->trigger();
}

void Run() {
    QMainWindow* main = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("TForm1") && w->isVisible()) {
            main = qobject_cast<QMainWindow*>(w);
        }
    }
    if (!main) {
        QTimer::singleShot(20, qApp, Run);
        return;
    }
    const QStringList how = qEnvironmentVariable("TRIVEX_CHECK").split(QLatin1Char(':'));
    if (how.value(0) == QLatin1String("connect") && how.size() == 3) {
        Connect(main, how[1], how[2]);
    } else if (how.value(0) == QLatin1String("show")) {
        Show(main);
    } else {
        Report(QStringLiteral("unknown TRIVEX_CHECK"));
    }
    // As the operator closes it: the program saves its settings on the way out.
    main->close();
    Report(QStringLiteral("closed"));
}

void Start() {
    QTimer::singleShot(0, qApp, Run);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Start)

#include "OperatorStandIn.moc"
