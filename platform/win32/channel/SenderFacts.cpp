// The record check's facts on Windows. The agent holds the writing process open from its connect
// (it runs as SYSTEM, which may open every user's processes; the held handle keeps the pid from
// naming another process), reads its token's user, and duplicates the socket handle the writer
// named out of that process: only a handle that process really holds
// yields a socket, so a record can name no port its process does not hold. The duplicate is
// asked for its kind, listening and connected state and bound address, then closed; closing a
// duplicate leaves the writer's socket as it was.
//
// Winsock need not take a socket handle that came into the process by DuplicateHandle: Wine's
// ws2_32 answers option queries only for sockets it created in the process itself and refuses
// every other handle with WSAENOTSOCK (its getsockname goes to the socket and works). For such a
// handle the agent asks Winsock for a socket of its own the documented way, WSADuplicateSocketW
// for this process and WSASocketW from that protocol information, and reads the facts from it;
// the protocol information is this process's own answer, nothing the writer gave.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/win32/channel/SenderFacts.h"

#include <cstring>
#include <memory>

#include "platform/win32/WideText.h"

namespace platform::win32 {

namespace {

constexpr int64_t kAccountCacheMs = 5000;
constexpr size_t kAccountCacheMax = 4096;

int64_t NowMs() {
    return static_cast<int64_t>(::GetTickCount64());
}

// The user SID of the process's token as text ("S-1-5-21-..."), the cache's key, and its name.
bool ReadTokenUser(HANDLE process, std::wstring& sidText, std::unique_ptr<uint8_t[]>& buffer) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD length = 0;
    ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &length);
    bool ok = false;
    if (length > 0 && length < 4096) {
        buffer.reset(new (std::nothrow) uint8_t[length]);
        ok = buffer != nullptr &&
             ::GetTokenInformation(token, ::TokenUser, buffer.get(), length, &length);
    }
    ::CloseHandle(token);
    if (!ok) {
        return false;
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
        return false;
    }
    sidText = text;
    ::LocalFree(text);
    return true;
}

// The facts of a socket duplicated into this process; the caller closes it. False, with
// Winsock's reason for WSAGetLastError, when Winsock does not take it as a socket.
bool InspectSocket(::SOCKET s, ChannelDelivery& delivery) {
    WSAPROTOCOL_INFOW protocol{};
    int length = sizeof protocol;
    if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&protocol),
                     &length) != 0) {
        return false;
    }
    delivery.socketPassed = true;
    // Held by the process the record names, whose account the record check compares.
    delivery.socketOwnedBySender = true;
    if (protocol.iSocketType != SOCK_STREAM || protocol.iProtocol != IPPROTO_TCP ||
        (protocol.iAddressFamily != AF_INET && protocol.iAddressFamily != AF_INET6)) {
        return true;
    }
    sockaddr_storage name{};
    length = sizeof name;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
        // Not bound yet: no address, port 0.
        delivery.socketIsTcp = protocol.iAddressFamily == AF_INET;
    } else if (name.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(name);
        delivery.socketAddress = in.sin_addr.s_addr;
        delivery.socketPort = in.sin_port;
        delivery.socketIsTcp = true;
    } else if (name.ss_family == AF_INET6) {
        // IPv4 over an IPv6 socket: an IPv4-mapped address, or the wildcard while not IPv6-only.
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(name);
        const uint8_t* bytes = in6.sin6_addr.s6_addr;
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        static constexpr uint8_t kUnspecified[16] = {};
        DWORD v6only = 1;
        int optionLength = sizeof v6only;
        if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            std::memcpy(&delivery.socketAddress, bytes + 12, 4);
            delivery.socketIsTcp = true;
        } else if (std::memcmp(bytes, kUnspecified, sizeof kUnspecified) == 0 &&
                   ::getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6only),
                                &optionLength) == 0 &&
                   v6only == 0) {
            delivery.socketIsTcp = true;
        }
        delivery.socketPort = in6.sin6_port;
    }
    BOOL listening = FALSE;
    length = sizeof listening;
    if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &length) ==
        0) {
        delivery.socketListening = listening != FALSE;
    }
    sockaddr_storage peer{};
    length = sizeof peer;
    delivery.socketConnected = ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    return true;
}

// The same socket as one Winsock created in this process; kInvalidSocket when it cannot be had.
::SOCKET ReopenInThisProcess(::SOCKET s) {
    WSAPROTOCOL_INFOW protocol{};
    if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &protocol) != 0) {
        return kInvalidSocket;
    }
    return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &protocol, 0,
                        0);
}

}  // namespace

bool AccountNameCache::NameOfProcess(void* process, std::u16string& name) {
    std::wstring sidText;
    std::unique_ptr<uint8_t[]> user;
    if (!ReadTokenUser(static_cast<HANDLE>(process), sidText, user)) {
        return false;
    }
    const int64_t now = NowMs();
    const auto found = entries_.find(sidText);
    if (found != entries_.end() && found->second.expiresMs > now) {
        name = found->second.name;
        return found->second.known;
    }
    wchar_t account[256];
    wchar_t domain[256];
    DWORD accountLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use{};
    const bool known =
        ::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, account,
                            &accountLength, domain, &domainLength, &use) != FALSE;
    if (entries_.size() >= kAccountCacheMax) {
        entries_.clear();
    }
    Entry entry{known ? ToU16(account) : std::u16string(), known, now + kAccountCacheMs};
    name = entry.name;
    entries_[sidText] = std::move(entry);
    return known;
}

bool ProcessUserSid(void* process, std::wstring& sidText) {
    std::unique_ptr<uint8_t[]> user;
    return ReadTokenUser(static_cast<HANDLE>(process), sidText, user);
}

void InspectSender(void* process, uint64_t socket, AccountNameCache& accounts,
                   ChannelDelivery& delivery) {
    delivery.senderKnown = accounts.NameOfProcess(process, delivery.senderAccount);
    HANDLE duplicate = nullptr;
    const auto source = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(socket));
    const bool duplicated =
        socket != 0 && socket != UINT64_MAX &&
        ::DuplicateHandle(static_cast<HANDLE>(process), source, ::GetCurrentProcess(), &duplicate,
                          0, FALSE, DUPLICATE_SAME_ACCESS);
    if (!duplicated) {
        return;
    }
    // Winsock is asked only about what the kernel calls a pipe-like handle (sockets are): a file
    // or other object the writer named is never handed to it.
    if (::GetFileType(duplicate) == FILE_TYPE_PIPE) {
        const auto s = reinterpret_cast<::SOCKET>(duplicate);
        if (!InspectSocket(s, delivery) && ::WSAGetLastError() == kWsaeNotSock) {
            const ::SOCKET reopened = ReopenInThisProcess(s);
            if (reopened != kInvalidSocket) {
                InspectSocket(reopened, delivery);
                ::closesocket(reopened);
            }
        }
        // closesocket also ends Winsock's record of the duplicate; it refuses what is no socket.
        if (::closesocket(s) == 0) {
            return;
        }
    }
    ::CloseHandle(duplicate);
}

}  // namespace platform::win32
