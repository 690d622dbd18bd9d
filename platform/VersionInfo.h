#pragma once
// Version facts about files and the running system.
#include <cstdint>
#include <string>

namespace platform {

// The fixed file version (four 16-bit parts, most significant first) that a program carries;
// false when the file has none.
bool ReadFileVersion(const std::u16string& path, uint16_t parts[4]);

// A one-line description of the running operating system, e.g.
// "Debian GNU/Linux 12 (bookworm), kernel 6.1.0, 64-bit".
bool GetOperatingSystemDescription(std::string& description);

}  // namespace platform
