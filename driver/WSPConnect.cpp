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

// Room for an IPv6 socket address, aligned for its 32-bit fields.
union alignas(4) Ipv6Name {
    SOCKADDR name;
    unsigned char bytes[platform::kSockAddrIn6Size];
};

enum class Ipv6Kind { Unspecified, Ipv4Mapped, Native };

// The IPv6 address of an IPv6 socket address (at least kSockAddrIn6MinSize bytes): "::", an
// IPv4-mapped address (::ffff:a.b.c.d, whose IPv4 part goes to `ipv4`) or any other.
Ipv6Kind ReadIpv6(const unsigned char* name, uint32_t& ipv4) {
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char kUnspecified[16] = {};
    const unsigned char* address = name + platform::kSockAddrIn6AddressOffset;
    if (std::memcmp(address, kUnspecified, sizeof kUnspecified) == 0) {
        ipv4 = 0;
        return Ipv6Kind::Unspecified;
    }
    if (std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memcpy(&ipv4, address + sizeof kMappedPrefix, sizeof ipv4);
        return Ipv6Kind::Ipv4Mapped;
    }
    return Ipv6Kind::Native;
}

// What a connect's destination is to the provider: an IPv4 connection (an IPv4 address, or an
// IPv4-mapped address given to an IPv6 socket), a native IPv6 one, or nothing it reads.
enum class DestinationKind { None, Ipv4, MappedIpv4, Ipv6 };

struct Destination {
    DestinationKind kind = DestinationKind::None;
    Ipv4Address ipv4;  // Ipv4 and MappedIpv4
};

Destination ReadDestination(const SOCKADDR* name, int namelen) {
    Destination destination;
    if (name == nullptr) {
        return destination;
    }
    if (name->sa_family == platform::kAfInet && namelen >= kSockAddrInSize) {
        destination.kind = DestinationKind::Ipv4;
        destination.ipv4 = ReadIpv4(*name);
    } else if (name->sa_family == platform::kAfInet6 && namelen >= platform::kSockAddrIn6MinSize) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(name);
        destination.kind = ReadIpv6(bytes, destination.ipv4.address) == Ipv6Kind::Ipv4Mapped
                               ? DestinationKind::MappedIpv4
                               : DestinationKind::Ipv6;
        std::memcpy(&destination.ipv4.port, name->sa_data, sizeof destination.ipv4.port);
    }
    return destination;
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

// What binding an unbound socket left: whether the bind took (with its error if not) and
// whether the socket then had a name.
struct BindOutcome {
    bool bound = false;
    int bindError = 0;
    bool named = false;
};

// Binds the socket to `wildcard` (the wildcard address and port 0 of its family: the system
// chooses an ephemeral port), then reads its name into `name` (`*length` bytes). The bind comes
// first because an unbound socket needs it; a socket that is bound already refuses it and keeps
// its name, which is then read all the same.
BindOutcome BindAndReadName(const platform::WSPPROC_TABLE& next, platform::SOCKET s,
                            const SOCKADDR& wildcard, SOCKADDR* name, int* length) {
    BindOutcome outcome;
    if (next.lpWSPGetSockName == nullptr || next.lpWSPBind == nullptr) {
        return outcome;
    }
    outcome.bound = next.lpWSPBind(s, &wildcard, *length, &outcome.bindError) == 0;
    int error = 0;
    outcome.named = next.lpWSPGetSockName(s, name, length, &error) == 0;
    return outcome;
}

// Whether the local address found is usable (`found`), with its debug line.
bool LocalAddressFound(const BindOutcome& outcome, bool found, const Ipv4Address& local) {
    // A socket the bind refused counts as bound only with a port of its own: an unbound one has
    // no name on Windows and the name 0.0.0.0:0 (or "::" port 0) here.
    found = found && (outcome.bound || local.port != 0);
    if (!found) {
        if (!outcome.bound) {
            DriverLog("MyWSPConnect bind failed: %d.", outcome.bindError);
        }
    } else if (outcome.bound) {
        DriverLog("WSPConnect Take local port: %d.", NetToHost16(local.port));
    } else {
        DriverLog("MyWSPConnect Get port from socket: %d.", NetToHost16(local.port));
    }
    return found;
}

// The socket's local address; binds an unbound socket to 0.0.0.0 and an ephemeral port first.
// False when no local address could be had (nothing is reported then). The name of a socket of
// another family (which cannot connect to an IPv4 address) is no IPv4 name.
bool LocalAddress(const platform::WSPPROC_TABLE& next, platform::SOCKET s, Ipv4Address& local) {
    SOCKADDR any{};
    any.sa_family = static_cast<uint16_t>(platform::kAfInet);
    SOCKADDR name{};
    int length = kSockAddrInSize;
    const BindOutcome outcome = BindAndReadName(next, s, any, &name, &length);
    const bool ipv4 = outcome.named && name.sa_family == platform::kAfInet;
    if (ipv4) {
        local = ReadIpv4(name);
    }
    return LocalAddressFound(outcome, ipv4, local);
}

// The IPv4 side of an IPv6 socket's name: the IPv4 part of an IPv4-mapped address, or 0 for
// "::" (the agent resolves it as for 0.0.0.0). False for a name of another family or a native
// IPv6 address, from which no IPv4 connection leaves.
bool Ipv4SideOf(const Ipv6Name& name, int length, Ipv4Address& local) {
    if (name.name.sa_family != platform::kAfInet6 || length < platform::kSockAddrIn6MinSize ||
        ReadIpv6(name.bytes, local.address) == Ipv6Kind::Native) {
        return false;
    }
    std::memcpy(&local.port, name.name.sa_data, sizeof local.port);
    return true;
}

