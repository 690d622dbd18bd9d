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

// How many connections of each kind may be served at once. A connection beyond its kind's cap
// is closed at once. The box's newest connection replaces the current one, whose thread then
// ends at once: at the cap a new box connection waits up to 1 s for such a thread to end, so the
// box's cap only bounds a flood.
struct ConnectionCaps {
    int zqcgi = 32;
    int boxd = 16;
    int kivSetTool = 8;
};

inline constexpr int kListenBacklog = 128;

struct MonitorSocketsSetup {
    ConnectionRoutines routines;
    StartSlotThread startThread;
    // The box address in network byte order, 0 while none is configured.
    std::function<uint32_t()> boxAddress;
    OneConnection* boxConnections = &OneConnection::Instance();
    uint32_t selectTimeoutMs = 5000;
    ConnectionCaps caps;
    // Descriptors kept free near the process's limit: the web UI and the settings tool are
    // refused inside `descriptorReserve`, the box only inside `boxDescriptorReserve`, which is
    // left to the driver channel's record check.
    uint32_t descriptorReserve = 64;
    uint32_t boxDescriptorReserve = 16;
    // The process's descriptor limit; 0 asks the system.
    uint32_t descriptorLimit = 0;
};

// Accepts until the exit flag is set (seen within one select time-out) and returns 0. A
// connection refused by IsPeerAllowed, by its kind's cap or for want of descriptors is closed
// at once. When a socket cell cannot be allocated the monitor stops and ends the process.
uint32_t ThreadMonitorSockets(const MonitorSocketsSetup& setup);
