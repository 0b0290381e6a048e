// The settings file editor on arbitrary files and names. Properties: a file loaded and saved is
// byte for byte the same; a written key reads back as written, also under other letter case and
// blanks around the names; every other line stays byte for byte; writing twice equals writing
// once; what was saved loads again the same.
// Input: a flags byte; section, key and value (each ended by a backslash and another character,
// "\\" stands for one backslash); then the file.
#include "platform/PrivateProfile.h"
#include "FuzzCheck.h"
#include "platform/Codepage.h"
#include "platform/Text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using platform::PrivateProfile;
using platform::Trim;

namespace {

// One folder per process, on a memory file system where there is one: the saves sync to disk.
// libFuzzer may end the process without running exit handlers, so the folders of processes that
// are gone are removed by the next one.
const fs::path& Folder() {
    static const fs::path folder = [] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const std::string prefix = "trivex-fuzz-";
        std::error_code ec;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(prefix) && name.size() > prefix.size() &&
                name.find_first_not_of("0123456789", prefix.size()) == std::string::npos &&
                ::kill(static_cast<pid_t>(std::stol(name.substr(prefix.size()))), 0) != 0 && errno == ESRCH) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
        fs::path f = base / (prefix + std::to_string(::getpid()));
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Line {
    std::string text;
    std::string eol;
    bool operator==(const Line&) const = default;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The lines behind a leading UTF-8 BOM, which the editor keeps apart from the first line.
std::vector<Line> Lines(std::string_view text) {
    if (text.starts_with(kBom)) {
        text.remove_prefix(kBom.size());
    }
    const std::string content(text);
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t nl = content.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back({content.substr(start), ""});
            break;
        }
        const bool cr = nl > start && content[nl - 1] == '\r';
        lines.push_back({content.substr(start, nl - start - (cr ? 1 : 0)), cr ? "\r\n" : "\n"});
        start = nl + 1;
    }
    return lines;
}

// A name or value as the editor takes it: up to a NUL, line breaks as blanks.
std::string OneLine(std::string s) {
    s = s.substr(0, s.find('\0'));
    for (char& c : s) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return s;
}

std::string FileName(const std::string& utf8) {
    return std::string(Trim(platform::Utf8ToCp1250(OneLine(utf8))));
}

// Names from the file itself (UTF-8), so that replacing is reached as often as adding.
std::vector<std::string> Headers(const std::vector<Line>& lines) {
    std::vector<std::string> names;
    for (const Line& l : lines) {
        const std::string_view t = Trim(l.text);
        if (!t.empty() && t.front() == '[') {
            names.push_back(platform::Cp1250ToUtf8(Trim(t.substr(1, t.find(']') - 1))));
        }
    }
    return names;
}

std::vector<std::string> Keys(const std::vector<Line>& lines) {
    std::vector<std::string> names;
    for (const Line& l : lines) {
        const std::string_view t = Trim(l.text);
        const std::size_t eq = l.text.find('=');
        if (!t.empty() && t.front() != ';' && t.front() != '[' && eq != std::string::npos) {
            names.push_back(platform::Cp1250ToUtf8(Trim(std::string_view(l.text).substr(0, eq))));
        }
    }
    return names;
}

// A new key line, as WriteString adds it: the key as the file holds it, '=', and a value.
bool IsNewKeyLine(const Line& l, const std::string& key) {
    return !l.eol.empty() && l.text.starts_with(key + "=");
}

