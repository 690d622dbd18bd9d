// Files and directories over the W file functions. Narrow paths are UTF-8 and become UTF-16 here,
// so every name the file system holds can be reached.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "platform/win32/WideText.h"

namespace platform {

namespace {

// The FILETIME tick count (100 ns units) at the Unix epoch; subtracting it turns a FILETIME into
// time since the Unix epoch.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

// Joins the two 32-bit halves into one tick count, then drops the offset and divides by ten
// million. The division truncates toward zero, so the epoch plus 25,000,000 ticks gives 2 seconds.
int64_t ToUnixSeconds(const FILETIME& time) {
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                               time.dwLowDateTime);
    return (ticks - kUnixEpochIn100ns) / 10000000;
}

// Reverses ToUnixSeconds: 1 second becomes the offset plus 10,000,000 ticks, split into a low and
// a high DWORD.
FILETIME FromUnixSeconds(int64_t seconds) {
    const uint64_t ticks = static_cast<uint64_t>(seconds * 10000000 + kUnixEpochIn100ns);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Returns INVALID_HANDLE_VALUE on failure; the caller closes any handle it gets.
HANDLE OpenForAttributes(const std::string& path, DWORD access) {
    // FILE_FLAG_BACKUP_SEMANTICS opens directories as well.
    return ::CreateFileW(win32::Wide(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

// Succeeds also when the path already exists as a directory, so repeated calls are harmless. An
// existing file of that name still fails.
bool CreateDirectory(const std::string& path) {
    if (::CreateDirectoryW(win32::Wide(path).c_str(), nullptr)) {
        return true;
    }
    // Kept because GetFileAttributes may overwrite the last error before it is restored for the
    // caller.
    const DWORD error = ::GetLastError();
    const uint32_t attributes =
        error == ERROR_ALREADY_EXISTS ? GetFileAttributes(path) : kInvalidFileAttributes;
    if (attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory) != 0) {
        return true;
    }
    ::SetLastError(error);
    return false;
}

bool DeleteFile(const std::string& path) {
    return ::DeleteFileW(win32::Wide(path).c_str()) != 0;
}

bool MoveFile(const std::string& from, const std::string& to) {
    return ::MoveFileExW(win32::Wide(from).c_str(), win32::Wide(to).c_str(), 0) != 0;
}

uint32_t GetFileAttributes(const std::string& path) {
    return ::GetFileAttributesW(win32::Wide(path).c_str());
}

// Only the read-only bit changes: it is cleared, then set again from the kFileAttributeReadOnly
// bit of attributes. Every other attribute keeps its current value. With current READONLY|ARCHIVE
// and attributes 0, ARCHIVE is written; when nothing differs, no write is made.
bool SetFileAttributes(const std::string& path, uint32_t attributes) {
    const std::wstring wide = win32::Wide(path);
    const DWORD current = ::GetFileAttributesW(wide.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    DWORD updated = current & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    updated |= attributes & kFileAttributeReadOnly;
    return updated == current || ::SetFileAttributesW(wide.c_str(), updated) != 0;
}

// Lists the matches as UTF-8 names with Unix-second write times and 64-bit sizes, leaving out "."
// and "..".
bool FindFiles(const std::string& pathPattern, std::vector<FindData>& entries) {
    entries.clear();
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(win32::Wide(pathPattern).c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // No match in an existing directory is an empty list, not a failure.
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    // A do-while, because FindFirstFileExW has already filled in the first match.
    do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") {
            continue;
        }
        entries.push_back(FindData{
            win32::Narrow(name), found.dwFileAttributes, ToUnixSeconds(found.ftLastWriteTime),
            (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
    } while (::FindNextFileW(search, &found));
    // FindNextFileW ends the loop by failing; only ERROR_NO_MORE_FILES means the whole listing was
    // read.
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        ::SetLastError(error);
        return false;
    }
    return true;
}

// A missing path or a file falls back to its directory, keeping the separator. For example
// "C:\logs\a.txt" becomes "C:\logs\", and a name without a separator becomes ".".
bool GetDiskSpace(const std::string& path, uint64_t& totalBytes, uint64_t& availableBytes) {
    // The call takes a directory: the file's own, or the path itself when it is one.
    std::string directory = path;
    const uint32_t attributes = GetFileAttributes(path);
    if (attributes == kInvalidFileAttributes || (attributes & kFileAttributeDirectory) == 0) {
        const std::string::size_type split = path.find_last_of("\\/");
        directory = split == std::string::npos ? "." : path.substr(0, split + 1);
    }
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    // available is the space this caller may use, which can be less than the volume's free space.
    if (!::GetDiskFreeSpaceExW(win32::Wide(directory).c_str(), &available, &total, nullptr)) {
        return false;
    }
    totalBytes = total.QuadPart;
    availableBytes = available.QuadPart;
    return true;
}

bool GetFileTimes(const std::string& path, int64_t& creationTime, int64_t& lastWriteTime) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(win32::Wide(path).c_str(), GetFileExInfoStandard, &data)) {
        return false;
    }
    creationTime = ToUnixSeconds(data.ftCreationTime);
    lastWriteTime = ToUnixSeconds(data.ftLastWriteTime);
    return true;
}

// Null creation and access times leave those two times unchanged. The error is saved before
// CloseHandle so the caller sees SetFileTime's result.
bool SetFileLastWriteTime(const std::string& path, int64_t lastWriteTime) {
    HANDLE file = OpenForAttributes(path, FILE_WRITE_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const FILETIME time = FromUnixSeconds(lastWriteTime);
    const bool ok = ::SetFileTime(file, nullptr, nullptr, &time) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return ok;
}

// _SH_DENYNO lets other handles read and write the file while it is open. On failure, the CRT's
// _doserrno becomes the thread's last error.
std::FILE* OpenFileShared(const std::string& path, const char* mode) {
    // "N": not inherited by child processes. Files take the ACL their directory passes on; the
    // POSIX mode rules have no counterpart here.
    std::wstring wideMode = win32::Wide(mode);
    wideMode += L'N';
    std::FILE* file = ::_wfsopen(win32::Wide(path).c_str(), wideMode.c_str(), _SH_DENYNO);
    if (file == nullptr) {
        ::SetLastError(static_cast<DWORD>(_doserrno));
    }
    return file;
}

// Opens write-only and truncates any existing file. Returns -1 with the last error set on failure.
int CreateFileDescriptor(const std::string& path) {
    int descriptor = -1;
    const errno_t result = ::_wsopen_s(&descriptor, win32::Wide(path).c_str(),
                                       _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                                       _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (result != 0) {
        ::SetLastError(static_cast<DWORD>(_doserrno));
        return -1;
    }
    return descriptor;
}

// Ignores negative values, so the -1 from a failed CreateFileDescriptor can be passed straight in.
void CloseFileDescriptor(int descriptor) {
    if (descriptor >= 0) {
        ::_close(descriptor);
    }
}

}  // namespace platform
