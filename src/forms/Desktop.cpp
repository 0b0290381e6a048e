/*
 * Passes a URL to QDesktopServices unless a test opener is set, which then takes the call and
 * supplies the result.
 */
#include "forms/Desktop.h"

#include <QDesktopServices>

namespace desktop {
namespace {
UrlOpener& TestOpener() {
    static UrlOpener opener;
    return opener;
}
} // namespace

bool OpenUrl(const QUrl& url) {
    if (TestOpener())
        return TestOpener()(url);
    return QDesktopServices::openUrl(url);
}

void SetUrlOpenerForTests(UrlOpener opener) {
    TestOpener() = std::move(opener);
}

} // namespace desktop
