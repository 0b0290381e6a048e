// Build tool: renders the HTML help into the PDF that the program opens from its help menu.
// Usage: helppdf <input.html> <output.pdf>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: helppdf <input.html> <output.pdf>\n");
        return 2;
    }
    QFile in(args[1]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "helppdf: cannot read %s\n", qPrintable(args[1]));
        return 1;
    }
    // Written beside the target and renamed at the end: a failed run leaves no half document.
    QSaveFile out(args[2]);
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "helppdf: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    {
        QPdfWriter writer(&out);
        writer.setTitle(QStringLiteral("Trivex – nápověda"));
        writer.setCreator(QStringLiteral("Trivex"));
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(18, 16, 18, 16), QPageLayout::Millimeter));
        QTextDocument doc;
        doc.setDefaultFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        doc.setHtml(QString::fromUtf8(in.readAll()));
        doc.print(&writer);
    }
    if (!out.commit()) {
        std::fprintf(stderr, "helppdf: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
