#pragma once
// Thread #1: waits for the host's session source, then hands every session logon and logoff
// to a processing thread of its own until the exit flag is set.
#include <cstdint>

// How long the session source may take to appear before the thread gives up.
inline constexpr uint32_t kSessionSourceReadyWaitMs = 60000;
// One pass of the notification loop lasts at most this long.
inline constexpr uint32_t kMonitorPassMs = 100;

// The thread procedure started by ThreadsInitialize: 0 after a normal stop, -1 when the
// source did not become ready within `readyWaitMs` or could not be watched.
uint32_t ThreadMonitorWinUserLogOnOff(uint32_t readyWaitMs = kSessionSourceReadyWaitMs);
