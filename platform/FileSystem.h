#pragma once
// Files and directories with Windows semantics. Paths are narrow text in the system code page.
// Every failing call leaves the system error code for GetLastError.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// One entry of a directory listing; times are Unix seconds.
struct FindData {
    std::string name;  // file name only, without the directory
    uint32_t attributes = 0;
    int64_t lastWriteTime = 0;
    uint64_t size = 0;  // bytes
};

// Creates one directory (no parents). An existing directory counts as success.
bool CreateDirectory(const std::string& path);
bool DeleteFile(const std::string& path);
// Renames a file; fails when `to` already exists, as on Windows.
bool MoveFile(const std::string& from, const std::string& to);

// kInvalidFileAttributes when the path does not exist.
uint32_t GetFileAttributes(const std::string& path);
// Only kFileAttributeReadOnly has an effect; other bits are ignored.
bool SetFileAttributes(const std::string& path, uint32_t attributes);

// Lists the entries of a directory whose names match the wildcard pattern after the last
// separator of `pathPattern` ("dir/*.gz"); names match without regard to case, "." and ".."
// are never listed. An existing directory without matches gives true and an empty list.
bool FindFiles(const std::string& pathPattern, std::vector<FindData>& entries);

// Size of the file system that holds `path`, and the bytes the caller could still write there.
bool GetDiskSpace(const std::string& path, uint64_t& totalBytes, uint64_t& availableBytes);

// Creation and last-write time of a file, in Unix seconds.
bool GetFileTimes(const std::string& path, int64_t& creationTime, int64_t& lastWriteTime);
bool SetFileLastWriteTime(const std::string& path, int64_t lastWriteTime);

// Opens a C stream that other processes may read and write while it is open (_fsopen with no
// sharing restriction); the handle is not inherited by child processes. nullptr on failure.
// Never opens through a symbolic link. A file it creates gets mode 0640 (its owner reads and
// writes, the owner's group reads); a file opened for writing that others may read or write
// and that belongs to the caller is brought down to that mode. Logs are written this way.
std::FILE* OpenFileShared(const std::string& path, const char* mode);

// A C runtime descriptor of `path` for writing, created or emptied, with the modes and the
// link rule of OpenFileShared; -1 on failure. For libraries that write through a descriptor
// (zlib); CloseFileDescriptor closes one they did not take over.
int CreateFileDescriptor(const std::string& path);
void CloseFileDescriptor(int descriptor);

}  // namespace platform
