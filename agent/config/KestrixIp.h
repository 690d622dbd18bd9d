#pragma once
#include <cstdint>
#include <string>

// The box address from [Device] KestrixIp (network byte order; 0 when unset).
uint32_t GetKestrixIpFromINI();
uint32_t GetKestrixIpFromINI(const std::u16string& iniFile);
