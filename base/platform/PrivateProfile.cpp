/*
 * Reads and changes an INI file while keeping its comments, order, blank lines and line ends. Load
 * splits the file into lines_, each with its own line end; ReadString and WriteString work on
 * those lines in memory, and only Save puts them on disk, through a temporary file renamed over
 * the target. Names and values come in and go out as UTF-8, while lines_ holds the bytes of the
 * file's encoding, so names are converted before any search. A file that Load could not read is
 * marked unreadable_, and Save then refuses to replace it.
 */
#include "platform/PrivateProfile.h"

#include "platform/Codepage.h"
#include "platform/PrivateProfileFile.h"
#include "platform/Text.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

namespace platform {

namespace profile_file {

// Matches the names Save makes, such as ".trivex.ini.0a1b2c3d.tmp" for "trivex.ini": the head,
// eight hex digits and ".tmp". The exact length is tested first, which keeps the digit loop inside
// the name.
bool IsOurTemporary(const std::string& name, const std::string& fileName) {
    const std::string head = "." + fileName + ".";
    if (name.size() != head.size() + 8 + 4 || !name.starts_with(head) || !name.ends_with(".tmp")) {
        return false;
    }
    for (std::size_t i = head.size(); i < head.size() + 8; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace profile_file

namespace {

using namespace profile_file;

// Lower case of every Windows-1250 byte, Czech and the other Central European letters included,
// so that "PŘIPOJENÍ" finds "Připojení".
constexpr std::array<uint8_t, 256> MakeLowerTable() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[i] = static_cast<uint8_t>(i);
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        t[c] = static_cast<uint8_t>(c + 0x20);
    }
    for (int c = 0xC0; c <= 0xDE; ++c) {
        if (c != 0xD7) { // multiplication sign; 0xDF is sharp s and has no upper half here
            t[c] = static_cast<uint8_t>(c + 0x20);
        }
    }
    // Capitals outside 0xC0..0xDE have no common distance to their small letters: 0x8A to 0x9A is
    // 0x10, 0xA5 to 0xB9 is 0x14. Hence they are listed one by one.
    constexpr std::array<std::array<uint8_t, 2>, 9> pairs{{{0x8A, 0x9A},
                                                           {0x8C, 0x9C},
                                                           {0x8D, 0x9D},
                                                           {0x8E, 0x9E},
                                                           {0x8F, 0x9F},
                                                           {0xA3, 0xB3},
                                                           {0xA5, 0xB9},
                                                           {0xAA, 0xBA},
                                                           {0xAF, 0xBF}}};
    for (const auto& p : pairs) {
        t[p[0]] = p[1];
    }
    t[0xBC] = 0xBE; // L with caron
    return t;
}
constexpr std::array<uint8_t, 256> kLower = MakeLowerTable();

// Folding replaces one byte by one byte, so names of different length can never match. Both sides
// must already be in the file's encoding.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (kLower[static_cast<uint8_t>(a[i])] != kLower[static_cast<uint8_t>(b[i])]) {
            return false;
        }
    }
    return true;
}

// The closing bracket may be missing: "[Driver" gives the name "Driver", as find then returns npos
// and substr takes the rest. Text behind the bracket is ignored. name is a view into text and is
// set only when the result is true.
bool IsHeader(std::string_view text, std::string_view& name) {
    const std::string_view t = Trim(text);
    if (t.empty() || t.front() != '[') {
        return false;
    }
    const std::string_view rest = t.substr(1);
    name = Trim(rest.substr(0, rest.find(']')));
    return true;
}

// A key line holds '=' and is no comment; the value span is trimmed, offsets into text.
bool IsKeyLine(std::string_view text, std::string_view& key, std::size_t& valueBegin, std::size_t& valueEnd) {
    const std::string_view t = Trim(text);
    if (t.empty() || t.front() == ';' || t.front() == '[') {
        return false;
    }
    // The first '=' divides the line, so a value may itself contain '='. For "Port = 5 " the key
    // is "Port" and the value span is 7 to 8. With nothing but blanks behind '=', both offsets end
    // up at the end of the text.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    key = Trim(text.substr(0, eq));
    valueBegin = eq + 1;
    valueEnd = text.size();
    while (valueBegin < valueEnd && IsBlank(text[valueBegin])) {
        ++valueBegin;
    }
    while (valueEnd > valueBegin && IsBlank(text[valueEnd - 1])) {
        --valueEnd;
    }
    return true;
}

