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
// Debug lines of the writer go to stderr. Exits 0 on success, 1 when the channel or the mutex
// cannot be opened, 2 on bad arguments.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s write|hold|die-holding PREFIX [COUNT [go] [quiet]]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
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
