// The settings editor's file-system steps where POSIX systems differ from Windows: locks on the
// temporary file, permissions taken over from the file it replaces.
#include "platform/PrivateProfileFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform::profile_file {

const std::string kNativeLineEnd = "\n";

std::FILE* OpenForReading(const std::filesystem::path& file) {
    return std::fopen(file.c_str(), "rb");
}

// Read-only as the read-only attribute is: no write permission for anyone, even for a user whom
// the system would let write, or none for this user.
bool IsReadOnly(const std::filesystem::path& file, const std::filesystem::file_status& status) {
    using std::filesystem::perms;
    const perms anyWrite = perms::owner_write | perms::group_write | perms::others_write;
    return (status.permissions() & anyWrite) == perms::none || ::access(file.c_str(), W_OK) != 0;
}

// A save holds an exclusive lock on its temporary until the rename, so a temporary that can be
// locked is one that an interrupted save left behind.
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& fileName) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!IsOurTemporary(path.filename().string(), fileName)) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
}

class PosixTempFile final : public TempFile {
  public:
    // Created with the permissions of the file it replaces (a new file gets the usual ones), and
    // locked, so that no other save takes it for abandoned.
    bool Create(const std::filesystem::path& path, const std::filesystem::path& target, int& error) override {
        struct stat old {};
        const bool replaces = ::stat(target.c_str(), &old) == 0;
        const mode_t mode = replaces ? (old.st_mode & 07777) : 0666;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            error = errno;
            return false;
        }
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
            named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            // A cleaner took it for abandoned between the open and the lock: another name then.
            error = EEXIST;
            Close();
            return false;
        }
        if (replaces && ::fchmod(fd, mode) != 0) { // the umask may have narrowed it
            error = errno;
            ::unlink(path.c_str());
            Close();
            return false;
        }
        return true;
    }
    bool Write(const std::string& content) override {
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return ::fsync(fd) == 0;
    }
    bool Close() override {
        const bool ok = fd < 0 || ::close(fd) == 0;
        fd = -1;
        return ok;
    }
    // The lock stays until the temporary has its final name.
    bool CloseBeforeRename() override { return true; }
    ~PosixTempFile() override { PosixTempFile::Close(); }

  private:
    int fd = -1;
};

std::unique_ptr<TempFile> NewTempFile() {
    return std::make_unique<PosixTempFile>();
}

} // namespace platform::profile_file
