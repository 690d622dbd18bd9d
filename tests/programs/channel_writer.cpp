// A provider-side process for the driver channel tests and benchmark.
//   channel_writer write PREFIX COUNT [go] [quiet]
//     prints "ready" (with "go" it then waits for a line on stdin) and writes COUNT records to
//     the channel named PREFIX, each about a TCP socket of its own bound to an ephemeral port,
//     naming this process and its account; prints
//     "pid=P delivered=D unacknowledged=U dropped=X notopen=N"; "quiet" leaves out the debug
//     lines
//   channel_writer forge CASE [VALUE]
//     writes one connect record to the agent's channel whose claims do not match what it sends:
//     user NAME (another account), pid N (another process), port N (another port), address A
//     (another source address), listening, connected, udp (a socket of that kind); prints
//     "forged pid=P result=R"
//   channel_writer flood MS
//     for MS milliseconds sends records (naming no process) to the agent's channel as fast as
//     it can, never reading an answer
// Debug lines of the writer go to stderr. Exits 0 on success, 1 when a socket cannot be had,
// 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/channel/DriverChannelWriter.h"
#include "common/util/ByteOrder.h"
#include "platform/Process.h"
#include "platform/RuntimeDirectory.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

void ToStderr(const char* line) {
    std::fprintf(stderr, "%s\n", line);
}

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void WaitForStdinLine() {
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return;
    }
}

// A TCP socket bound to 0.0.0.0 and an ephemeral port, as the provider leaves an unbound one.
int BoundSocket(int type, uint16_t& port) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = address.sin_port;
    return fd;
}

INTERNALMSG Record(uint32_t index, uint16_t port) {
    INTERNALMSG record{};
    record.index = index;
    record.msgType = TS_CONNECT;
    record.fiveTuple.destIp = HostToNet32(0x0A000002);
    record.fiveTuple.sourcePort = port;
    record.fiveTuple.destPort = HostToNet16(443);
    record.fiveTuple.protocol = 6;
    record.pid = platform::GetCurrentProcessId();
    std::u16string user;
    platform::GetUserNameW(user);
    std::copy_n(user.begin(), std::min(user.size(), kInternalMsgNameChars - 1), record.userName);
    return record;
}

int Write(const std::u16string& prefix, long count, bool waitForGo, bool quiet) {
    DriverChannelWriter writer(prefix, quiet ? nullptr : ToStderr);
    writer.OpenDriverChannel();
    Say("ready");
    if (waitForGo) {
        WaitForStdinLine();
    }
    long results[4] = {};
    for (long i = 0; i < count; ++i) {
        uint16_t port = 0;
        const int fd = BoundSocket(SOCK_STREAM, port);
        if (fd < 0) {
            Say("socket failed");
            return 1;
        }
        results[static_cast<int>(writer.WriteRecord(Record(static_cast<uint32_t>(i), port), fd))]++;
        close(fd);
    }
    std::printf("pid=%u delivered=%ld unacknowledged=%ld dropped=%ld notopen=%ld\n",
                platform::GetCurrentProcessId(),
                results[static_cast<int>(ChannelWriteResult::Delivered)],
                results[static_cast<int>(ChannelWriteResult::Unacknowledged)],
                results[static_cast<int>(ChannelWriteResult::Dropped)],
                results[static_cast<int>(ChannelWriteResult::NotOpen)]);
    std::fflush(stdout);
    writer.CloseDriverChannel();
    return 0;
}

int Forge(const std::string& kind, const char* value) {
    uint16_t port = 0;
    int fd = BoundSocket(kind == "udp" ? SOCK_DGRAM : SOCK_STREAM, port);
    if (fd < 0) {
        Say("socket failed");
        return 1;
    }
    INTERNALMSG record = Record(0, port);
    if (kind == "user" && value != nullptr) {
        std::fill(std::begin(record.userName), std::end(record.userName), u'\0');
        const std::u16string name = platform::FromUtf8(value);
        std::copy_n(name.begin(), std::min(name.size(), kInternalMsgNameChars - 1),
                    record.userName);
    } else if (kind == "pid" && value != nullptr) {
        record.pid = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (kind == "port" && value != nullptr) {
        record.fiveTuple.sourcePort = HostToNet16(static_cast<uint16_t>(std::atoi(value)));
    } else if (kind == "address" && value != nullptr) {
        record.fiveTuple.sourceIp = inet_addr(value);
    } else if (kind == "listening") {
        listen(fd, 1);
    } else if (kind == "connected") {
        // Connected to a listener of its own.
        uint16_t listenerPort = 0;
        const int listener = BoundSocket(SOCK_STREAM, listenerPort);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = HostToNet32(0x7F000001);
        target.sin_port = listenerPort;
        if (listener < 0 || listen(listener, 1) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            Say("connect failed");
            return 1;
        }
    } else if (kind != "udp") {
        return 2;
    }
    DriverChannelWriter writer(kDriverChannelPrefix, ToStderr);
    writer.OpenDriverChannel();
    const ChannelWriteResult result = writer.WriteRecord(record, fd);
    std::printf("forged pid=%d result=%d\n", static_cast<int>(getpid()), static_cast<int>(result));
    writer.CloseDriverChannel();
    close(fd);
    return 0;
}

int Flood(long milliseconds) {
    const int channel = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::RuntimeFilePath("KivDriver_KivAgent_Use_Channel");
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Say("connect failed");
        return 1;
    }
    uint16_t port = 0;
    const int fd = BoundSocket(SOCK_STREAM, port);
    INTERNALMSG record = Record(0, port);
    record.pid = 0;
    iovec data{&record, sizeof record};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    long sent = 0;
    while (std::chrono::steady_clock::now() < end) {
        sent += sendmsg(channel, &message, MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
    }
    std::printf("flooded sent=%ld\n", sent);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s write PREFIX COUNT [go] [quiet] | forge CASE [VALUE]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "flood") {
        return Flood(std::strtol(argv[2], nullptr, 10));
    }
    if (mode == "forge") {
        return Forge(argv[2], argc > 3 ? argv[3] : nullptr);
    }
    if (mode == "write" && argc >= 4) {
        bool waitForGo = false;
        bool quiet = false;
        for (int i = 4; i < argc; ++i) {
            waitForGo = waitForGo || std::string(argv[i]) == "go";
            quiet = quiet || std::string(argv[i]) == "quiet";
        }
        return Write(platform::FromUtf8(argv[2]), std::strtol(argv[3], nullptr, 10), waitForGo,
                     quiet);
    }
    return 2;
}
