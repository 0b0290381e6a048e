// A settings file in the Windows private-profile form, edited line by line so that everything
// the program does not write (comments, unknown keys and sections, their order, line ends) stays
// byte for byte as it was. Names and values are UTF-8 here and Windows-1250 on disk, unless the
// owner of a file of its own says that it is UTF-8 (SetEncoding).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class PrivateProfile {
  public:
    explicit PrivateProfile(std::filesystem::path file);

    // The encoding of the file's bytes; Windows-1250 unless set. The program's own settings file is
    // always Windows-1250; a file that only the gateway reads may be either (Codepage.h judges).
    enum class Encoding { Cp1250, Utf8 };
    void SetEncoding(Encoding encoding) { encoding_ = encoding; }

    // Reads the file. A missing file reads as an empty one and counts as success; a file that
    // exists but cannot be read leaves the profile empty and returns false, and Save then refuses
    // to replace it.
    bool Load();

    // Section and key names match without regard to letter case and to blanks around them; the
    // value comes back trimmed and without one pair of enclosing double quotes. The fallback is
    // returned when the key is absent.
    std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;

    // Replaces the whole old value in place (the blanks between '=' and the value stay), or adds the
    // key at the end of its section, or adds the section at the end of the file. Names are looked
    // up as ReadString looks them up. Line breaks in names and value become blanks and each ends at
    // a NUL, so nothing written can start a line of its own. A value that ReadString would not give
    // back as it is (blanks at an edge, or enclosing double quotes) is stored in double quotes.
    // False, with the file unchanged, for a name that no line can hold: a key with '=' or one that
    // begins with ';' or '[' (it would read as a comment or a section), a section name with ']'.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);

    // Writes the whole file through a temporary file beside it and a rename; a symbolic link is
    // written through to its target. The temporary file has the final permissions before anything
    // is written to it, and temporaries that an interrupted save left behind are removed. False
    // when the save failed, with the reason (Czech, for the operator) in *error; the file that was
    // there stays as it was, and so does a file that is read-only.
    bool Save(std::string* error = nullptr) const;

    // The bytes that Save writes.
    std::string Text() const;

    // An editor working in UTF-8 may put this mark at the start of the file: it is kept, but is no
    // part of the first line.
    static constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

    const std::filesystem::path& File() const { return file_; }

  private:
    struct Line {
        std::string text; // Windows-1250, without the line end
        std::string eol;  // "\r\n", "\n", or empty for a last line without one
    };

    // Index of the header line of the section, or lines_.size().
    std::size_t FindSection(const std::string& section) const;
    // End of the section whose header is at index: the next header line or lines_.size().
    std::size_t SectionEnd(std::size_t header) const;
    std::size_t FindKey(std::size_t header, const std::string& key) const;
    const std::string& NewLineEnd() const;

    std::filesystem::path file_;
    std::vector<Line> lines_;
    bool unreadable_ = false;
    bool bom_ = false;
    Encoding encoding_ = Encoding::Cp1250;
};

} // namespace platform
