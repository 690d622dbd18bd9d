// Whole-file replacement: a temporary beside the file, flushed, then moved over it in one step.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/ReplaceFile.h"

#include <algorithm>

#include "platform/win32/WideText.h"

namespace platform {

// The file is replaced as a whole: if the write, flush or move fails, it keeps its old contents,
// and the caller reads the cause through GetLastError.
bool WriteFileReplacing(const std::string& path, std::string_view contents, uint32_t /*mode*/) {
    // The file takes the ACL its directory passes on; POSIX permission bits have no meaning here.
    const std::wstring target = win32::Wide(path);
    // The temporary sits beside the target, so the move below stays on one volume. Its name
    // carries the process and thread ids, so two writers of one file never share a temporary.
    const std::wstring temporary = target + L".tmp." + std::to_wstring(::GetCurrentProcessId()) +
                                   L"." + std::to_wstring(::GetCurrentThreadId());
    // Share mode 0 keeps the temporary to this handle while it is written; CREATE_ALWAYS truncates
    // any temporary that an earlier failed call left behind.
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    size_t written = 0;
    while (ok && written < contents.size()) {
        // WriteFile takes a DWORD count, so the contents go out in pieces of at most 1 GiB: 3 GiB
        // of contents take three calls. A write that reports zero bytes ends the loop as a
        // failure.
        const DWORD chunk =
            static_cast<DWORD>(std::min<size_t>(contents.size() - written, 1u << 30));
        DWORD done = 0;
        ok = ::WriteFile(file, contents.data() + written, chunk, &done, nullptr) != 0 && done > 0;
        written += done;
    }
    ok = ok && ::FlushFileBuffers(file) != 0;
    // The error is taken before CloseHandle, which may change the last error, and is set again on
    // the way out.
    DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(file);
    if (ok && !::MoveFileExW(temporary.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        error = ::GetLastError();
    }
    // On any failure the temporary is removed, and the error from the first failing step is
    // restored.
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        ::SetLastError(error);
    }
    return ok;
}

bool ReadSmallFile(const std::string& path, size_t maxSize, std::string& contents) {
    HANDLE file = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(file, &size) != 0;
    DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ok && static_cast<uint64_t>(size.QuadPart) > maxSize) {
        ok = false;
        error = ERROR_FILE_TOO_LARGE;
    }
    if (ok) {
        contents.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        ok = ::ReadFile(file, contents.data(), static_cast<DWORD>(contents.size()), &read,
                        nullptr) != 0;
        error = ok ? ERROR_SUCCESS : ::GetLastError();
        // A file that shrank after its size was taken yields only the bytes read; a failed read
        // leaves contents empty.
        contents.resize(ok ? read : 0);
    }
    ::CloseHandle(file);
    ::SetLastError(error);
    return ok;
}

}  // namespace platform
