#pragma once
#include <cstdint>

// The box address (network byte order, 0 until read): from [Device] KestrixIp at start, and
// replaced at run time by the settings tool channel.
uint32_t GetBoxAddress();
void SetBoxAddress(uint32_t address);
