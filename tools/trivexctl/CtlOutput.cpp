/*
 * Builds output text from the arguments alone: the functions share no state and can be called in
 * any order, and only WriteJson writes to a stream.
 */
#include "CtlOutput.h"

#include <cstdio>
#include <ctime>
#include <ostream>

namespace ctl {

void WriteJson(std::ostream& out, const Json& value) {
    out << value.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

std::string IsoTimestamp(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local); // +0100
    char out[64];
    // strftime gives the offset without a colon, so it is cut in two: from +0100, %.3s takes +01
    // and zone + 3 gives 00, which makes +01:00.
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", date, static_cast<int>(ms % 1000), zone, zone + 3);
    return out;
}

std::string Unpadded(const std::string& text) {
    return !text.empty() && text[0] == ' ' ? text.substr(1) : text;
}

} // namespace ctl
