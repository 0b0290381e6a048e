// Build tool: the program's menu icon at one size, made from the logo of the About window.
// Usage: appicon <logo.xpm> <size> <output.png>
#include <QImage>
#include <QPainter>
#include <QSaveFile>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: appicon <logo.xpm> <size> <output.png>\n");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    QImage logo(QString::fromLocal8Bit(argv[1]));
    if (logo.isNull() || size < 16 || size > 512) {
        std::fprintf(stderr, "appicon: cannot read %s or bad size %s\n", argv[1], argv[2]);
        return 1;
    }
    // The logo stands on white; a menu icon stands on whatever the desktop shows, so white goes.
    logo = logo.convertToFormat(QImage::Format_ARGB32);
    QRect used;
    for (int y = 0; y < logo.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(logo.scanLine(y));
        for (int x = 0; x < logo.width(); ++x) {
            if (row[x] == qRgb(255, 255, 255)) {
                row[x] = qRgba(0, 0, 0, 0);
            } else {
                used |= QRect(x, y, 1, 1);
            }
        }
    }
    const QImage scaled = logo.copy(used).scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    }
    // Written beside the target and renamed at the end: a failed run leaves no half picture.
    QSaveFile out(QString::fromLocal8Bit(argv[3]));
    if (!out.open(QIODevice::WriteOnly) || !icon.save(&out, "PNG") || !out.commit()) {
        std::fprintf(stderr, "appicon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
