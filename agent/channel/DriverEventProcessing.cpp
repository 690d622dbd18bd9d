/*
 * Turns one connect record into a connection notification for the box, checking it on the way.
 * IsRecordFromItsProcess compares the record's claims with the facts delivered with it and drops
 * mismatches, keeping its log lines within a per-second budget. ProcessDataFromKivDriver counts
 * connects. When the user has no bsid yet and the name fits its field, it queues the user's
 * registration on the registration worker. It then calls PrepareNotifyAndSendToBOXD, which needs a
 * box connection and a bsid and posts the packet to the box notifier. The registration function
 * and the connect count are atomics read from other threads.
 */
#include "agent/channel/DriverEventProcessing.h"

#include <atomic>
#include <chrono>

#include "agent/box/BoxNotifier.h"
#include "agent/config/WriteIni.h"
#include "agent/net/OneConnection.h"
#include "agent/sessions/RegistrationWorker.h"
#include "agent/status/AgentStatus.h"
#include "common/log/LineBudget.h"
#include "common/log/Log.h"
#include "common/protocol/BoxPacket.h"
#include "common/util/ByteOrder.h"
#include "common/util/CpuTimer.h"
#include "common/util/LogText.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/Process.h"
#include "platform/SystemError.h"

namespace {

// Lines for dropped records per second; only thread #3 checks records.
constexpr uint32_t kDroppedLinesPerSecond = 10;

// Counts every TS_CONNECT record processed since start, whatever its outcome.
std::atomic<uint32_t> g_connectionCount{0};
// Null until SetUserRegistration runs at start-up; while null, ProcessUserInformation fails.
std::atomic<UserRegistration> g_registration{nullptr};

const uint8_t* Octets(const uint32_t& address) {
    return reinterpret_cast<const uint8_t*>(&address);
}

}  // namespace

void SetUserRegistration(UserRegistration registration) {
    g_registration.store(registration);
}

uint32_t DriverConnectionCount() {
    return g_connectionCount.load();
}

uint32_t DriverNotifyCount() {
    return BoxNotifier::Instance().Sent();
}

bool IsRecordFromItsProcess(const INTERNALMSG& record, uint32_t boundAddress,
                            const platform::ChannelDelivery& sender) {
    static const char* const kName = "ProcessDataFromKivDriver";
    const int senderPid = static_cast<int>(sender.senderPid);
    const char* reason = nullptr;
    // The checks run in order and only the first failing one names the reason; e.g. a record sent
    // by pid 100 that claims pid 200 is reported as naming another process, even if its socket is
    // wrong too.
    if (record.pid != sender.senderPid) {
        reason = "it names another process";
    } else if (!sender.senderKnown ||
               !EqualsIgnoreCase(sender.senderAccount, RecordName(record.userName))) {
        reason = "it names another account than the one that sent it";
    } else if (!sender.socketPassed || !sender.socketIsTcp) {
        reason = "it came without its TCP socket";
    } else if (!sender.socketOwnedBySender) {
        reason = "its socket belongs to another account";
    } else if (sender.socketListening || sender.socketConnected) {
        reason = "its socket is listening or connected";
    } else if (sender.socketPort != record.fiveTuple.sourcePort ||
               sender.socketAddress != boundAddress) {
        reason = "its socket is bound to another address or port";
    }
    if (reason == nullptr) {
        return true;
    }
    // Every failed check is counted in the status, even when its own line is held back.
    AgentStatus::Instance().RecordDropped(RecordDrop::CheckFailed);
    // Any local user can send records as fast as the agent takes them: at most a few lines a
    // second, then one line with the count, so a flood cannot fill the log.
    static LineBudget budget(kDroppedLinesPerSecond, 1000);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    uint32_t heldBack = 0;
    // The summary of held-back records is written before this record's own line, and both only as
    // far as the budget allows.
    const bool write = budget.Take(now, heldBack);
    if (heldBack > 0) {
        printlog(LOG_ERROR, "[%s] '%u' more records dropped without a line of their own.", kName,
                 heldBack);
    }
    if (!write) {
        return false;
    }
    const uint8_t* address = Octets(boundAddress);
    printlog(LOG_ERROR,
             "[%s] record of process '%d' dropped: %s (record: process '%d', account '%s', "
             "source '%d.%d.%d.%d:%d').",
             kName, senderPid, reason, static_cast<int>(record.pid),
             LogText(WideToNarrow(RecordName(record.userName))).c_str(), address[0], address[1],
             address[2], address[3], NetToHost16(record.fiveTuple.sourcePort));
    return false;
}

