// Small text helpers of trivexctl's output: JSON strings, CSV fields, local ISO 8601 time.
#pragma once

#include <chrono>
#include <string>

namespace ctl {

std::string JsonString(const std::string& utf8);
// A CSV field, quoted when it holds a separator, a quote or a line break (RFC 4180).
std::string CsvField(const std::string& text);
// Local time with milliseconds and offset: 2026-12-15T08:30:01.123+01:00.
std::string IsoTimestamp(std::chrono::system_clock::time_point t);
// The driver's text without the blank that status texts of the windows begin with.
std::string Unpadded(const std::string& text);

} // namespace ctl