// The local address of an IPv6 socket connecting to an IPv4-mapped address, as the IPv4
// address it stands for; binds an unbound socket to "::" and an ephemeral port first. A socket
// bound to a native IPv6 address cannot reach an IPv4 host: its name has no IPv4 side.
bool LocalAddressOfMapped(const platform::WSPPROC_TABLE& next, platform::SOCKET s,
                          Ipv4Address& local) {
    // An IPv6-only socket makes no IPv4 connection: its connect fails.
    int v6only = 0;
    int length = sizeof v6only;
    int error = 0;
    if (next.lpWSPGetSockOpt != nullptr &&
        next.lpWSPGetSockOpt(s, platform::kSpiIpprotoIpv6, platform::kSpiIpv6V6only,
                             reinterpret_cast<char*>(&v6only), &length, &error) == 0 &&
        v6only != 0) {
        DriverLog("WSPConnect: IPv6-only socket, no IPv4 connection.");
        return false;
    }
    Ipv6Name any{};
    any.name.sa_family = static_cast<uint16_t>(platform::kAfInet6);
    Ipv6Name name{};
    length = platform::kSockAddrIn6Size;
    const BindOutcome outcome = BindAndReadName(next, s, any.name, &name.name, &length);
    return LocalAddressFound(outcome, outcome.named && Ipv4SideOf(name, length, local), local);
}

enum class Pass { Quiet, Logged };

// Whether the socket's type is known to be stream (the connect of a stream chain) or is asked.
enum class SocketType { Ask, Stream };

// Builds the record and hands it to the agent. Returns without a record for local
// destinations, sockets other than stream sockets and sockets without a local address; a local
// destination is passed on without further lines. An IPv4-mapped destination is reported as the
// IPv4 connection it is, with the IPv6 socket.
Pass Report(DriverState& state, platform::SOCKET s, const Destination& target, SocketType type) {
    const Ipv4Address& destination = target.ipv4;
    char destinationText[16];
    DottedText(destination.address, destinationText);
    if (IsLocalHostIPAddrs(destinationText)) {
        DriverLog("WSPConnect: IsLocalHostIPAddrs == TRUE");
        return Pass::Quiet;
    }
    const platform::WSPPROC_TABLE& next = state.nextProcTable;
    if (type == SocketType::Ask && next.lpWSPGetSockOpt != nullptr) {
        int asked = 0;
        int length = sizeof asked;
        int error = 0;
        if (next.lpWSPGetSockOpt(s, platform::kSpiSolSocket, platform::kSpiSoType,
                                 reinterpret_cast<char*>(&asked), &length, &error) == 0 &&
            asked != platform::kSockStream) {
            DriverLog("WSPConnect: socket type is not sock_stream, it is %d", asked);
            return Pass::Quiet;
        }
    }
    Ipv4Address local;
    const bool known = target.kind == DestinationKind::MappedIpv4
                           ? LocalAddressOfMapped(next, s, local)
                           : LocalAddress(next, s, local);
    if (!known) {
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
    const auto* dest = reinterpret_cast<const uint8_t*>(&destination.address);
    DriverLog("WSPConnect source ip : %d.%d.%d.%d : %d , dest ip:  %d.%d.%d.%d  : %d.", source[0],
              source[1], source[2], source[3], NetToHost16(local.port), dest[0], dest[1], dest[2],
              dest[3], NetToHost16(destination.port));
    state.channel.WriteRecord(record, s);
    return Pass::Logged;
}

int Intercept(platform::SOCKET s, const SOCKADDR* name, int namelen, platform::WSABUF* callerData,
              platform::WSABUF* calleeData, platform::QOS* sqos, platform::QOS* gqos,
              int* errorCode, SocketType type) {
    DriverState* state = Driver();
    if (state == nullptr || state->nextProcTable.lpWSPConnect == nullptr) {
        if (errorCode != nullptr) {
            *errorCode = platform::WSAEPROVIDERFAILEDINIT;
        }
        return platform::SOCKET_ERROR;  // not started: there is no next provider to call
    }
    const uint32_t savedError = platform::GetLastError();
    Pass pass = Pass::Logged;
    const Destination destination =
        state->doNothing ? Destination{} : ReadDestination(name, namelen);
    if (destination.kind == DestinationKind::Ipv6) {
        // The record and the box carry IPv4 only: a native IPv6 connection is counted and goes
        // on unreported.
        const uint32_t count = state->ipv6Connects.fetch_add(1) + 1;
        DriverLog("WSPConnect: IPv6 destination, not reported (%u so far).", count);
    } else if (destination.kind != DestinationKind::None) {
        state->connectsInFlight.fetch_add(1);
        if (!state->detached.load() && state->channel.MayReachAgent()) {
            pass = Report(*state, s, destination, type);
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

}  // namespace

int KIV_WSPAPI WSPConnect(platform::SOCKET s, const SOCKADDR* name, int namelen,
                          platform::WSABUF* callerData, platform::WSABUF* calleeData,
                          platform::QOS* sqos, platform::QOS* gqos, int* errorCode) {
    return Intercept(s, name, namelen, callerData, calleeData, sqos, gqos, errorCode,
                     SocketType::Ask);
}

int KIV_WSPAPI WSPConnectOfStreamChain(platform::SOCKET s, const SOCKADDR* name, int namelen,
                                       platform::WSABUF* callerData, platform::WSABUF* calleeData,
                                       platform::QOS* sqos, platform::QOS* gqos, int* errorCode) {
    return Intercept(s, name, namelen, callerData, calleeData, sqos, gqos, errorCode,
                     SocketType::Stream);
}
