// Small text helpers of trivexctl's output: JSON, CSV fields, local ISO 8601 time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <iosfwd>
#include <string>

namespace ctl {

// Keys stay in the order they are written, so that a script or a reader finds them where the
// README shows them.
using Json = nlohmann::ordered_json;

// One line of compact JSON. A module's text that is not valid UTF-8 is printed with U+FFFD instead
// of ending the command.
void WriteJson(std::ostream& out, const Json& value);
// A CSV field, quoted when it holds a separator, a quote or a line break (RFC 4180).
std::string CsvField(const std::string& text);
// Local time with milliseconds and offset: 2026-12-15T08:30:01.123+01:00.
std::string IsoTimestamp(std::chrono::system_clock::time_point t);
// The driver's text without the blank that status texts of the windows begin with.
std::string Unpadded(const std::string& text);

} // namespace ctl
