/*
 * Builds, from a flow the kernel holds, the record thread #3 processes, so both forms go through
 * the same path. A zeroed INTERNALMSG gets the flow's five-tuple, pid and account plus the
 * computer's join name. The delivery facts are cleared and marked as a kernel flow, with the
 * kernel's process and account as the sender.
 */
#include "agent/channel/KernelFlowRecord.h"

#include <algorithm>
#include <string>

#include "platform/JoinInformation.h"

namespace {

constexpr uint8_t kTcp = 6;

// Clears the whole field and copies at most one unit fewer than it holds, so the field always ends
// with a terminator; if it held 64 units, a 100-unit name would keep 63.
void CopyName(char16_t (&field)[kInternalMsgNameChars], std::u16string_view value) {
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy_n(value.begin(), std::min(value.size(), kInternalMsgNameChars - 1), field);
}

// The domain or workgroup the provider puts into its records, read once.
const std::u16string& JoinName() {
    // Looked up on first use and kept for the process's life; a failed lookup leaves it empty for
    // good.
    static const std::u16string name = [] {
        std::u16string join;
        platform::NetSetupJoinStatus status = platform::NetSetupUnknownStatus;
        return platform::NetGetJoinInformation(join, status) ? join : std::u16string();
    }();
    return name;
}

}  // namespace

void KernelFlowToRecord(const platform::HeldFlow& flow, uint32_t index, INTERNALMSG& record,
                        platform::ChannelDelivery& facts) {
    record = INTERNALMSG{};
    record.index = index;
    record.msgType = TS_CONNECT;
    record.fiveTuple.sourceIp = flow.sourceIp;
    record.fiveTuple.destIp = flow.destIp;
    record.fiveTuple.sourcePort = flow.sourcePort;
    record.fiveTuple.destPort = flow.destPort;
    record.fiveTuple.protocol = kTcp;
    record.pid = flow.pid;
    // Without a known account the name stays empty, so processing drops the record as Incomplete
    // unless its process is a backend-service program, which gets SYSTEM.
    if (flow.accountKnown) {
        CopyName(record.userName, flow.account);
    }
    CopyName(record.groupName, JoinName());
    facts.ClearFacts();
    facts.kernelFlow = true;
    facts.size = sizeof record;
    facts.senderPid = flow.pid;
    facts.senderKnown = flow.accountKnown;
    facts.senderAccount = flow.account;
}
