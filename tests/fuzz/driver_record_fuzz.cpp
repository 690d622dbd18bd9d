// libFuzzer target for what the agent does with one driver record once the channel has
// delivered it: any 556 bytes a local program may write as a connect record. The box is
// connected (a loopback connection drained by a thread) and every log line is formatted, so
// the notification and the log paths run as in the agent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/channel/DriverEventProcessing.h"
#include "agent/channel/ThreadTalktoKivDriver.h"
#include "agent/net/Listen.h"
#include "agent/net/OneConnection.h"
#include "common/log/LogModule.h"
#include "common/log/Logger.h"
#include "common/util/ByteOrder.h"
#include "platform/Socket.h"

namespace {

// Formats every line and keeps none.
class DiscardedLines : public LogModule {
  public:
    void write(std::string_view line, uint32_t /*level*/) override {
        if (line.empty() || line.back() != '\n') {
            std::abort();  // every line ends with its line feed
        }
    }
};

bool RegisterNobody(uint32_t, const std::u16string&, UserInfoRecord&) {
    return false;
}

void ConnectABox() {
    const platform::SOCKET listener = agentListen(0, 1, platform::LoopbackAddress());
    platform::SockAddrIn name;
    if (listener == platform::INVALID_SOCKET || platform::getsockname(listener, name) != 0) {
        return;
    }
    const platform::SOCKET box =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    name.sin_addr = platform::LoopbackAddress();
    if (platform::connect(box, name, 5000) != 0) {
        return;
    }
    const platform::SOCKET agentSide = platform::accept(listener, nullptr);
    platform::closesocket(listener);
    OneConnection::Instance().Add(agentSide, platform::LoopbackAddress());
    std::thread([box] {
        char buffer[4096];
        while (platform::recv(box, buffer, sizeof buffer, 0) > 0) {
        }
    }).detach();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::getInstance().addModule("discard", std::make_unique<DiscardedLines>());
    Logger::getInstance().setLevel(5);
    SetUserRegistration(RegisterNobody);
    ConnectABox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    INTERNALMSG record{};
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    // What the kernel said of the sender: by default it matches the record, so the processing
    // past the check is reached; a byte after the record takes single facts away.
    platform::ChannelDelivery sender;
    sender.senderPid = record.pid;
    sender.senderKnown = true;
    sender.senderAccount = std::u16string(RecordName(record.userName));
    sender.socketPassed = true;
    sender.socketIsTcp = true;
    sender.socketOwnedBySender = true;
    sender.socketAddress = record.fiveTuple.sourceIp;
    sender.socketPort = record.fiveTuple.sourcePort;
    if (size > sizeof record) {
        const uint8_t facts = data[sizeof record];
        sender.senderKnown = (facts & 1) == 0;
        sender.socketPassed = (facts & 2) == 0;
        sender.socketIsTcp = (facts & 4) == 0;
        sender.socketOwnedBySender = (facts & 8) == 0;
        sender.socketListening = (facts & 16) != 0;
        sender.socketConnected = (facts & 32) != 0;
        sender.senderPid ^= (facts & 64) != 0 ? 1u : 0u;
        sender.socketPort ^= (facts & 128) != 0 ? 1u : 0u;
    }
    ProcessKivDriverRecord(record, sender);
    return 0;
}
