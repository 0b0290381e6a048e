// Files that hold what must not be shown to others: the MQTT password, the console's users and the
// private keys. One check for all of them, so that each is refused alike.
#pragma once

#include <cstddef>
#include <string>

namespace trivexd {

// The whole file, up to limit bytes. False with a Czech reason when it cannot be read or is not a
// regular file, and, when ownerOnly, when its permissions let the group or others at it. what names
// the file in the reason ("soubor s heslem").
bool ReadCheckedFile(const std::string& path, const std::string& what, bool ownerOnly, std::size_t limit,
                     std::string& text, std::string& error);

// What can be told of a TLS file before the TLS library reads it: there, a regular file, PEM of the
// right kind, and for a private key, no one but its owner may read it. Empty when none.
std::string TlsFileFault(const std::string& path, bool privateKey);

} // namespace trivexd
