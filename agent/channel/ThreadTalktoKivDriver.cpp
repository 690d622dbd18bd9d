#include "agent/channel/ThreadTalktoKivDriver.h"

#include <string>

#include "agent/service/ExitFlag.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace {

constexpr const char* kThreadName = "ThreadTalktoKivDriver";

// A name field as narrow text for the log. Any process may write the record: control
// characters would forge or break log lines, so they become '?'.
std::string LogName(const char16_t (&field)[kInternalMsgNameChars]) {
    std::string text = WideToNarrow(RecordName(field));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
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

DriverRecordOutcome ProcessKivDriverRecord(INTERNALMSG& record) {
    if (LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG,
                 "[%s] event received, index = '%d', msg = '%s', \\%s\\%s source port: '%d', "
                 "dest port:'%d', protocol: '%d'.",
                 kThreadName, static_cast<int>(record.index), DriverMsgTypeLabel(record.msgType),
                 LogName(record.groupName).c_str(), LogName(record.userName).c_str(),
                 NetToHost16(record.fiveTuple.sourcePort), NetToHost16(record.fiveTuple.destPort),
                 record.fiveTuple.protocol);
    }
    return DriverRecordOutcome::ReadDone;
}

uint32_t ThreadTalktoKivDriver() {
    return ThreadTalktoKivDriver(GetDriverChannel(), ProcessKivDriverRecord);
}

uint32_t ThreadTalktoKivDriver(std::shared_ptr<DriverChannel> channel,
                               const DriverRecordProcessor& process) {
    CThreadCrashGuard crashGuard;
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", kThreadName);
    }
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s] #3 id[%d], KivAgent<--->KivDriver Thread running.", kThreadName,
             threadId);
    bool waitFailing = false;
    while (!IsExiting()) {
        if (!channel || !channel->HasView()) {
            printlog(LOG_ERROR, "[%s] Shared memory block empty!!!", kThreadName);
            break;
        }
        const uint32_t signalled = channel->WriteDone().wait(kWriteDoneWaitMs);
        if (signalled == platform::WAIT_FAILED) {
            // A wait that fails at once would turn the loop into a spin: log when the failures
            // start and let each failed pass take the usual wait time.
            if (!waitFailing) {
                printlog(LOG_ERROR, "[%s] Wait for write done event failed: '%s'.", kThreadName,
                         GetLastErrorText().c_str());
            }
            waitFailing = true;
            platform::Sleep(kWriteDoneWaitMs);
            continue;
        }
        waitFailing = false;
        if (signalled != platform::WAIT_OBJECT_0) {
            continue;
        }
        // All work uses this copy: a writer may overwrite the mapping while it is processed.
        INTERNALMSG record{};
        if (!channel->CopyRecord(record)) {
            printlog(LOG_ERROR, "[%s] Read shared memory block failed: '%s'.", kThreadName,
                     GetLastErrorText().c_str());
        } else if (process(record) == DriverRecordOutcome::Exit) {
            break;
        }
        channel->ReadDone().set();
    }
    printlog(LOG_DEBUG, "[%s] #3 id[%d], KivAgent<--->KivDriver Thread stopped.", kThreadName,
             threadId);
    return 0;
}