// Keeps a value on one line: a line break inside it would otherwise be read back as a further key
// or header. Everything from the first NUL on is dropped.
std::string CleanValue(std::string_view value) {
    std::string out(value.substr(0, value.find('\0')));
    for (char& c : out) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

std::string ToFile(std::string_view utf8, PrivateProfile::Encoding encoding) {
    return encoding == PrivateProfile::Encoding::Utf8 ? std::string(utf8) : Utf8ToCp1250(utf8);
}

// A section or key name as the file holds it: in the file's encoding, one line, blanks at the
// edges dropped (the reader drops them from the file's names too).
std::string FileName(std::string_view utf8, PrivateProfile::Encoding encoding) {
    return std::string(Trim(ToFile(CleanValue(utf8), encoding)));
}

// The reader trims a value and drops one pair of enclosing quotes; a value that this would change
// goes into quotes, which the reader then takes off again.
std::string StoredValue(std::string v) {
    // A value with a blank at either edge is wrapped, and so is one already in quotes: "a" with
    // its quotes is stored as ""a"", and the reader takes off the outer pair only. A lone quote
    // character stays bare, since the reader needs two characters to see a pair.
    const bool edgeBlank = !v.empty() && (IsBlank(v.front()) || IsBlank(v.back()));
    const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    return edgeBlank || quoted ? '"' + v + '"' : v;
}

std::string SystemReason(int error) {
    return std::generic_category().message(error);
}

// The file a save replaces: a symbolic link is followed to its target, so that the link stays.
bool ResolveLinks(std::filesystem::path& file) {
    // The limit ends a chain of links that leads back to itself. A path that does not exist counts
    // as no link, so a new file, or the missing target of a link, is accepted.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
            return true;
        }
        const std::filesystem::path link = std::filesystem::read_symlink(file, ec);
        if (ec) {
            return false;
        }
        // A relative link target counts from the folder of the link, not from the working folder.
        file = link.is_absolute() ? link : file.parent_path() / link;
    }
    return false;
}

} // namespace

// Only stores the path; the file is not read before Load.
PrivateProfile::PrivateProfile(std::filesystem::path file) : file_(std::move(file)) {}

bool PrivateProfile::Load() {
    lines_.clear();
    unreadable_ = false;
    bom_ = false;
    std::error_code ec;
    const auto status = std::filesystem::status(file_, ec);
    // A missing file is an empty profile, not an error, so a first Save can create it. This is
    // tested before ec, because status may set ec for a missing file as well.
    if (status.type() == std::filesystem::file_type::not_found) {
        return true;
    }
    std::FILE* f = nullptr;
    // Folders, pipes and devices are refused before opening; opening a pipe could wait for a
    // writer.
    if (!ec && status.type() == std::filesystem::file_type::regular) {
        f = OpenForReading(file_);
    }
    if (f == nullptr) {
        unreadable_ = true;
        return false;
    }
    std::string content;
    std::array<char, 65536> chunk;
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
        content.append(chunk.data(), n);
    }
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. Taking a
    // partial read for the whole file would make the next Save drop the rest.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        unreadable_ = true;
        return false;
    }

    std::size_t start = 0;
    // The mark stays out of the first line, where it would hide a header from IsHeader; Text()
    // puts it back.
    if (content.rfind(kUtf8Bom, 0) == 0) {
        bom_ = true;
        start = kUtf8Bom.size();
    }
    while (start < content.size()) {
        const std::size_t nl = content.find('\n', start);
        if (nl == std::string::npos) {
            lines_.push_back({content.substr(start), ""});
            break;
        }
        // The first test keeps the look back inside the current line. "a\r\nb" becomes "a" with
        // "\r\n" and "b" with an empty line end; right after loading, only the last line can have
        // an empty one.
        if (nl > start && content[nl - 1] == '\r') {
            lines_.push_back({content.substr(start, nl - 1 - start), "\r\n"});
        } else {
            lines_.push_back({content.substr(start, nl - start), "\n"});
        }
        start = nl + 1;
    }
    return true;
}

