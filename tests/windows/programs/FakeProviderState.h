#pragma once
// What fake_provider.dll's WSPStartup was given and what it returned, read by provider_probe.exe
// through the DLL's export "FakeProvider".
#include <atomic>
#include <cstdint>

#include "platform/WinsockSpi.h"

struct FakeProviderState {
    std::atomic<int> startups{0};
    std::atomic<int> connects{0};
    uint16_t version = 0;
    platform::WSPUPCALLTABLE upcalls{};
    platform::WSAPROTOCOL_INFOW protocolInfo{};
    platform::WSPPROC_TABLE table{};
};

using FakeProviderFunction = FakeProviderState* (*)();
inline constexpr const char* kFakeProviderExport = "FakeProvider";
