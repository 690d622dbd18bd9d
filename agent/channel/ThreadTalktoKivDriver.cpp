#include "agent/channel/ThreadTalktoKivDriver.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/box/BoxNotifier.h"
#include "agent/channel/DriverEventProcessing.h"
#include "agent/channel/KernelFlowRecord.h"
#include "agent/channel/KernelWhiteList.h"
#include "agent/resolve/BackendServiceApp.h"
#include "agent/resolve/Port2Username.h"
#include "agent/service/ExitFlag.h"
#include "agent/status/AgentStatus.h"
#include "agent/users/UserInfoList.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/CpuTimer.h"
#include "common/util/LogText.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace {

constexpr const char* kThreadName = "ThreadTalktoKivDriver";
constexpr std::u16string_view kSystemName = u"SYSTEM";

// A name field as narrow text for the log; any process may write the record.
std::string LogName(const char16_t (&field)[kInternalMsgNameChars]) {
    return LogText(WideToNarrow(RecordName(field)));
}

}  // namespace

const char* DriverMsgTypeLabel(uint32_t msgType) {
    switch (msgType) {
        case TS_CONNECT:
            return "TS_CONNECT";
        case TS_SENDTO:
            return "TS_SENDTO";
        case TS_CLOSESOCK:
            return "TS_CLOSESOCK";
        default:
            return "connect";
    }
}

DriverRecordOutcome ProcessKivDriverRecord(INTERNALMSG& record,
                                           const platform::ChannelDelivery& sender) {
    AgentStatus::Instance().RecordReceived();
    if (LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG,
                 "[%s] event received, index = '%d', msg = '%s', \\%s\\%s source port: '%d', "
                 "dest port:'%d', protocol: '%d'.",
                 kThreadName, static_cast<int>(record.index), DriverMsgTypeLabel(record.msgType),
                 LogName(record.groupName).c_str(), LogName(record.userName).c_str(),
                 NetToHost16(record.fiveTuple.sourcePort), NetToHost16(record.fiveTuple.destPort),
                 record.fiveTuple.protocol);
    }
    // The check below compares the socket's address with the record's as the provider sent it.
    const uint32_t boundAddress = record.fiveTuple.sourceIp;
    if (record.fiveTuple.sourceIp != 0) {
        const auto* octets = reinterpret_cast<const uint8_t*>(&record.fiveTuple.sourceIp);
        printlog(LOG_DEBUG, "[%s] recvPacket.fiveTuple.sourceIp is '%d.%d.%d.%d'.", kThreadName,
                 octets[0], octets[1], octets[2], octets[3]);
    } else {
        KIV_CPU_TIMER("GetLocalIpViaIPTable");
        printlog(LOG_WARNING,
                 "[%s] recvPacket.fiveTuple.sourceIp == 0. Try to get source IP from IP forward "
                 "table.",
                 kThreadName);
        uint32_t source = 0;
        if (Port2Username::getInstance().GetLocalIpViaIPTable(record.fiveTuple.destIp, source) &&
            source != 0) {
            record.fiveTuple.sourceIp = source;
        }
    }
    if (IsExiting()) {
        printlog(LOG_DEBUG, "[%s] exit flag is set to true, now exiting.", kThreadName);
        AgentStatus::Instance().RecordDropped(RecordDrop::Stopped);
        return DriverRecordOutcome::Exit;
    }
    if (record.fiveTuple.sourcePort == 0) {
        AgentStatus::Instance().RecordDropped(RecordDrop::Incomplete);
        return DriverRecordOutcome::ReadDone;
    }
    // A record without an account is dropped by the processing with its own line.
    if (record.msgType == TS_CONNECT && record.userName[0] != u'\0' && !sender.kernelFlow &&
        !IsRecordFromItsProcess(record, boundAddress, sender)) {
        return DriverRecordOutcome::ReadDone;
    }
    uint32_t bsid = DEFAULT_BSID;
    const std::u16string userName(RecordName(record.userName));
    if (LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG, "[%s] source port > 0, try to find user '%s' in map.", kThreadName,
                 LogName(record.userName).c_str());
    }
    // The bsid alone, without copying the user's record (per connect); an unknown user's
    // lookup lines come from the full lookup.
    const uint32_t listed = UserInfoList::getInstance().BsidOf(userName);
    if (listed == static_cast<uint32_t>(DEFAULT_BSID)) {
        UserInfoRecord user;
        UserInfoList::getInstance().userInfoFind(userName, user);
    }
    if (listed != static_cast<uint32_t>(DEFAULT_BSID)) {
        printlog(LOG_DEBUG, "[%s] user found, and bsid is '%u'", kThreadName, listed);
        bsid = listed;
    } else if (IsBackendServiceApp(record.pid)) {
        printlog(LOG_DEBUG, "[%s] process is in Backend-Service, change its UserName to SYSTEM.",
                 kThreadName);
        std::fill(std::begin(record.userName), std::end(record.userName), u'\0');
        std::copy(kSystemName.begin(), kSystemName.end(), record.userName);
        bsid = SERVICE_BSID;
    }
    const bool processed = ProcessDataFromKivDriver(record, bsid);
    if (IsExiting()) {
        printlog(LOG_DEBUG, "[%s] Exit flag is set to true, now exiting.", kThreadName);
        return DriverRecordOutcome::Exit;
    }
    if (!processed) {
        printlog(LOG_ERROR, "[%s] Process Msg error.", kThreadName);
    }
    return DriverRecordOutcome::ReadDone;
}