// Returns the index of the header line, or lines_.size() when there is none. Of several sections
// with the same name the first is used, for reading and writing alike.
std::size_t PrivateProfile::FindSection(const std::string& section) const {
    std::string_view name;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (IsHeader(lines_[i].text, name) && SameName(name, section)) {
            return i;
        }
    }
    return lines_.size();
}

std::size_t PrivateProfile::SectionEnd(std::size_t header) const {
    std::string_view name;
    std::size_t i = header + 1;
    while (i < lines_.size() && !IsHeader(lines_[i].text, name)) {
        ++i;
    }
    return i;
}

// Returns SectionEnd(header) when the key is missing, so callers compare with that and not with
// lines_.size(). The first of several equal keys wins.
std::size_t PrivateProfile::FindKey(std::size_t header, const std::string& key) const {
    const std::size_t end = SectionEnd(header);
    std::string_view name;
    std::size_t vb, ve;
    for (std::size_t i = header + 1; i < end; ++i) {
        if (IsKeyLine(lines_[i].text, name, vb, ve) && SameName(name, key)) {
            return i;
        }
    }
    return end;
}

// Added lines take the first line end found in the file, so a file with "\r\n" keeps it; the
// native one serves an empty file.
const std::string& PrivateProfile::NewLineEnd() const {
    for (const Line& line : lines_) {
        if (!line.eol.empty()) {
            return line.eol;
        }
    }
    return kNativeLineEnd;
}

std::string PrivateProfile::ReadString(std::string_view section, std::string_view key,
                                       std::string_view fallback) const {
    const std::string sec = FileName(section, encoding_);
    const std::string k = FileName(key, encoding_);
    const std::size_t header = FindSection(sec);
    if (header == lines_.size()) {
        return std::string(fallback);
    }
    const std::size_t at = FindKey(header, k);
    std::string_view name;
    std::size_t vb, ve;
    // The fallback stands in for a missing section or key only. A key present with nothing behind
    // '=' gives an empty string.
    if (at == SectionEnd(header) || !IsKeyLine(lines_[at].text, name, vb, ve)) {
        return std::string(fallback);
    }
    std::string_view value = std::string_view(lines_[at].text).substr(vb, ve - vb);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return encoding_ == Encoding::Utf8 ? std::string(value) : Cp1250ToUtf8(value);
}

bool PrivateProfile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string sec = FileName(section, encoding_);
    const std::string k = FileName(key, encoding_);
    // Refuses names that would read back as something else: a key "a=b" would return as key "a", a
    // ']' would cut the section name short, and a leading ';' or '[' would make the line a comment
    // or a header. Nothing has been changed at this point.
    if (sec.find(']') != std::string::npos || k.find('=') != std::string::npos ||
        (!k.empty() && (k.front() == ';' || k.front() == '['))) {
        return false;
    }
    const std::string v = StoredValue(ToFile(CleanValue(value), encoding_));
    // A copy, because NewLineEnd() may return a reference into lines_, and adding lines below can
    // move its elements.
    const std::string eol = NewLineEnd();

    const std::size_t header = FindSection(sec);
    if (header == lines_.size()) {
        // Without a line end on the old last line the new header would be glued to it, as in
        // "x=1[Name]".
        if (!lines_.empty() && lines_.back().eol.empty()) {
            lines_.back().eol = eol;
        }
        lines_.push_back({"[" + sec + "]", eol});
        lines_.push_back({k + "=" + v, eol});
        return true;
    }

    const std::size_t end = SectionEnd(header);
    const std::size_t at = FindKey(header, k);
    if (at != end) {
        std::string_view name;
        std::size_t vb, ve;
        IsKeyLine(lines_[at].text, name, vb, ve);
        // Everything behind the value belongs to it too: blanks left there would pile up. Without
        // a value the blanks behind '=' would end the line, and a CR there would change its end.
        if (v.empty()) {
            vb = lines_[at].text.find('=') + 1;
        }
        // Everything up to the value stays as the file had it, including the spelling of the key:
        // "Port = 5 " set to 7 becomes "Port = 7".
        lines_[at].text.replace(vb, std::string::npos, v);
        return true;
    }

    // After the last non-blank line of the section, so blank lines before the next section stay.
    std::size_t insertAt = end;
    // With the header at 3, keys at 4 and 5, a blank line at 6 and the next header at 7, the new
    // key goes in at 6. In a section without keys the search stops right below the header.
    while (insertAt > header + 1 && Trim(lines_[insertAt - 1].text).empty()) {
        --insertAt;
    }
    if (lines_[insertAt - 1].eol.empty()) {
        lines_[insertAt - 1].eol = eol;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), Line{k + "=" + v, eol});
    return true;
}

