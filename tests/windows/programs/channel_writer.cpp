// A provider-side process for the Windows driver channel tests.
//   channel_writer write PREFIX COUNT
//     writes COUNT records to the channel named PREFIX, each about a TCP socket of its own bound
//     to an ephemeral port, naming this process and its account; prints
//     "pid=P delivered=D unacknowledged=U dropped=X notopen=N"
//   channel_writer forge PREFIX CASE
//     writes one record whose claims do not match what it hands over: pid (another process),
//     user (another account), port (another port), listening, connected, udp (a socket of that
//     kind), file (a file handle for a socket); prints "pid=P port=N result=R"
//   channel_writer misbehave PREFIX KIND MS
//     connects to the channel's pipe itself and for MS milliseconds: hold (sends nothing), flood
//     (sends records without ever reading an answer), garbage (sends messages of no record's
//     size, oversized ones included); prints "sent=N"
//   channel_writer squat PREFIX MS
//     creates the channel's pipe before any agent, owned by an account that is neither SYSTEM,
//     the administrators nor this one, and takes what writers send for MS milliseconds; prints
//     "squatted received=N" (exit 3 when such an owner cannot be set)
// Exits 0 on success, 1 when a socket or the pipe cannot be had, 2 on bad arguments.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/channel/DriverChannelWriter.h"
#include "common/util/ByteOrder.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/win32/channel/ChannelPipe.h"

