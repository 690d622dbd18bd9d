#pragma once
// What the provider knows about the process it is loaded into: decided once at attach and read
// by every intercepting thread without a lock afterwards (only the record counter changes).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/channel/DriverChannelWriter.h"
#include "common/channel/InternalMsg.h"
#include "driver/DriverLog.h"
#include "driver/LocalAddressList.h"
#include "platform/DebugOutput.h"
#include "platform/WinsockSpi.h"

struct DriverState {
    std::u16string processPath;
    std::string processPathText;  // the same as UTF-8, for the debug lines
    // The process the records are counted for: a forked child starts its own count from 0.
    std::atomic<uint32_t> pid{0};
    LocalAddressList localAddresses;
    std::vector<std::u16string> whiteList;
    bool doNothing = false;
    char16_t userName[kInternalMsgNameChars] = {};
    char16_t groupName[kInternalMsgNameChars] = {};
    std::atomic<uint32_t> recordCounter{0};
    // Connects to native IPv6 destinations, which no record can carry.
    std::atomic<uint32_t> ipv6Connects{0};
    // Its debug lines are formatted only when the debug output goes somewhere.
    DriverChannelWriter channel{kDriverChannelPrefix,
                                platform::IsDebugOutputEnabled() ? &DriverChannelLog : nullptr};

    // The next provider's procedures, replaced by every successful start-up.
    platform::WSPPROC_TABLE nextProcTable{};
    std::mutex startupLock;

    // Connects inside the interception, and whether the process is going away: the channel is
    // closed at detach only when no thread is using it.
    std::atomic<int> connectsInFlight{0};
    std::atomic<bool> detached{false};
};

// The process's state, attaching first when this is the first use in the process (thread-safe);
// null when attach could not allocate it. It is never freed: threads of a process that is
// exiting may still be connecting after the library's detach ran.
DriverState* Driver();

// Attach (run by the first Driver()) and detach (the entry point's), in the order of their steps.
void ProcessAttach();
void ProcessDetach();

// Whether the destination (dotted text) is this host.
bool IsLocalHostIPAddrs(const char* address);
