// Log lines on standard error, one per state change; journald adds the time.
#pragma once

#include <functional>
#include <string>

namespace trivexd {

void Log(const std::string& line);
// Where lines go instead of standard error (tests); an empty function restores standard error.
void SetLogSink(std::function<void(const std::string&)> sink);

} // namespace trivexd
