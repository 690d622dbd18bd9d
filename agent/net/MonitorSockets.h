#pragma once
// Thread #2: the listeners of the web UI (4131), the box (4132) and the settings tool (4134),
// and the start of one thread per accepted connection.
#include <cstdint>
#include <functional>

#include "agent/net/OneConnection.h"
#include "platform/Socket.h"

inline constexpr int kZqcgiPort = 4131;
inline constexpr int kBoxdPort = 4132;
inline constexpr int kKivSetToolPort = 4134;

// Thread slots of the connection threads.
inline constexpr int kZqcgiThreadSlot = 4;
inline constexpr int kBoxdThreadSlot = 5;
inline constexpr int kKivSetToolThreadSlot = 6;

// A connection thread's routine. It owns the heap cell and the socket in it from the call on:
// it closes the socket and deletes the cell when it ends.
using ConnectionRoutine = std::function<uint32_t(platform::SOCKET* cell)>;

struct ConnectionRoutines {
    ConnectionRoutine zqcgi;       // #4, ThreadTalktoZqcgiOnlyRecv
    ConnectionRoutine boxd;        // #5, ThreadTalktoBOXD
    ConnectionRoutine kivSetTool;  // #6, ThreadTalktoKivSetTool
};

// Starts `routine` on a new thread, closes the handle held in thread slot `slot` without
// waiting for its thread and stores the new handle there. False when no thread was started
// (the routine does not run).
using StartSlotThread = std::function<bool(int slot, std::function<uint32_t()> routine)>;

struct MonitorSocketsSetup {
    ConnectionRoutines routines;
    StartSlotThread startThread;
    // The box address in network byte order, 0 while none is configured.
    std::function<uint32_t()> boxAddress;
    OneConnection* boxConnections = &OneConnection::Instance();
    // The per-thread crash handler: install (true on success) and remove; either may be empty.
    std::function<bool()> setThreadExceptionHandler;
    std::function<void()> removeThreadExceptionHandler;
    uint32_t selectTimeoutMs = 5000;
};

// Accepts until the exit flag is set (seen within one select time-out) and returns 0. A
// connection refused by IsPeerAllowed is closed at once. When a socket cell cannot be
// allocated the monitor stops and ends the process.
uint32_t ThreadMonitorSockets(const MonitorSocketsSetup& setup);
