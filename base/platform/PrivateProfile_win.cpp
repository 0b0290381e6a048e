// The settings editor's file-system steps on Windows, which renames only a closed file and marks a
// read-only file by its attribute.
#include "platform/PrivateProfileFile.h"

#include <io.h>

#include <cerrno>
#include <system_error>

namespace platform::profile_file {

const std::string kNativeLineEnd = "\r\n";

std::FILE* OpenForReading(const std::filesystem::path& file) {
    return _wfopen(file.c_str(), L"rb");
}

bool IsReadOnly(const std::filesystem::path& file, const std::filesystem::file_status& status) {
    (void)file;
    using std::filesystem::perms;
    return (status.permissions() & perms::owner_write) == perms::none;
}

// A temporary that another save still has open cannot be removed, so only abandoned ones go.
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& fileName) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsOurTemporary(it->path().filename().string(), fileName) && it->is_regular_file(ec)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

class WinTempFile final : public TempFile {
  public:
    bool Create(const std::filesystem::path& path, const std::filesystem::path& /*target*/,
                int& error) override {
        f = _wfopen(path.c_str(), L"wbx");
        error = f == nullptr ? errno : 0;
        return f != nullptr;
    }
    bool Write(const std::string& content) override {
        bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
        ok = std::fflush(f) == 0 && ok;
        return ok && _commit(_fileno(f)) == 0;
    }
    bool Close() override {
        const bool ok = f == nullptr || std::fclose(f) == 0;
        f = nullptr;
        return ok;
    }
    // Windows renames only a closed file.
    bool CloseBeforeRename() override { return Close(); }
    ~WinTempFile() override { WinTempFile::Close(); }

  private:
    std::FILE* f = nullptr;
};

std::unique_ptr<TempFile> NewTempFile() {
    return std::make_unique<WinTempFile>();
}

} // namespace platform::profile_file