namespace {

// A socket of `type` bound to 0.0.0.0 and an ephemeral port, as the provider leaves an unbound
// one before the connect.
::SOCKET BoundSocket(int type, uint16_t& port) {
    const ::SOCKET s = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    int length = sizeof address;
    if (s == platform::win32::kInvalidSocket ||
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return platform::win32::kInvalidSocket;
    }
    port = address.sin_port;
    return s;
}

INTERNALMSG Record(uint32_t index, uint16_t port) {
    INTERNALMSG record{};
    record.index = index;
    record.msgType = TS_CONNECT;
    record.fiveTuple.destIp = HostToNet32(0x0A000002);
    record.fiveTuple.sourcePort = port;
    record.fiveTuple.destPort = HostToNet16(443);
    record.fiveTuple.protocol = 6;
    record.pid = ::GetCurrentProcessId();
    std::u16string user;
    platform::GetUserNameW(user);
    std::copy_n(user.begin(), std::min(user.size(), kInternalMsgNameChars - 1), record.userName);
    return record;
}

int Write(const std::u16string& prefix, long count) {
    DriverChannelWriter writer(prefix);
    writer.OpenDriverChannel();
    long results[4] = {};
    for (long i = 0; i < count; ++i) {
        uint16_t port = 0;
        const ::SOCKET s = BoundSocket(SOCK_STREAM, port);
        if (s == platform::win32::kInvalidSocket) {
            std::printf("socket failed\n");
            return 1;
        }
        results[static_cast<int>(writer.WriteRecord(Record(static_cast<uint32_t>(i), port), s))]++;
        ::closesocket(s);
    }
    std::printf("pid=%u delivered=%ld unacknowledged=%ld dropped=%ld notopen=%ld\n",
                static_cast<unsigned>(::GetCurrentProcessId()),
                results[static_cast<int>(ChannelWriteResult::Delivered)],
                results[static_cast<int>(ChannelWriteResult::Unacknowledged)],
                results[static_cast<int>(ChannelWriteResult::Dropped)],
                results[static_cast<int>(ChannelWriteResult::NotOpen)]);
    return 0;
}

int Forge(const std::u16string& prefix, std::string_view kind) {
    uint16_t port = 0;
    const ::SOCKET s = BoundSocket(kind == "udp" ? SOCK_DGRAM : SOCK_STREAM, port);
    if (s == platform::win32::kInvalidSocket) {
        std::printf("socket failed\n");
        return 1;
    }
    INTERNALMSG record = Record(0, port);
    platform::SOCKET handedOver = s;
    HANDLE file = nullptr;
    if (kind == "pid") {
        record.pid = ::GetCurrentProcessId() + 4;
    } else if (kind == "user") {
        std::fill(std::begin(record.userName), std::end(record.userName), u'\0');
        const std::u16string other = u"SomebodyElse";
        std::copy(other.begin(), other.end(), record.userName);
    } else if (kind == "port") {
        record.fiveTuple.sourcePort = HostToNet16(static_cast<uint16_t>(NetToHost16(port) ^ 1));
    } else if (kind == "listening") {
        ::listen(s, 1);
    } else if (kind == "connected") {
        // Connected to a listener of its own.
        uint16_t listenerPort = 0;
        const ::SOCKET listener = BoundSocket(SOCK_STREAM, listenerPort);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = HostToNet32(0x7F000001);
        target.sin_port = listenerPort;
        if (listener == platform::win32::kInvalidSocket || ::listen(listener, 1) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            std::printf("connect failed\n");
            return 1;
        }
    } else if (kind == "file") {
        wchar_t path[MAX_PATH];
        ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        file =
            ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        handedOver = reinterpret_cast<platform::SOCKET>(file);
    } else if (kind != "udp") {
        return 2;
    }
    DriverChannelWriter writer(prefix);
    writer.OpenDriverChannel();
    const ChannelWriteResult result = writer.WriteRecord(record, handedOver);
    std::printf("pid=%u port=%u result=%d\n", static_cast<unsigned>(::GetCurrentProcessId()),
                static_cast<unsigned>(NetToHost16(port)), static_cast<int>(result));
    if (file != nullptr) {
        ::CloseHandle(file);
    }
    return 0;
}

// Writes `length` bytes as one message; false once the pipe is gone.
bool Send(HANDLE pipe, const void* data, DWORD length) {
    DWORD written = 0;
    return ::WriteFile(pipe, data, length, &written, nullptr) != FALSE;
}

int Misbehave(const std::u16string& prefix, std::string_view kind, long ms) {
    const std::wstring name = platform::win32::ChannelPipeName(prefix);
    const HANDLE pipe = ::CreateFileW(name.c_str(), platform::win32::kWriterPipeAccess, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("open failed %lu\n", ::GetLastError());
        return 1;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(ms);
    long sent = 0;
    if (kind == "hold") {
        ::Sleep(static_cast<DWORD>(ms));
    } else if (kind == "flood") {
        uint8_t message[platform::win32::kChannelSocketBytes + sizeof(INTERNALMSG)] = {};
        while (::GetTickCount64() < end) {
            const INTERNALMSG record = Record(static_cast<uint32_t>(sent), HostToNet16(1));
            std::memcpy(message + platform::win32::kChannelSocketBytes, &record, sizeof record);
            if (!Send(pipe, message, sizeof message)) {
                break;
            }
            ++sent;
        }
    } else if (kind == "garbage") {
        static uint8_t junk[5000];
        std::memset(junk, 0xA5, sizeof junk);
        static constexpr DWORD kSizes[] = {0, 3, 8, 100, sizeof junk};
        while (::GetTickCount64() < end) {
            if (!Send(pipe, junk, kSizes[sent % 5])) {
                break;
            }
            ++sent;
        }
    } else {
        return 2;
    }
    std::printf("sent=%ld\n", sent);
    ::CloseHandle(pipe);
    return 0;
}

int Squat(const std::u16string& prefix, long ms) {
    // Owned by an account of no one here: what another user's pipe looks like to a writer.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"O:S-1-5-21-1004336348-1177238915-682003330-1105D:(A;;GA;;;WD)", SDDL_REVISION_1,
            &descriptor, nullptr)) {
        return 2;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring name = platform::win32::ChannelPipeName(prefix);
    const HANDLE pipe = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT, 1, 4096, 4096, 0, &attributes);
    ::LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("owner refused %lu\n", ::GetLastError());
        return 3;
    }
    // Polled (PIPE_NOWAIT), so the time limit holds whatever writers do.
    long received = 0;
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(ms);
    while (::GetTickCount64() < end) {
        const bool connected =
            ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected) {
            if (::GetLastError() == ERROR_NO_DATA) {
                ::DisconnectNamedPipe(pipe);  // a writer came and went
            }
            ::Sleep(10);
            continue;
        }
        uint8_t message[2048];
        DWORD got = 0;
        if (::ReadFile(pipe, message, sizeof message, &got, nullptr) ||
            ::GetLastError() == ERROR_MORE_DATA) {
            ++received;
        } else if (::GetLastError() == ERROR_NO_DATA) {
            ::Sleep(10);
        } else {
            ::DisconnectNamedPipe(pipe);
        }
    }
    std::printf("squatted received=%ld\n", received);
    ::CloseHandle(pipe);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 1;
    }
    if (argc == 4 && std::string_view(argv[1]) == "write") {
        return Write(platform::FromUtf8(argv[2]), std::strtol(argv[3], nullptr, 10));
    }
    if (argc == 4 && std::string_view(argv[1]) == "forge") {
        return Forge(platform::FromUtf8(argv[2]), argv[3]);
    }
    if (argc == 5 && std::string_view(argv[1]) == "misbehave") {
        return Misbehave(platform::FromUtf8(argv[2]), argv[3], std::strtol(argv[4], nullptr, 10));
    }
    if (argc == 4 && std::string_view(argv[1]) == "squat") {
        return Squat(platform::FromUtf8(argv[2]), std::strtol(argv[3], nullptr, 10));
    }
    std::fprintf(stderr,
                 "usage: channel_writer write PREFIX COUNT | forge PREFIX CASE | misbehave PREFIX "
                 "KIND MS | squat PREFIX MS\n");
    return 2;
}
