// The settings editor's steps that differ between systems (PrivateProfile_posix.cpp,
// PrivateProfile_win.cpp); the editing itself is the same everywhere.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::profile_file {

// The line end of a file that has none yet.
extern const std::string kNativeLineEnd;

// The file opened for reading bytes; nullptr when it cannot be.
std::FILE* OpenForReading(const std::filesystem::path& file);

// Whether a save must leave the file alone because the operator marked it read-only.
bool IsReadOnly(const std::filesystem::path& file, const std::filesystem::file_status& status);

// Temporary files are named "." + file name + "." + 8 hexadecimal digits + ".tmp".
bool IsOurTemporary(const std::string& name, const std::string& fileName);

// Removes the temporaries of fileName in folder that an interrupted save left behind, and only those.
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& fileName);

// The temporary file of a save, until it takes the target's name.
class TempFile {
  public:
    virtual ~TempFile() = default;
    // EEXIST in error asks for another name.
    virtual bool Create(const std::filesystem::path& path, const std::filesystem::path& target,
                        int& error) = 0;
    // All of content, on the disk.
    virtual bool Write(const std::string& content) = 0;
    virtual bool Close() = 0;
    // What must happen before the rename; the file stays open where the system allows it.
    virtual bool CloseBeforeRename() = 0;
};

std::unique_ptr<TempFile> NewTempFile();

} // namespace platform::profile_file
