#pragma once
// Small files that readers must only ever see whole (status files). Paths are narrow UTF-8.
// Every failing call leaves the system error code for GetLastError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Writes `contents` into a new temporary file beside `path` with the permission bits `mode`
// (not narrowed by the umask) and renames it over `path`: a reader opens the old file or the
// new one, never a part of either. A symbolic link at `path` is replaced, not followed.
bool WriteFileReplacing(const std::string& path, std::string_view contents, uint32_t mode);

// Reads a whole regular file of at most `maxSize` bytes; false (EFBIG) when it is larger.
bool ReadSmallFile(const std::string& path, size_t maxSize, std::string& contents);

}  // namespace platform