std::string PrivateProfile::Text() const {
    std::string content = bom_ ? std::string(kUtf8Bom) : std::string();
    for (const Line& line : lines_) {
        content += line.text;
        content += line.eol;
    }
    return content;
}

// The target keeps its old content until the rename, so a failure before it leaves the file as it
// was. error is written only on failure and may be null.
bool PrivateProfile::Save(std::string* error) const {
    const auto fail = [error](std::string why) {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return false;
    };
    if (unreadable_) {
        return fail("soubor nelze přečíst");
    }
    const std::string content = Text();
    std::filesystem::path target = file_;
    if (!ResolveLinks(target)) {
        return fail("symbolický odkaz nevede k souboru");
    }
    std::error_code ec;
    const auto old = std::filesystem::status(target, ec);
    // On POSIX a rename needs rights to the folder, not to the file it replaces, so a read-only
    // file would be replaced without this test.
    if (!ec && std::filesystem::exists(old) && IsReadOnly(target, old)) {
        return fail("soubor je jen pro čtení");
    }
    // The temporary file is made beside the target, as a rename cannot be relied on across file
    // systems. A bare file name has no parent path, hence ".".
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string fileName = target.filename().string();
    RemoveStaleTemporaries(folder, fileName);

    std::random_device seed;
    std::mt19937 random(seed());
    std::filesystem::path temp;
    const std::unique_ptr<TempFile> file = NewTempFile();
    int createError = 0;
    bool created = false;
    for (int attempt = 0; attempt < 16 && !created; ++attempt) {
        char suffix[16];
        // The suffix is 13 characters and a terminating NUL, which fits in 16. Its form must stay
        // in step with IsOurTemporary.
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
        temp = folder / ("." + fileName + suffix);
        created = file->Create(temp, target, createError);
        // Only a name already taken is worth another try with a new number; any other error would
        // come back each time.
        if (!created && createError != EEXIST) {
            break;
        }
    }
    if (!created) {
        return fail("nelze vytvořit dočasný soubor: " + SystemReason(createError));
    }
    if (!file->Write(content)) {
        // errno is saved first, since closing and removing the file may overwrite it.
        const int writeError = errno;
        file->Close();
        std::filesystem::remove(temp, ec);
        return fail("zápis selhal: " + SystemReason(writeError));
    }
    if (!file->CloseBeforeRename()) {
        const int closeError = errno;
        std::filesystem::remove(temp, ec);
        return fail("zápis selhal: " + SystemReason(closeError));
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        // The text is taken before remove, which reuses ec and would replace the reason for the
        // failed rename.
        const std::string reason = ec.message();
        file->Close();
        std::filesystem::remove(temp, ec);
        return fail("soubor nelze nahradit: " + reason);
    }
    file->Close(); // the data reached the disk before the rename
    return true;
}

} // namespace platform
