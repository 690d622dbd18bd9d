#include "driver/WSPConnect.h"

#include <cstdio>
#include <cstring>

#include "common/util/ByteOrder.h"
#include "driver/DriverLog.h"
#include "driver/DriverState.h"
#include "platform/SystemError.h"
#include "platform/Time.h"

namespace {

using platform::SOCKADDR;

constexpr int kSockAddrInSize = 16;

// An IPv4 socket address as its bytes lie: family, port and address in network order.
struct Ipv4Address {
    uint32_t address = 0;
    uint16_t port = 0;
};

Ipv4Address ReadIpv4(const SOCKADDR& name) {
    Ipv4Address result;
    std::memcpy(&result.port, name.sa_data, sizeof result.port);
    std::memcpy(&result.address, name.sa_data + 2, sizeof result.address);
    return result;
}

// Dotted text of an address in network order.
void DottedText(uint32_t address, char (&text)[16]) {
    const auto* octets = reinterpret_cast<const uint8_t*>(&address);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

// Day of week (0 = Sunday) of a civil date.
uint16_t DayOfWeek(int year, int month, int day) {
    static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) {
        year -= 1;
    }
    return static_cast<uint16_t>(
        (year + year / 4 - year / 100 + year / 400 + kOffsets[(month - 1) % 12] + day) % 7);
}

ChannelSystemTime CurrentUtcTime() {
    const platform::SystemTime now = platform::GetSystemTimeUtc();
    return ChannelSystemTime{
        static_cast<uint16_t>(now.year),         static_cast<uint16_t>(now.month),
        DayOfWeek(now.year, now.month, now.day), static_cast<uint16_t>(now.day),
        static_cast<uint16_t>(now.hour),         static_cast<uint16_t>(now.minute),
        static_cast<uint16_t>(now.second),       static_cast<uint16_t>(now.milliseconds)};
}

// The socket's local address; binds an unbound socket to 0.0.0.0 and an ephemeral port first.
// False when no local address could be had (nothing is reported then).
bool LocalAddress(const platform::WSPPROC_TABLE& next, platform::SOCKET s, Ipv4Address& local) {
    if (next.lpWSPGetSockName == nullptr || next.lpWSPBind == nullptr) {
        return false;
    }
    SOCKADDR name{};
    int length = kSockAddrInSize;
    int error = 0;
    // An unbound socket has no name on Windows; here it has the name 0.0.0.0:0.
    if (next.lpWSPGetSockName(s, &name, &length, &error) == 0 && ReadIpv4(name).port != 0) {
        local = ReadIpv4(name);
        DriverLog("MyWSPConnect Get port from socket: %d.", NetToHost16(local.port));
        return true;
    }
    DriverLog("MyWSPConnect getsockname failed: %d, try to bind one.",
              error != 0 ? error : platform::WSAEINVAL);
    SOCKADDR any{};
    any.sa_family = static_cast<uint16_t>(platform::kAfInet);
    if (next.lpWSPBind(s, &any, kSockAddrInSize, &error) != 0) {
        DriverLog("MyWSPConnect bind failed: %d.", error);
        return false;
    }
    name = SOCKADDR{};
    length = kSockAddrInSize;
    if (next.lpWSPGetSockName(s, &name, &length, &error) != 0) {
        return false;
    }
    local = ReadIpv4(name);
    DriverLog("WSPConnect Take local port: %d.", NetToHost16(local.port));
    return true;
}

enum class Pass { Quiet, Logged };

// Builds the record and hands it to the agent. Returns without a record for local
// destinations, sockets other than stream sockets and sockets without a local address; a local
// destination is passed on without further lines.
Pass Report(DriverState& state, platform::SOCKET s, const SOCKADDR& name) {
    const Ipv4Address destination = ReadIpv4(name);
    char destinationText[16];
    DottedText(destination.address, destinationText);
    if (IsLocalHostIPAddrs(destinationText)) {
        DriverLog("WSPConnect: IsLocalHostIPAddrs == TRUE");
        return Pass::Quiet;
    }
    const platform::WSPPROC_TABLE& next = state.nextProcTable;
    if (next.lpWSPGetSockOpt != nullptr) {
        int type = 0;
        int length = sizeof type;
        int error = 0;
        if (next.lpWSPGetSockOpt(s, platform::kSpiSolSocket, platform::kSpiSoType,
                                 reinterpret_cast<char*>(&type), &length, &error) == 0 &&
            type != platform::kSockStream) {
            DriverLog("WSPConnect: socket type is not sock_stream, it is %d", type);
            return Pass::Quiet;
        }
    }
    Ipv4Address local;
    if (!LocalAddress(next, s, local)) {
        return Pass::Logged;
    }
    INTERNALMSG record{};
    // The record names the process that writes it: after a fork that is the child, whose count
    // starts again (only the forking thread lives in a new child, so one thread resets it).
    const uint32_t pid = platform::GetCurrentProcessId();
    uint32_t countedFor = state.pid.load();
    if (countedFor != pid && state.pid.compare_exchange_strong(countedFor, pid)) {
        state.recordCounter.store(0);
    }
    record.index = state.recordCounter.fetch_add(1);
    record.msgType = TS_CONNECT;
    record.pid = pid;
    std::memcpy(record.userName, state.userName, sizeof record.userName);
    std::memcpy(record.groupName, state.groupName, sizeof record.groupName);
    record.fiveTuple.sourceIp = local.address;
    record.fiveTuple.sourcePort = local.port;
    record.fiveTuple.destIp = destination.address;
    record.fiveTuple.destPort = destination.port;
    record.fiveTuple.protocol = 6;
    record.systemTime = CurrentUtcTime();
    const auto* source = reinterpret_cast<const uint8_t*>(&local.address);
    const auto* target = reinterpret_cast<const uint8_t*>(&destination.address);
    DriverLog("WSPConnect source ip : %d.%d.%d.%d : %d , dest ip:  %d.%d.%d.%d  : %d.", source[0],
              source[1], source[2], source[3], NetToHost16(local.port), target[0], target[1],
              target[2], target[3], NetToHost16(destination.port));
    state.channel.WriteRecord(record, s);
    return Pass::Logged;
}

}  // namespace

int WSPConnect(platform::SOCKET s, const SOCKADDR* name, int namelen, platform::WSABUF* callerData,
               platform::WSABUF* calleeData, platform::QOS* sqos, platform::QOS* gqos,
               int* errorCode) {
    DriverState* state = Driver();
    if (state == nullptr || state->nextProcTable.lpWSPConnect == nullptr) {
        if (errorCode != nullptr) {
            *errorCode = platform::WSAEPROVIDERFAILEDINIT;
        }
        return platform::SOCKET_ERROR;  // not started: there is no next provider to call
    }
    const uint32_t savedError = platform::GetLastError();
    Pass pass = Pass::Logged;
    // Only IPv4 destinations are read: the provider is layered over the IPv4 entries alone.
    if (!state->doNothing && name != nullptr && namelen >= kSockAddrInSize &&
        name->sa_family == platform::kAfInet) {
        state->connectsInFlight.fetch_add(1);
        if (!state->detached.load() && state->channel.IsOpen()) {
            pass = Report(*state, s, *name);
        }
        state->connectsInFlight.fetch_sub(1);
    }
    if (pass == Pass::Logged) {
        DriverLog("[WSPConnect] Send to next LSP...[%s].", state->processPathText.c_str());
    }
    platform::SetLastError(savedError);
    return state->nextProcTable.lpWSPConnect(s, name, namelen, callerData, calleeData, sqos, gqos,
                                             errorCode);
}
