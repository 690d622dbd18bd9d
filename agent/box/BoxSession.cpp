/*
 * Runs one box connection on its own thread and dispatches each line the box sends.
 * ThreadTalktoBOXD waits on the socket with a 5 second select, reads whole lines, and hands each
 * to SubCmdFromBOXDProcessor. Parsed packets are handled by command: reset all, logout of one
 * bsid, a keepalive echo, and QUERY answered through ProcessQueryCmdFromBoxd. A line that is not a
 * packet is tried as user info and stored through UpdateUserBsid. The query counters are atomics
 * because other threads read them through ReceivedQueryCount and ProcessedQueryCount.
 */
#include "agent/box/BoxSession.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "agent/box/BoxLine.h"
#include "agent/box/QueryCommand.h"
#include "agent/channel/DriverEventProcessing.h"
#include "agent/config/WriteIni.h"
#include "agent/net/ConnectionCell.h"
#include "agent/net/LineReceiver.h"
#include "agent/net/OneConnection.h"
#include "agent/protocol/XmlMgr.h"
#include "agent/service/ExitFlag.h"
#include "agent/sessions/EventSender.h"
#include "agent/status/AgentStatus.h"
#include "agent/users/UserInfoList.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/protocol/BoxPacket.h"
#include "common/util/CpuTimer.h"
#include "common/util/LogText.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/Time.h"

namespace {

// Each timeout lets the loop re-check the exit flag and whether this socket is still the current
// connection.
constexpr uint32_t kSelectTimeoutMs = 5000;

std::atomic<uint32_t> dwRecvQueryNum{0};
std::atomic<uint32_t> dwProcessQueryNum{0};

}  // namespace

uint32_t ReceivedQueryCount() {
    return dwRecvQueryNum.load();
}
uint32_t ProcessedQueryCount() {
    return dwProcessQueryNum.load();
}

bool UpdateUserBsid(const std::u16string& userName, uint32_t newBsid) {
    static const char* const kName = "UpdateUserBsid";
    UserInfoList& users = UserInfoList::getInstance();
    UserInfoRecord entry;
    // userInfoFind fills entry with a copy, which is changed and then written back through
    // userInfoUpdate.
    if (!users.userInfoFind(userName, entry)) {
        printlog(LOG_ERROR, "[%s] user '%s' is not in map.", kName,
                 LogText(WideToNarrow(userName)).c_str());
        return false;
    }
    uint32_t oldBsid = entry.bsid;
    // A logoff is sent only when the old bsid was a real session, the new one differs, and the new
    // one is not the service bsid.
    if (oldBsid != static_cast<uint32_t>(DEFAULT_BSID) && newBsid != oldBsid &&
        newBsid != static_cast<uint32_t>(SERVICE_BSID)) {
        GenerateEventAndSend(entry, BOX_CMD_LOGOFF);  // still carries the old bsid
    }
    entry.bsid = newBsid;
    bool updated = users.userInfoUpdate(userName, entry);
    printlog(LOG_DEBUG,
             "[%s] user '%s' is in map, try to update bsid from '%d' to '%d', result is '%s'.",
             kName, LogText(WideToNarrow(userName)).c_str(), static_cast<int>(oldBsid),
             static_cast<int>(newBsid), updated ? "success" : "failed.");
    return updated;
}

bool ProcessDataFromBoxd(const UserInfoRecord& entry) {
    KIV_CPU_TIMER("ProcessDataFromBoxd");
    // The list is dumped only after a successful update.
    if (!UpdateUserBsid(entry.userName, entry.bsid)) {
        return false;
    }
    UserInfoList::getInstance().userInfoDump();
    return true;
}

