#pragma once
// The calling thread's last system error code and the system's text for a code.
#include <cstdint>
#include <string>

namespace platform {

uint32_t GetLastError();
void SetLastError(uint32_t code);
// The system's message for the code, without the code and without trailing line breaks;
// empty when the system has no text for it.
std::string SystemMessage(uint32_t code);

}  // namespace platform