uint32_t ThreadTalktoKivDriver() {
    return ThreadTalktoKivDriver(GetDriverChannel(), ProcessKivDriverRecord);
}

namespace {

// Records taken in one pass at most: their notifications leave in one send, then every writer
// (or held flow) is answered.
constexpr size_t kPassMax = BoxNotifier::kBatch;

// Logs when waits start failing; each failed pass takes the usual wait time, so a wait that
// fails at once does not turn the loop into a spin.
class WaitFailures {
  public:
    void Failed() {
        if (!failing_) {
            printlog(LOG_ERROR, "[%s] Wait for driver records failed: '%s'.", kThreadName,
                     GetLastErrorText().c_str());
        }
        failing_ = true;
        platform::Sleep(kRecordWaitMs);
    }
    void Succeeded() { failing_ = false; }

  private:
    bool failing_ = false;
};

// The library form: records of the provider inside each program, each with its writer's
// socket. A pass takes every record ready (one per ready writer in turn), processes them, sends
// their notifications together and then answers the writers.
bool ServeLibraryForm(DriverChannel& channel, const DriverRecordProcessor& process,
                      WaitFailures& failures) {
    using NextResult = platform::RecordChannelReceiver::NextResult;
    // Reused for the thread's life: each holds a whole message and the sender's facts.
    static thread_local std::vector<std::unique_ptr<platform::ChannelDelivery>> deliveries;
    struct Answer {
        size_t delivery;
        uint32_t index;
    };
    Answer answers[kPassMax];
    size_t answerCount = 0;
    bool exiting = false;
    {
        BoxNotifier::Batch batch(BoxNotifier::Instance());
        for (size_t taken = 0;
             taken < kPassMax && !exiting && (taken == 0 || channel.Receiver().MoreReady());
             ++taken) {
            if (deliveries.size() <= taken) {
                deliveries.push_back(std::make_unique<platform::ChannelDelivery>());
            }
            platform::ChannelDelivery& delivery = *deliveries[taken];
            const auto next = channel.Receiver().Next(taken == 0 ? kRecordWaitMs : 0, delivery);
            if (next == NextResult::Failed) {
                if (taken == 0) {
                    failures.Failed();
                    return true;
                }
                break;
            }
            failures.Succeeded();
            if (next != NextResult::Record) {
                break;
            }
            if (delivery.size != kInternalMsgSize) {
                // Not a record of this provider: no index to answer, so the writer times out.
                printlog(LOG_ERROR,
                         "[%s] record of process '%d' dropped: it has '%d' bytes, not '%d'.",
                         kThreadName, static_cast<int>(delivery.senderPid),
                         static_cast<int>(delivery.size), static_cast<int>(kInternalMsgSize));
                continue;
            }
            // All work uses this copy, which the processing may change.
            INTERNALMSG record{};
            std::memcpy(&record, delivery.record, sizeof record);
            const uint32_t index = record.index;
            if (process(record, delivery) == DriverRecordOutcome::Exit) {
                exiting = true;
                break;
            }
            answers[answerCount++] = Answer{taken, index};
        }
    }
    for (size_t i = 0; i < answerCount; ++i) {
        channel.Receiver().Answer(*deliveries[answers[i].delivery], answers[i].index);
    }
    return !exiting;
}

// The kernel form: flows the kernel holds, with the connecting process and account. A pass
// takes every flow ready, processes them as records, sends their notifications together and
// then releases them in one verdict.
bool ServeKernelForm(DriverChannel& channel, const DriverRecordProcessor& process,
                     WaitFailures& failures) {
    using NextResult = platform::KernelFlowQueue::NextResult;
    static thread_local std::vector<platform::HeldFlow> flows;
    static thread_local platform::ChannelDelivery facts;
    static thread_local uint32_t index = 0;
    static thread_local KernelWhiteList whiteList;
    flows.clear();
    const auto next = channel.Kernel().Next(kRecordWaitMs, flows);
    if (next == NextResult::Failed) {
        failures.Failed();
        return true;
    }
    failures.Succeeded();
    bool exiting = false;
    {
        BoxNotifier::Batch batch(BoxNotifier::Instance());
        const bool listActive = whiteList.Active();
        for (auto& flow : flows) {
            // The process is asked of the kernel only where it matters: a listed program, or a
            // user without a bsid (backend-service list, registration).
            if (listActive || !flow.accountKnown ||
                UserInfoList::getInstance().BsidOf(flow.account) ==
                    static_cast<uint32_t>(DEFAULT_BSID)) {
                channel.Kernel().NameProcess(flow);
            }
            if (listActive && whiteList.Leaves(flow.pid)) {
                continue;
            }
            INTERNALMSG record{};
            KernelFlowToRecord(flow, index++, record, facts);
            if (process(record, facts) == DriverRecordOutcome::Exit) {
                exiting = true;
                break;
            }
        }
    }
    // Released even when exiting: a held flow never waits for the next agent.
    channel.Kernel().ReleaseAll(flows);
    AgentStatus::Instance().KernelFlows(channel.Kernel().Counters());
    return !exiting;
}

}  // namespace

uint32_t ThreadTalktoKivDriver(std::shared_ptr<DriverChannel> channel,
                               const DriverRecordProcessor& process) {
    CThreadCrashGuard crashGuard;
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", kThreadName);
    }
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s] #3 id[%d], KivAgent<--->KivDriver Thread running.", kThreadName,
             threadId);
    WaitFailures failures;
    while (!IsExiting()) {
        AgentStatus::Instance().DriverThreadLooped(platform::GetTickCount64());
        if (!channel || !channel->IsOpen()) {
            printlog(LOG_ERROR, "[%s] Shared memory block empty!!!", kThreadName);
            break;
        }
        const bool goOn = channel->form() == DriverChannel::Form::Kernel
                              ? ServeKernelForm(*channel, process, failures)
                              : ServeLibraryForm(*channel, process, failures);
        if (!goOn) {
            break;
        }
    }
    AgentStatus::Instance().DriverThreadEnded();
    printlog(LOG_DEBUG, "[%s] #3 id[%d], KivAgent<--->KivDriver Thread stopped.", kThreadName,
             threadId);
    return 0;
}
