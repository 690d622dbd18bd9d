/*
 * Serves one connection of the settings tool. ThreadTalktoKivSetTool takes over the socket cell
 * and waits in select for the first bytes. ReceiveKivSetToolRecord_ then reads one fixed-size
 * record, and ProcessKivSetToolRecord reloads whatever that record names. After the first readable
 * event the loop always leaves, whether a record arrived, came incomplete or the exit flag was
 * set. The socket is then closed, and the cell is freed when its owner goes out of scope.
 */
#include "agent/local/ThreadTalktoKivSetTool.h"

#include <chrono>
#include <memory>

#include "agent/config/BackendList.h"
#include "agent/config/WriteIni.h"
#include "agent/net/ConnectionCell.h"
#include "agent/net/Ipv4Parts.h"
#include "agent/service/BoxAddress.h"
#include "agent/service/ExitFlag.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/log/Logger.h"
#include "common/util/SystemErrorText.h"
#include "platform/Time.h"

namespace {

constexpr const char* kName = "ThreadTalktoKivSetTool";
constexpr uint32_t kSelectTimeoutMs = 5000;
constexpr uint32_t kSelectFailurePauseMs = 500;
constexpr uint32_t kIncompletePauseMs = 1000;

// Reads the record to its end. The tool writes it with one send, but nothing keeps TCP from
// delivering it in pieces, and the tool counts a record it sent whole as delivered: the rest is
// waited for up to one select time-out after the first bytes. False when fewer than
// kKivSetToolRecordSize bytes came (the peer closed, the read failed or the time passed).
bool ReceiveKivSetToolRecord_(platform::SOCKET socket, KivSetToolRecord& record) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, before the first recv, so the whole record shares one time-out.
    // For example, if the first bytes come and the rest takes another 3000 ms, the next select
    // gets about 2000 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSelectTimeoutMs);
    char bytes[kKivSetToolRecordSize] = {};
    size_t received = 0;
    for (;;) {
        // Each recv asks only for the bytes still missing, so received never passes the record
        // size and no bytes of a later record are taken.
        const int count =
            platform::recv(socket, bytes + received, static_cast<int>(sizeof bytes - received), 0);
        // Zero means the peer closed the connection and a negative count is a failed read; both
        // give up the record.
        if (count <= 0) {
            return false;
        }
        received += static_cast<size_t>(count);
        if (received == sizeof bytes) {
            record = KivSetToolRecordFromBytes(bytes);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The exit flag is checked between pieces, so a shutdown does not wait out the rest of the
        // time-out.
        if (left <= 0 || IsExiting()) {
            return false;
        }
        bool ready = false;
        // Waits for more bytes with only the time left; a time-out (0) or any result below zero
        // ends the read as incomplete.
        if (platform::select(&socket, &ready, 1, static_cast<uint32_t>(left)) <= 0) {
            return false;
        }
    }
}

}  // namespace

void ProcessKivSetToolRecord(const KivSetToolRecord& record) {
    switch (record.command) {
        case kSetToolIpListChanged:
            printlog(LOG_DEBUG, "[%s] IP List changed, now read new IP rules.", kName);
            WriteIni::instance().ReadIpRules();
            break;
        case kSetToolBoxAddressChanged: {
            // Split only for the log line; SetBoxAddress gets the address unchanged, in the byte
            // order it came in.
            const Ipv4Parts ip = SplitIpv4(record.address);
            printlog(LOG_DEBUG, "[%s] Get Kestrix new ip = '%d.%d.%d.%d'", kName, ip.a, ip.b, ip.c,
                     ip.d);
            SetBoxAddress(record.address);
            break;
        }
        case kSetToolBackendListChanged:
            printlog(LOG_DEBUG, "[%s] Backend service application list changed, read them.", kName);
            ReadBSAppListFromINI();
            break;
        case kSetToolLogLevelChanged: {
            printlog(LOG_DEBUG, "[%s] debug level for Kiv Agent changed, update it.", kName);
            Logger& logger = Logger::getInstance();
            // The level is set only when it differs from the current one.
            if (logger.getLevel() != record.level) {
                logger.setLevel(record.level);
            }
            break;
        }
        default:
            break;
    }
}

// The crash guard is made first so that TakeConnectionCell can log its failure. The -1 returned
// for a missing cell is cast to uint32_t, which gives 0xFFFFFFFF.
uint32_t ThreadTalktoKivSetTool(platform::SOCKET* cell) {
    CThreadCrashGuard crashGuard;
    // owned deletes the heap cell on every return, the -1 path included.
    const std::unique_ptr<platform::SOCKET> owned = TakeConnectionCell(kName, crashGuard, cell);
    if (!owned) {
        return static_cast<uint32_t>(-1);
    }
    const platform::SOCKET socket = *owned;
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s]#6 id[%d], KivAgent <---> KivSetTool Thread running.", kName,
             threadId);
    while (!IsExiting()) {
        bool ready = false;
        const int result = platform::select(&socket, &ready, 1, kSelectTimeoutMs);
        // A time-out only rechecks the exit flag, so shutdown is noticed within kSelectTimeoutMs.
        if (result == 0) {
            continue;
        }
        // A failed select ends the thread after a short pause instead of retrying.
        if (result == platform::SOCKET_ERROR) {
            printlog(LOG_ERROR, "[%s] #6 select SOCKET_ERROR occurred, reason: '%s'.", kName,
                     GetSystemErrorText(platform::WSAGetLastError()).c_str());
            platform::Sleep(kSelectFailurePauseMs);
            break;
        }
        KivSetToolRecord record;
        if (ReceiveKivSetToolRecord_(socket, record)) {
            ProcessKivSetToolRecord(record);
        } else if (IsExiting()) {
            printlog(LOG_DEBUG, "[%s] exit flag is set to true, now exiting.", kName);
        } else {
            // Pauses before the socket is closed after an incomplete record.
            platform::Sleep(kIncompletePauseMs);
            printlog(LOG_ERROR, "[%s] Data recv from SetTool is not complete, socket = '%d'.",
                     kName, socket);
        }
        break;  // one record per connection
    }
    // Every path past the cell check reaches this close.
    platform::closesocket(socket);
    printlog(LOG_DEBUG, "[%s]#6 id[%d], KivAgent <---> KivSetTool Thread stopped.", kName,
             threadId);
    return 0;
}
