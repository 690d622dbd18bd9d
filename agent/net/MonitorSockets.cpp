#include "agent/net/MonitorSockets.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "agent/net/Ipv4Parts.h"
#include "agent/net/Listen.h"
#include "agent/net/PeerCheck.h"
#include "agent/service/ExitFlag.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/SystemErrorText.h"
#include "platform/DescriptorLimit.h"
#include "platform/Time.h"

namespace {

constexpr const char* kName = "ThreadMonitorSockets";
constexpr uint32_t kSelectFailurePauseMs = 500;
constexpr uint32_t kAcceptFailurePauseMs = 100;
// How long a new box connection waits for a replaced box thread to end when the cap is reached.
constexpr uint32_t kBoxCapWaitMs = 1000;
constexpr uint32_t kBoxCapPollMs = 5;

struct Listener {
    PeerKind kind;
    int port;
    uint32_t address;
    int slot;
    int cap;
    platform::SOCKET socket = platform::INVALID_SOCKET;
    // Connection threads of this kind still running; they count themselves down.
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
    // Inside a run of refusals: logged once, when it starts.
    bool refusing = false;
};

enum class ServeResult { Served, AcceptFailed, OutOfMemory };

const ConnectionRoutine& RoutineOf(const MonitorSocketsSetup& setup, PeerKind kind) {
    switch (kind) {
        case PeerKind::Zqcgi:
            return setup.routines.zqcgi;
        case PeerKind::Boxd:
            return setup.routines.boxd;
        case PeerKind::KivSetTool:
            break;
    }
    return setup.routines.kivSetTool;
}

void LogAllocationFailure(PeerKind kind) {
    switch (kind) {
        case PeerKind::Zqcgi:
            printlog(LOG_ERROR, "[%s] fatal error, allocate memory for zqcgi socket Thread failed.",
                     kName);
            return;
        case PeerKind::Boxd:
            printlog(LOG_ERROR, "[%s] fatal error, allocate memory for BOXD accept socket failed.",
                     kName);
            return;
        case PeerKind::KivSetTool:
            printlog(LOG_ERROR,
                     "[%s] fatal error, allocate memory for KivSetTool accept socket failed.",
                     kName);
            return;
    }
}

void LogAccepted(PeerKind kind, const platform::SockAddrIn& peer, platform::SOCKET s) {
    const Ipv4Parts ip = SplitIpv4(peer.sin_addr);
    const int port = NetToHost16(peer.sin_port);
    if (kind == PeerKind::Zqcgi) {
        printlog(LOG_DEBUG, "[%s] Accepted Zqcgi client: '%d.%d.%d.%d:%d', socket: '%d'.", kName,
                 ip.a, ip.b, ip.c, ip.d, port, s);
    } else if (kind == PeerKind::KivSetTool) {
        printlog(LOG_DEBUG, "[%s] Accepted KivSetTool client: '%d.%d.%d.%d:%d', socket: '%d'.",
                 kName, ip.a, ip.b, ip.c, ip.d, port, s);
    }
    // The box's accept is logged by OneConnection::Add.
}

// Whether a connection of the listener's kind may be served now: below its cap, and with the
// descriptors of its kind's reserve still free. Accept takes the lowest free number, so every
// number below the accepted one is in use. Logs one WARNING when a run of refusals starts.
bool HasRoom(Listener& listener, const MonitorSocketsSetup& setup, uint32_t limit,
             platform::SOCKET accepted) {
    const uint32_t reserve =
        listener.kind == PeerKind::Boxd ? setup.boxDescriptorReserve : setup.descriptorReserve;
    if (listener.kind == PeerKind::Boxd) {
        // Every earlier box connection has been shut down by its replacement, so their threads
        // are ending: the newest box waits for one of them rather than being refused.
        for (int waited = 0;
             listener.running->load() >= listener.cap && waited < static_cast<int>(kBoxCapWaitMs);
             waited += static_cast<int>(kBoxCapPollMs)) {
            platform::Sleep(kBoxCapPollMs);
        }
    }
    const int running = listener.running->load();
    const bool descriptorsLeft = static_cast<uint32_t>(accepted) + reserve < limit;
    if (running < listener.cap && descriptorsLeft) {
        listener.refusing = false;
        return true;
    }
    if (!listener.refusing) {
        listener.refusing = true;
        if (!descriptorsLeft) {
            printlog(LOG_WARNING,
                     "[%s] %s connections refused: descriptor '%d' is inside the reserve of "
                     "'%u' below the limit '%u'.",
                     kName, PeerKindName(listener.kind), accepted, reserve, limit);
        } else {
            printlog(LOG_WARNING,
                     "[%s] %s connections refused: '%d' are served already, the most at once.",
                     kName, PeerKindName(listener.kind), running);
        }
    }
    return false;
}

ServeResult Serve(Listener& listener, const MonitorSocketsSetup& setup, uint32_t limit) {
    auto* cell = new (std::nothrow) platform::SOCKET(platform::INVALID_SOCKET);
    if (cell == nullptr) {
        LogAllocationFailure(listener.kind);
        return ServeResult::OutOfMemory;
    }
    platform::SockAddrIn peer;
    const platform::SOCKET accepted = platform::accept(listener.socket, &peer);
    if (accepted == platform::INVALID_SOCKET) {
        delete cell;
        return ServeResult::AcceptFailed;
    }
    *cell = accepted;

    const uint32_t box = setup.boxAddress ? setup.boxAddress() : 0;
    if (!HasRoom(listener, setup, limit, accepted) ||
        !IsPeerAllowed(listener.kind, accepted, peer, box)) {
        platform::closesocket(accepted);
        delete cell;
        return ServeResult::Served;
    }
    if (listener.kind == PeerKind::Boxd) {
        // Every sender to the box waits for its sends: none may wait on it without end.
        const uint32_t limitMs = kBoxSendTimeLimitMs;
        if (platform::setsockopt(accepted, platform::kSolSocket, platform::kSoSndTimeo, &limitMs,
                                 static_cast<int>(sizeof limitMs)) == platform::SOCKET_ERROR) {
            printlog(LOG_ERROR, "[%s] set the send time limit of box socket '%d' failed: '%s'.",
                     kName, accepted, GetSystemErrorText(platform::WSAGetLastError()).c_str());
        }
        setup.boxConnections->Add(accepted, peer.sin_addr);
    }
    const ConnectionRoutine& routine = RoutineOf(setup, listener.kind);
    std::shared_ptr<std::atomic<int>> running = listener.running;
    ++*running;
    const bool started =
        setup.startThread && routine && setup.startThread(listener.slot, [routine, cell, running] {
            const uint32_t result = routine(cell);
            --*running;
            return result;
        });
    if (!started) {
        --*running;
        // Nobody else owns the connection now: close it rather than leave it open unserved.
        printlog(LOG_ERROR, "[%s] start #%d connection thread failed, socket '%d' closed.", kName,
                 listener.slot, accepted);
        if (listener.kind == PeerKind::Boxd) {
            setup.boxConnections->Remove(accepted);
        }
        platform::closesocket(accepted);
        delete cell;
        return ServeResult::Served;
    }
    LogAccepted(listener.kind, peer, accepted);
    return ServeResult::Served;
}

}  // namespace

