// Hands documents and web addresses to the desktop's default application. Never a shell command
// line: the address goes to the desktop service as a URL.
#pragma once

#include <QUrl>

#include <functional>

namespace desktop {

bool OpenUrl(const QUrl& url);

// Tests route the calls here instead of launching a viewer or browser. Pass {} to remove it.
using UrlOpener = std::function<bool(const QUrl& url)>;
void SetUrlOpenerForTests(UrlOpener opener);

} // namespace desktop