bool PrepareNotifyAndSendToBOXD(const INTERNALMSG& record, uint32_t bsid) {
    static const char* const kName = "PrepareNotifyAndSendToBOXD";
    KIV_CPU_TIMER("PrepareNotifyAndSendToBOXD");
    platform::SOCKET socket = platform::INVALID_SOCKET;
    uint32_t boxAddress = 0;
    // Without a live box connection nothing can be sent, so the record is counted as NoBox before
    // its bsid is looked at.
    if (!OneConnection::Instance().Get(socket, boxAddress)) {
        printlog(LOG_ERROR, "[%s] socket boxd<-->kivagent is invalid.", kName);
        AgentStatus::Instance().RecordDropped(RecordDrop::NoBox);
        return false;
    }
    // DEFAULT_BSID means no session was found; ProcessDataFromKivDriver still calls here after
    // queuing a registration, so such a connect ends as NoBsid and is not notified.
    if (bsid == static_cast<uint32_t>(DEFAULT_BSID)) {
        printlog(LOG_ERROR, "[%s] bsid is invalid!", kName);
        AgentStatus::Instance().RecordDropped(RecordDrop::NoBsid);
        return false;
    }
    BoxPacket packet;
    packet.fiveTuple.sourceIp = record.fiveTuple.sourceIp;
    packet.fiveTuple.destIp = record.fiveTuple.destIp;
    packet.fiveTuple.sourcePort = record.fiveTuple.sourcePort;
    packet.fiveTuple.destPort = record.fiveTuple.destPort;
    packet.fiveTuple.protocol = record.fiveTuple.protocol;
    const uint8_t* source = Octets(packet.fiveTuple.sourceIp);
    const uint8_t* dest = Octets(packet.fiveTuple.destIp);
    printlog(LOG_DEBUG,
             "[%s] try to Validate packet, source ip: '%d.%d.%d.%d:%d', dest ip: "
             "'%d.%d.%d.%d:%d'.",
             kName, source[0], source[1], source[2], source[3],
             NetToHost16(packet.fiveTuple.sourcePort), dest[0], dest[1], dest[2], dest[3],
             NetToHost16(packet.fiveTuple.destPort));
    // An excluded destination, or a source address still 0 after the caller's routing lookup, is
    // counted as Exempt rather than as a failure of the box.
    if (IsIgnoredDestination(packet.fiveTuple.destIp) || packet.fiveTuple.sourceIp == 0) {
        printlog(LOG_DEBUG, "[%s] invalid packet, dest IP is excluded or source IP is 0.", kName);
        AgentStatus::Instance().RecordDropped(RecordDrop::Exempt);
        return false;
    }
    printlog(LOG_DEBUG, "[%s] user bsid found, bsid = '%d'.", kName, static_cast<int>(bsid));
    // Ports and addresses stay in network order as copied from the record; only the bsid and the
    // command are set here.
    packet.bsid = static_cast<int32_t>(bsid);
    packet.dwMsgType = BOX_CMD_NOTIFY;
    // The sender thread sends it: this thread holds up the program's connect meanwhile and
    // must never wait for the box. The notifier counts it as notified or dropped.
    if (!BoxNotifier::Instance().Post(packet)) {
        printlog(LOG_DEBUG, "[%s] send failed!!!!!!", kName);
        return false;
    }
    return true;
}

bool ProcessUserInformation(const INTERNALMSG& record) {
    static const char* const kName = "ProcessUserInformation";
    KIV_CPU_TIMER("ProcessUserInformation");
    uint32_t wsid = 0;
    // The session is read here, while the record's process is being handled, and is handed to the
    // worker by value.
    if (!platform::ProcessIdToSessionId(record.pid, wsid)) {
        printlog(LOG_ERROR, "[%s] convert PID to Sid failed, reason: '%s'.", kName,
                 GetLastErrorText().c_str());
        return false;
    }
    const UserRegistration registration = g_registration.load();
    if (registration == nullptr) {
        printlog(LOG_ERROR, "[%s] DealAllForCurrentUser failed.", kName);
        return false;
    }
    // Registration may wait for another logon of the user and for the directory: it runs on
    // the registration worker, never on the caller (the driver channel's reader or the box's
    // thread).
    std::u16string userName(RecordName(record.userName));
    // The lambda holds copies of the registration, session and name, so it does not depend on the
    // record after this returns; the result only says whether Post took it, and a failed
    // registration is just logged later on the worker.
    return RegistrationWorker::Instance().Post(userName, [registration, wsid, userName] {
        UserInfoRecord user;
        if (!registration(wsid, userName, user)) {
            printlog(LOG_ERROR, "[%s] DealAllForCurrentUser failed.", kName);
        }
    });
}

bool ProcessDataFromKivDriver(INTERNALMSG& record, uint32_t bsid) {
    static const char* const kName = "ProcessDataFromKivDriver";
    const std::u16string userName(RecordName(record.userName));
    // An account-less record cannot be tied to a user; it is dropped as Incomplete before the
    // connect is counted.
    if (userName.empty()) {
        printlog(LOG_ERROR, "[%s] user name is empty or empty socket.", kName);
        AgentStatus::Instance().RecordDropped(RecordDrop::Incomplete);
        return false;
    }
    printlog(LOG_DEBUG, "[%s] ########## Start process '%d' ###########", kName,
             static_cast<int>(record.msgType));
    bool result = true;
    // Other message types return true but are counted as NotConnect drops.
    if (record.msgType == TS_CONNECT) {
        KIV_CPU_TIMER("ProcessDataFromKivDriver");
        const uint32_t connections = ++g_connectionCount;
        printlog(LOG_DEBUG, "[%s] TS CONNECT: dwConnectionsNum:%d", kName,
                 static_cast<int>(connections));
        // A name as long as the whole field may have been cut, so no registration is queued for
        // it; a user whose bsid is known is not registered again either.
        if (userName.size() < kInternalMsgNameChars &&
            bsid == static_cast<uint32_t>(DEFAULT_BSID)) {
            result = ProcessUserInformation(record);
            if (!result) {
                // Only a registration that could not be queued counts here; a queued one still
                // ends at the bsid check below.
                AgentStatus::Instance().RecordDropped(RecordDrop::NoBsid);
            }
        }
        if (result) {
            result = PrepareNotifyAndSendToBOXD(record, bsid);
        }
    } else {
        AgentStatus::Instance().RecordDropped(RecordDrop::NotConnect);
    }
    printlog(LOG_DEBUG, "[%s] ########## End of process '%d' ###########", kName,
             static_cast<int>(record.msgType));
    return result;
}
