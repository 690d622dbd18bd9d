#pragma once
// Driver channel objects under names of their own for one test, removed when the test ends, so
// tests never meet each other or a running agent; and helpers shared by the channel tests.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/channel/ChannelNames.h"
#include "common/channel/InternalMsg.h"
#include "common/util/ByteOrder.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"

namespace channeltest {

class TestChannel {
  public:
    TestChannel() {
        static int counter = 0;
        prefix_ =
            "Global\\kivtest_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_";
        names_ = ChannelNames::WithPrefix(platform::FromUtf8(prefix_));
    }
    ~TestChannel() {
        for (const std::u16string* name :
             {&names_.mapping, &names_.readDone, &names_.writeDone, &names_.writerMutex}) {
            shm_unlink(platform::KernelObjectPath(*name).c_str());
        }
    }
    TestChannel(const TestChannel&) = delete;
    TestChannel& operator=(const TestChannel&) = delete;

    const ChannelNames& names() const { return names_; }
    // The prefix as a child process takes it on its command line.
    const std::string& prefix() const { return prefix_; }

  private:
    std::string prefix_;
    ChannelNames names_;
};

inline std::string ShmFile(const std::u16string& name) {
    return "/dev/shm" + platform::KernelObjectPath(name);
}

inline unsigned FileMode(const std::u16string& name) {
    struct stat status {};
    if (stat(ShmFile(name).c_str(), &status) != 0) {
        return 0;
    }
    return status.st_mode & 07777;
}

// Shrinks the object as any user could, to show that no side faults on it.
inline bool Shrink(const std::u16string& name) {
    return truncate(ShmFile(name).c_str(), 0) == 0;
}

inline std::string WriterProgram() {
    return std::string(KIV_TEST_BIN_DIR) + "/channel_writer";
}

inline INTERNALMSG MakeRecord(uint32_t index, uint32_t msgType = TS_CONNECT,
                              const char16_t* user = u"alice", const char16_t* group = u"CORP") {
    INTERNALMSG record{};
    record.index = index;
    record.msgType = msgType;
    record.fiveTuple.sourceIp = HostToNet32(0x0A000001);
    record.fiveTuple.destIp = HostToNet32(0xC0A80114);
    record.fiveTuple.sourcePort = HostToNet16(50000);
    record.fiveTuple.destPort = HostToNet16(443);
    record.fiveTuple.protocol = 6;
    record.pid = 4321;
    std::u16string_view userText(user);
    std::u16string_view groupText(group);
    userText.copy(record.userName, kInternalMsgNameChars - 1);
    groupText.copy(record.groupName, kInternalMsgNameChars - 1);
    return record;
}

}  // namespace channeltest
