#pragma once
// A driver channel of one test's own: a runtime directory in a temporary folder (KIV_RUN_DIR,
// inherited by the writer processes the test starts) and a name no other test uses, so tests
// never meet each other or a running agent; and helpers shared by the channel tests.
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/channel/ChannelNames.h"
#include "common/channel/InternalMsg.h"
#include "common/util/ByteOrder.h"
#include "platform/Text.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace channeltest {

class TestChannel {
  public:
    TestChannel() {
        static int counter = 0;
        prefixText_ =
            "Global\\kivtest_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_";
        prefix_ = platform::FromUtf8(prefixText_);
        environment_.set("KIV_RUN_DIR", runDirectory());
    }
    TestChannel(const TestChannel&) = delete;
    TestChannel& operator=(const TestChannel&) = delete;

    const std::u16string& prefix() const { return prefix_; }
    // The name as a child process takes it on its command line.
    const std::string& prefixText() const { return prefixText_; }
    std::string runDirectory() const { return temp_.file("run"); }
    std::string socketPath() const {
        return runDirectory() + "/" + prefixText_.substr(sizeof "Global\\" - 1) + "Channel";
    }

  private:
    testsupport::TempDir temp_;
    testsupport::ScopedEnvironment environment_;
    std::string prefixText_;
    std::u16string prefix_;
};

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
