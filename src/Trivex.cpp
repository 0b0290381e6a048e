// The program entry: application object, title, main window, event loop.
#include "app/Hlavni.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The title is not made Qt's display name: Qt would append it to every window caption. It
    // captions the message boxes instead (kApplicationTitle).
    QApplication::setApplicationName(QStringLiteral("trivex"));
    TForm1 form;
    form.show();
    return QApplication::exec();
}
