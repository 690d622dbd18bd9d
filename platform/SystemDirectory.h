#pragma once
// The Windows directory (GetWindowsDirectory): where the system-wide files of this system live,
// SysProc.ini and the socket provider catalog among them. On POSIX it is /etc/kiv; the
// environment variable KIV_SYSTEM_DIR names another one for tests, and setuid programs ignore
// it. Neither function allocates, so code that runs inside every process may use them.
#include <cstddef>
#include <cstdint>

namespace platform {

// Copies the directory, without a trailing separator, into `buffer` of `size` units: the
// number of units copied without the terminating zero; when `buffer` is too small, the size it
// needs with the zero (nothing copied); 0 on failure.
uint32_t GetWindowsDirectoryW(char16_t* buffer, uint32_t size);

// The same directory as narrow (UTF-8) text; same results, in bytes.
size_t GetWindowsDirectoryUtf8(char* buffer, size_t size);

}  // namespace platform
