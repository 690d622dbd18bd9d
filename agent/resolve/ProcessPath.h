#pragma once
// The program file a process runs.
#include <cstdint>
#include <string>

namespace process {

// Full path of the process's program; true when a non-empty path was found. `path` is left
// empty otherwise.
bool GetProcessFullPath(uint32_t pid, std::u16string& path);

}  // namespace process
