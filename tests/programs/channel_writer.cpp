// A provider-side process for the driver channel tests and benchmark.
//   channel_writer write PREFIX COUNT [go] [quiet]
//     opens the channel named by PREFIX, prints "ready", with "go" waits for a line on stdin,
//     then writes COUNT records (index 0.., this pid, user "writer") and prints
//     "pid=P delivered=D unacknowledged=U dropped=X notopen=N"; "quiet" leaves out the debug
//     lines
//   channel_writer hold PREFIX
//     acquires the writer mutex, prints "holding", releases it once stdin ends
//   channel_writer die-holding PREFIX
//     acquires the writer mutex, prints "holding" and kills itself without releasing it
//   channel_writer forge USER [PORT]
//     writes one connect record to the agent's channel naming USER, this process and source
//     PORT; without PORT it binds a TCP socket of its own and names that socket's port
// Debug lines of the writer go to stderr. Exits 0 on success, 1 when the channel or the mutex
// cannot be opened, 2 on bad arguments.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/channel/DriverChannelWriter.h"
#include "common/util/ByteOrder.h"
#include "platform/NamedMutexLock.h"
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

void WaitForStdinEnd() {
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
}

INTERNALMSG Record(uint32_t index) {
    INTERNALMSG record{};
    record.index = index;
    record.msgType = TS_CONNECT;
    record.fiveTuple.sourceIp = HostToNet32(0x0A000001);
    record.fiveTuple.destIp = HostToNet32(0x0A000002);
    record.fiveTuple.sourcePort = HostToNet16(static_cast<uint16_t>(1024 + index % 60000));
    record.fiveTuple.destPort = HostToNet16(443);
    record.fiveTuple.protocol = 6;
    record.pid = platform::GetCurrentProcessId();
    std::memcpy(record.userName, u"writer", sizeof u"writer");
    return record;
}

int Write(const ChannelNames& names, long count, bool waitForGo, bool quiet) {
    DriverChannelWriter writer(names, quiet ? nullptr : ToStderr);
    if (!writer.OpenDriverChannel()) {
        Say("open failed");
        return 1;
    }
    Say("ready");
    if (waitForGo) {
        WaitForStdinLine();
    }
    long results[4] = {};
    for (long i = 0; i < count; ++i) {
        results[static_cast<int>(writer.WriteRecord(Record(static_cast<uint32_t>(i))))]++;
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

int Hold(const ChannelNames& names, bool die) {
    platform::NamedWaitableMutex mutex;
    if (!mutex.create(names.writerMutex) ||
        mutex.wait(platform::INFINITE) == platform::WAIT_FAILED) {
        Say("mutex failed");
        return 1;
    }
    Say("holding");
    if (die) {
        std::raise(SIGKILL);
    }
    WaitForStdinEnd();
    mutex.release();
    return 0;
}

int Forge(const char* user, const char* portText) {
    INTERNALMSG record = Record(0);
    record.fiveTuple.sourceIp = 0;
    std::memset(record.userName, 0, sizeof record.userName);
    const std::u16string name = platform::FromUtf8(user);
    std::memcpy(record.userName, name.data(), std::min(name.size(), size_t{127}) * 2);
    int fd = -1;
    if (portText != nullptr) {
        record.fiveTuple.sourcePort = HostToNet16(static_cast<uint16_t>(std::atoi(portText)));
    } else {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Say("bind failed");
            return 1;
        }
        record.fiveTuple.sourcePort = address.sin_port;
    }
    DriverChannelWriter writer(ChannelNames::Default(), ToStderr);
    if (!writer.OpenDriverChannel()) {
        Say("open failed");
        return 1;
    }
    const ChannelWriteResult result = writer.WriteRecord(record);
    std::printf("forged port=%d result=%d\n", NetToHost16(record.fiveTuple.sourcePort),
                static_cast<int>(result));
    writer.CloseDriverChannel();
    if (fd >= 0) {
        close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: %s write|hold|die-holding PREFIX [COUNT [go] [quiet]] | forge USER [PORT]\n",
            argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "forge") {
        return Forge(argv[2], argc > 3 ? argv[3] : nullptr);
    }
    const ChannelNames names = ChannelNames::WithPrefix(platform::FromUtf8(argv[2]));
    if (mode == "write" && argc >= 4) {
        bool waitForGo = false;
        bool quiet = false;
        for (int i = 4; i < argc; ++i) {
            waitForGo = waitForGo || std::string(argv[i]) == "go";
            quiet = quiet || std::string(argv[i]) == "quiet";
        }
        return Write(names, std::strtol(argv[3], nullptr, 10), waitForGo, quiet);
    }
    if (mode == "hold" || mode == "die-holding") {
        return Hold(names, mode == "die-holding");
    }
    return 2;
}
