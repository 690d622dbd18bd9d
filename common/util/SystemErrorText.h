#pragma once
#include <cstdint>
#include <string>

// "[" + code + "]" + the system's message for the code; quoted in every "reason: '%s'" line.
std::string GetSystemErrorText(uint32_t code);
// The same for the calling thread's last error.
std::string GetLastErrorText();