uint32_t ThreadMonitorSockets(const MonitorSocketsSetup& setup) {
    CThreadCrashGuard crashGuard;
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", kName);
    }
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s] #2 id[%d], Monitor Sockets Thread running.", kName, threadId);
    const uint32_t limit =
        setup.descriptorLimit != 0 ? setup.descriptorLimit : platform::OpenDescriptorLimit();

    Listener listeners[] = {
        {PeerKind::Zqcgi, kZqcgiPort, platform::kInaddrAny, kZqcgiThreadSlot, setup.caps.zqcgi},
        {PeerKind::Boxd, kBoxdPort, platform::kInaddrAny, kBoxdThreadSlot, setup.caps.boxd},
        // The settings tool runs on this host: no other host needs to reach its port.
        {PeerKind::KivSetTool, kKivSetToolPort, platform::LoopbackAddress(), kKivSetToolThreadSlot,
         setup.caps.kivSetTool},
    };
    bool anyFailed = false;
    for (Listener& listener : listeners) {
        listener.socket = agentListen(listener.port, kListenBacklog, listener.address);
        anyFailed = anyFailed || listener.socket == platform::INVALID_SOCKET;
    }
    if (anyFailed) {
        printlog(LOG_ERROR, "[%s] agentListen failed, socket are '%d', '%d', '%d'.", kName,
                 listeners[0].socket, listeners[1].socket, listeners[2].socket);
    }
    if (!setup.boxAddress || setup.boxAddress() == 0) {
        printlog(LOG_WARNING,
                 "[%s] The box address is not set: any host may connect to ports %d and %d.", kName,
                 kZqcgiPort, kBoxdPort);
    }

    bool outOfMemory = false;
    const auto retryPeriod = std::chrono::milliseconds(setup.selectTimeoutMs);
    auto nextRetry = std::chrono::steady_clock::now() + retryPeriod;
    while (!outOfMemory && !IsExiting()) {
        // A port that could not be opened (another program holds it) is tried again once per
        // select time-out; the open ones keep serving meanwhile.
        const bool retry = std::chrono::steady_clock::now() >= nextRetry;
        if (retry) {
            nextRetry = std::chrono::steady_clock::now() + retryPeriod;
        }
        platform::SOCKET sockets[3];
        Listener* waiting[3];
        size_t count = 0;
        for (Listener& listener : listeners) {
            if (listener.socket == platform::INVALID_SOCKET && retry) {
                listener.socket = agentListen(listener.port, kListenBacklog, listener.address);
            }
            if (listener.socket != platform::INVALID_SOCKET) {
                sockets[count] = listener.socket;
                waiting[count++] = &listener;
            }
        }
        if (count == 0) {
            platform::Sleep(setup.selectTimeoutMs);
            continue;
        }

        bool ready[3] = {};
        const int result = platform::select(sockets, ready, count, setup.selectTimeoutMs);
        if (result == 0) {
            continue;
        }
        if (result == platform::SOCKET_ERROR) {
            printlog(LOG_ERROR, "[%s] #2 select SOCKET_ERROR occurred, reason: '%s'.", kName,
                     GetSystemErrorText(platform::WSAGetLastError()).c_str());
            platform::Sleep(kSelectFailurePauseMs);
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!ready[i]) {
                continue;
            }
            const ServeResult served = Serve(*waiting[i], setup, limit);
            if (served == ServeResult::OutOfMemory) {
                outOfMemory = true;
                break;
            }
            if (served == ServeResult::AcceptFailed) {
                // Later ready listeners are served on the next pass. A failure that lasts
                // (no descriptors left) keeps the listener ready: pause rather than spin.
                platform::Sleep(kAcceptFailurePauseMs);
                break;
            }
        }
    }

    for (Listener& listener : listeners) {
        if (listener.socket != platform::INVALID_SOCKET) {
            platform::closesocket(listener.socket);
        }
    }
    if (!IsExiting()) {
        // Without this thread no peer can reach the agent any more.
        printlog(LOG_ERROR, "[%s] #2 id[%d], Monitor Sockets Thread stopped abnormally!!!!!", kName,
                 threadId);
        std::_Exit(0);
    }
    printlog(LOG_DEBUG, "[%s] #2 id[%d], Monitor Sockets Thread stopped.", kName, threadId);
    return 0;
}
