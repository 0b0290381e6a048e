// The About box: layout, version text, the link, closing; opened through the main window.
#include "app/About.h"
#include "app/Hlavni.h"
#include "forms/Desktop.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

// Tests the About dialog TFormOProgramu, both on its own and as opened from the main window
// TForm1. Before each test, init installs a URL opener that only records into opened and reports
// success, so a click on the link starts no browser. The tests look widgets up by object name,
// which makes those names part of what is checked. Where a call blocks until the dialog closes,
// the closing step is put on a timer beforehand.
class TestAbout : public QObject {
    Q_OBJECT

  private:
    QList<QUrl> opened;

  private slots:
    void init() {
        opened.clear();
        desktop::SetUrlOpenerForTests([this](const QUrl& url) {
            opened << url;
            return true;
        });
    }
    // The installed lambda captures this, so it must not stay in place after the test object is
    // gone.
    void cleanup() { desktop::SetUrlOpenerForTests({}); }

    void formAndTexts() {
        TFormOProgramu about;
        QCOMPARE(about.windowTitle(), QStringLiteral(" O programu"));
        // Equal minimum and maximum sizes mean the operator cannot resize the box.
        QCOMPARE(about.minimumSize(), QSize(444, 198));
        QCOMPARE(about.maximumSize(), QSize(444, 198));

        const struct {
            const char* name;
            QString text;
        } labels[] = {
            {"Label1", "Trivex"},
            {"Label2", "Verze  1.01"},
            {"Label3", "© 2026 Trivex"},
            {"Label4", "Trivex – vývoj software"},
            {"Label5", "https://trivex.example.com/"},
        };
        about.show();
        // The widths compared below are read only once the window is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        for (const auto& l : labels) {
            auto* label = about.findChild<QLabel*>(l.name);
            QVERIFY2(label, l.name);
            QCOMPARE(label->text(), l.text);
            // Assistive technology reads the label's own text.
            QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), l.text);
            // Not cut off: the label is as wide as its text and stays inside the window.
            QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(l.text), l.name);
            // QRect::right() is left + width - 1, so the last allowed value is about.width() - 1.
            QVERIFY2(label->geometry().right() < about.width(), l.name);
        }
        auto* title = about.findChild<QLabel*>("Label1");
        QVERIFY(title->font().bold());
        QCOMPARE(title->font().pointSize(), 14);
        QCOMPARE(about.findChild<QLabel*>("Label2")->font().pointSize(), 10);
        QVERIFY(about.findChild<QLabel*>("Label5")->font().underline());
        QCOMPARE(about.findChild<QLabel*>("Label5")->cursor().shape(), Qt::PointingHandCursor);
    }

    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry"); // width 0: only the position is fixed
        QTest::newRow("Panel1") << "Panel1" << QRect(32, 32, 129, 89);
        QTest::newRow("Image1") << "Image1" << QRect(16, 16, 97, 57);
        QTest::newRow("Bevel1") << "Bevel1" << QRect(16, 144, 409, 2);
        QTest::newRow("Button1") << "Button1" << QRect(352, 160, 75, 25);
        // The labels share x = 200 and differ only in y. The first pair is spelled out because the
        // element type of the list is deduced from it.
        for (const auto& [name, y] :
             {std::pair{"Label1", 24}, {"Label2", 56}, {"Label3", 80}, {"Label4", 96}, {"Label5", 112}})
            QTest::newRow(name) << name << QRect(200, y, 0, 0);
    }

    void layout() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        TFormOProgramu about;
        auto* w = about.findChild<QWidget*>(name);
        QVERIFY(w);
        // A width of 0 marks a label, whose size follows from its text: QRect(200, 24, 0, 0) only
        // demands position (200, 24).
        if (geometry.width() == 0)
            QCOMPARE(w->pos(), geometry.topLeft());
        else
            QCOMPARE(w->geometry(), geometry);
    }

    void logo() {
        TFormOProgramu about;
        const QImage image = about.findChild<QLabel*>("Image1")->pixmap().toImage();
        QCOMPARE(image.size(), QSize(93, 52));
        // Counts distinct colours: more than 2 rules out a blank or two-tone picture, and the
        // upper bound keeps it to 16.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                colours.insert(image.pixel(x, y));
        QVERIFY(colours.size() > 2);
        QVERIFY(colours.size() <= 16);
    }

    void linkOpensWebAddress() {
        TFormOProgramu about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QTest::mouseClick(about.findChild<QLabel*>("Label5"), Qt::LeftButton);
        // Comparing the whole list also catches a link that opens twice.
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://trivex.example.com/"))});
        QVERIFY(about.isVisible());
    }

    void okCloses() {
        TFormOProgramu about;
        // Queued before exec(), which blocks; the zero timer fires once the dialog's own event
        // loop runs.
        QTimer::singleShot(0, &about, [&about] {
            QTest::mouseClick(about.findChild<QPushButton*>("Button1"), Qt::LeftButton);
        });
        QTimer::singleShot(5000, &about, &QDialog::reject); // bound if the button did nothing
        // Accepted tells the button's effect from the fallback timer, which would end exec() with
        // Rejected.
        QCOMPARE(about.exec(), int(QDialog::Accepted));
    }

    // Each opening is a fresh box: the version is appended once, not once per opening.
    void openedTwiceFromMainWindow() {
        QTemporaryDir temp;
        TForm1 form(temp.filePath("trivex.ini").toStdString(), {});
        QStringList versions;
        for (int i = 0; i < 2; ++i) {
            QDeadlineTimer deadline(5000);
            QTimer poll;
            // The box can only be read and accepted while trigger() below is running its event
            // loop, so a timer looks for it every 10 ms.
            connect(&poll, &QTimer::timeout, &form, [&] {
                auto* about = qobject_cast<TFormOProgramu*>(QApplication::activeModalWidget());
                if (about) {
                    QVERIFY(about->parentWidget() == &form);
                    versions << about->findChild<QLabel*>("Label2")->text();
                    about->accept();
                }
                if (about || deadline.hasExpired())
                    poll.stop();
            });
            poll.start(10);
            form.findChild<QAction*>("Oprogramu1")->trigger();
            poll.stop();
        }
        QCOMPARE(versions, (QStringList{"Verze  1.01", "Verze  1.01"}));
        // No box is left behind as a child of the main window after it closes.
        QVERIFY(!form.findChild<TFormOProgramu*>());
    }
};

// Supplies main() and runs the private slots. The .moc include must follow because the Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(TestAbout)
#include "tst_about.moc"