bool SubCmdFromBOXDProcessor(const char* line, platform::SOCKET socket) {
    static const char* const kName = "SubCmdFromBOXDProcessor";
    KIV_CPU_TIMER("SubCmdFromBOXDProcessor");
    CXmlMgr coder;
    BoxPacket packet;
    // If the line does not parse as a packet, or is empty, it is tried as user info: the box's
    // answer to a logon event.
    if (!coder.BufToStructure(line, packet) || line[0] == '\0') {
        printlog(LOG_WARNING,
                 "[%s] call to CxmlMgr->BufToStructure() failure or strlen( pBuf ) <= 0  , try to "
                 "convert buffer to userinfo.",
                 kName);
        UserInfoRecord entry;
        int32_t command = 0;
        uint32_t source = 0;
        if (line[0] != '\0' && coder.BufToUserInfo(line, entry, command, source)) {
            ProcessDataFromBoxd(entry);
        }
        // A line that parses as neither still returns true, so an unreadable line does not end the
        // connection.
        return true;
    }
    // Keepalives are not logged, so the regular traffic does not fill the log.
    if (packet.dwMsgType != BOX_CMD_KEEPALIVE) {
        printlog(LOG_INFO, "[%s] Sub command is '%s'.", kName, LogText(line).c_str());
    }
    bool encodeFailed = false;
    switch (packet.dwMsgType) {
        case BOX_CMD_RESET_ALL:
            // The pair (0, 0) clears the bsid of every user.
            UserInfoList::getInstance().userInfoUpdate(0, 0);
            break;
        case BOX_CMD_LOGOUT:
            // Bsid 0 names no session; the user list would read it as "clear every bsid".
            if (packet.bsid == DEFAULT_BSID) {
                printlog(LOG_WARNING, "[%s] logout for bsid 0 ignored: it names no session.",
                         kName);
                break;
            }
            UserInfoList::getInstance().userInfoUpdate(static_cast<uint32_t>(packet.bsid), 0);
            break;
        case BOX_CMD_KEEPALIVE:
            // The keepalive is echoed with every other field unchanged; its send result is not
            // checked.
            packet.dwMsgType = BOX_CMD_KEEPALIVE_ANSWER;
            SendPacketToBOXD(socket, packet, encodeFailed);
            break;
        case BOX_CMD_QUERY: {
            // A query is counted as received before the exception check, so ignored destinations
            // raise the received count but never the answered count.
            uint32_t received = ++dwRecvQueryNum;
            AgentStatus::Instance().QueryReceived();
            if (received % 100 == 0) {
                printlog(LOG_INFO, "[%s] dwRecvQueryNum:%d", kName, static_cast<int>(received));
            }
            if (IsIgnoredDestination(packet.fiveTuple.destIp)) {
                printlog(LOG_WARNING, "[%s] QUERY event, BUT IP is in exception list!!!!", kName);
                // No answer is sent to the box for an ignored destination.
                break;
            }
            bool needUserInfo = false;
            UserInfoRecord entry;
            const uint32_t pid = ProcessQueryCmdFromBoxd(packet, needUserInfo, entry);
            // When the user must first be announced, the box gets a logon event instead of an
            // answer.
            if (needUserInfo) {
                // The user is announced (logon event) instead of answered.
                INTERNALMSG record{};
                record.pid = pid;
                // The record is zero-initialised and at most kInternalMsgNameChars - 1 characters
                // are copied, so a terminator always remains.
                const size_t length = std::min(entry.userName.size(), kInternalMsgNameChars - 1);
                std::copy_n(entry.userName.begin(), length, record.userName);
                ProcessUserInformation(record);
                break;
            }
            // Only a socket error ends the session here; an encoding failure still returns true.
            if (!SendPacketToBOXD(socket, packet, encodeFailed)) {
                printlog(LOG_ERROR, "[%s] send to boxd failed, set thread quit.", kName);
                return false;
            }
            // An answer that was never encoded was not sent, so it is not counted as answered.
            if (!encodeFailed) {
                const uint32_t answered = ++dwProcessQueryNum;
                AgentStatus::Instance().QueryAnswered(packet.dwMsgType == BOX_CMD_USER_FOUND);
                if (answered % 100 == 0) {
                    printlog(LOG_DEBUG, "[%s] dwProcessQueryNum:%d", kName,
                             static_cast<int>(answered));
                }
            }
            break;
        }
        default:
            break;
    }
    return true;
}

uint32_t ThreadTalktoBOXD(platform::SOCKET* cell) {
    static const char* const kName = "ThreadTalktoBOXD";
    CThreadCrashGuard crashGuard;
    // Ownership of the cell passes here; without it the thread ends at once, before it touches the
    // socket.
    const std::unique_ptr<platform::SOCKET> owned = TakeConnectionCell(kName, crashGuard, cell);
    if (!owned) {
        return static_cast<uint32_t>(-1);
    }
    const platform::SOCKET socket = *owned;
    const uint32_t threadId = platform::GetCurrentThreadId();
    printlog(LOG_DEBUG,
             "[%s] #5 id[%d], KivAgent<--->BOXD Thread running, socket passed in is %d''.", kName,
             static_cast<int>(threadId), socket);
    std::string partial;
    std::vector<std::string> commands;
    bool running = true;
    while (running && !IsExiting()) {
        platform::SOCKET current = platform::INVALID_SOCKET;
        uint32_t address = 0;
        // The connection may have been replaced since this thread started; a different current
        // socket ends this thread.
        if (!OneConnection::Instance().Get(current, address)) {
            printlog(LOG_ERROR, "[%s] No valid socket in boxd<-->kivagent.", kName);
            break;
        }
        if (current != socket) {
            printlog(LOG_ERROR, "[%s] !!!! Thread socket '%d', active boxd socket '%d'!!!!", kName,
                     socket, current);
            break;
        }
        bool ready = false;
        int result = platform::select(&socket, &ready, 1, kSelectTimeoutMs);
        // A select timeout just loops back to the exit and connection checks.
        if (result == 0) {
            continue;
        }
        // After a select error, the thread pauses one second and then ends.
        if (result < 0) {
            printlog(LOG_ERROR, "[%s] select error, reason: '%s'.", kName,
                     GetSystemErrorText(platform::WSAGetLastError()).c_str());
            platform::Sleep(1000);
            break;
        }
        // partial lives outside the loop, so whatever ZQ_recv leaves in it is passed back on the
        // next read.
        if (!ZQ_recv(socket, commands, partial)) {
            printlog(LOG_ERROR,
                     "[%s] socket '%d' between boxd and Kiv Agent timeout, set thread quit.", kName,
                     socket);
            platform::Sleep(500);
            break;
        }
        for (const std::string& command : commands) {
            // A false result ends the loop, and the rest of the lines from this read are not
            // processed.
            if (!SubCmdFromBOXDProcessor(command.c_str(), socket)) {
                running = false;
                break;
            }
        }
    }
    // Senders stop using the socket before it is closed, so its number is never written to
    // after it may belong to another connection.
    OneConnection::Instance().Remove(socket);
    platform::closesocket(socket);
    printlog(LOG_DEBUG, "[%s] #5 id[%d], KivAgent<--->BOXD Thread Stopped.", kName,
             static_cast<int>(threadId));
    return 0;
}