// The only differences between before and after are the written line (replaced in place, added
// to its section, or added with a new section at the end) and a line end given to a last line
// that had none.
void CheckOtherLinesKept(const std::vector<Line>& before, const std::vector<Line>& after,
                         const std::string& sec, const std::string& key) {
    std::size_t d = 0;
    while (d < before.size() && d < after.size() && before[d] == after[d]) {
        ++d;
    }
    if (d == before.size() && d == after.size()) {
        return; // the key had this value already
    }
    std::size_t added = d;
    const std::string lastWas = d < before.size() ? before[d].text : std::string();
    const std::string lastNow = d < after.size() ? after[d].text + after[d].eol : std::string();
    if (d + 1 == before.size() && before[d].eol.empty() &&
        (lastNow == lastWas + "\n" || lastNow == lastWas + "\r\n")) {
        // The last line got its line end (a line that ends in a lone CR reads as a CR LF line
        // then); the rest is added behind it.
        added = d + 1;
    } else if (d < before.size()) {
        if (after.size() == before.size()) {
            // Replaced in place: the key and the blanks up to '=' stay, and so does the line end.
            const std::size_t eq = before[d].text.find('=');
            FUZZ_CHECK(eq != std::string::npos);
            FUZZ_CHECK(after[d].text.compare(0, eq + 1, before[d].text, 0, eq + 1) == 0);
            FUZZ_CHECK(after[d].eol == before[d].eol);
            FUZZ_CHECK(std::equal(before.begin() + d + 1, before.end(), after.begin() + d + 1));
            return;
        }
        // Added inside the file: one new line, the rest moved down by one.
        FUZZ_CHECK(after.size() == before.size() + 1);
        FUZZ_CHECK(IsNewKeyLine(after[d], key));
        FUZZ_CHECK(std::equal(before.begin() + d, before.end(), after.begin() + d + 1));
        return;
    }
    // Added at the end: the key into the last section, or a new section with the key.
    const std::size_t count = after.size() - added;
    FUZZ_CHECK(added == before.size() && (count == 1 || count == 2));
    if (count == 2) {
        FUZZ_CHECK(after[added].text == "[" + sec + "]" && !after[added].eol.empty());
    }
    FUZZ_CHECK(IsNewKeyLine(after.back(), key));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    FuzzedDataProvider in(data + 1, size - 1);
    std::string section = in.ConsumeRandomLengthString(40);
    std::string key = in.ConsumeRandomLengthString(40);
    const std::string value = in.ConsumeRandomLengthString(80);
    const std::string content = in.ConsumeRemainingBytesAsString();
    const std::vector<Line> before = Lines(content);

    if ((flags & 1) != 0) {
        const auto names = Headers(before);
        if (!names.empty()) {
            section = names[section.size() % names.size()];
        }
    }
    if ((flags & 2) != 0) {
        const auto names = Keys(before);
        if (!names.empty()) {
            key = names[key.size() % names.size()];
        }
    }

    const fs::path file = Folder() / "t.ini";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    PrivateProfile ini(file);
    FUZZ_CHECK(ini.Load());
    FUZZ_CHECK(ini.Text() == content);
    if ((flags & 4) != 0) {
        FUZZ_CHECK(ini.Save());
        FUZZ_CHECK(ReadAll(file) == content);
    }

    if (!ini.WriteString(section, key, value)) {
        FUZZ_CHECK(ini.Text() == content);
        return 0;
    }
    const std::string once = ini.Text();
    const std::string expected = platform::Cp1250ToUtf8(platform::Utf8ToCp1250(OneLine(value)));
    FUZZ_CHECK(ini.ReadString(section, key, "\x01") == expected);
    // Names are looked up the same way for reading, whatever the case and blanks around them.
    std::string otherCase = " " + key + "\t";
    for (char& c : otherCase) {
        c = (c >= 'a' && c <= 'z')   ? static_cast<char>(c - 32)
            : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32)
                                     : c;
    }
    FUZZ_CHECK(ini.ReadString("\t" + section + " ", otherCase, "\x01") == expected);

    FUZZ_CHECK(std::string_view(once).starts_with(kBom) == std::string_view(content).starts_with(kBom));
    CheckOtherLinesKept(before, Lines(once), FileName(section), FileName(key));

    FUZZ_CHECK(ini.WriteString(section, key, value));
    FUZZ_CHECK(ini.Text() == once);

    if ((flags & 8) != 0) {
        FUZZ_CHECK(ini.Save());
        FUZZ_CHECK(ReadAll(file) == once);
        PrivateProfile again(file);
        FUZZ_CHECK(again.Load());
        FUZZ_CHECK(again.ReadString(section, key, "\x01") == expected);
    }
    return 0;
}
