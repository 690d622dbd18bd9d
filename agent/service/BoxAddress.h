#pragma once
#include <cstdint>

// The box address (network byte order, 0 until read): from [Device] KestrixIp at start, and
// replaced at run time by the settings tool channel.
uint32_t GetBoxAddress();
void SetBoxAddress(uint32_t address);

// Logs the box address in force as an "[Always log]" line; 0 means any remote host may be the
// box (the WARNING of the socket monitor says so as well).
void LogBoxAddressInForce(uint32_t address);
