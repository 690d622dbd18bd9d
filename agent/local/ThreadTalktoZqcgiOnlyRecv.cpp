/*
 * Serves one connection of the box's web UI program. ThreadTalktoZqcgiOnlyRecv takes over the
 * socket cell, waits until data arrives or the line deadline passes, and makes a single ZQ_recv.
 * Each complete line goes to ProcessWebUiLine_, which parses it through CXmlMgr into a BoxPacket
 * and starts the create or logout time-out event. Every path past the cell check closes the socket
 * after at most one receive.
 */
#include "agent/local/ThreadTalktoZqcgiOnlyRecv.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/box/WebUiEvents.h"
#include "agent/net/ConnectionCell.h"
#include "agent/net/LineReceiver.h"
#include "agent/protocol/XmlMgr.h"
#include "agent/service/ExitFlag.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/protocol/BoxCommands.h"
#include "common/util/LogText.h"
#include "common/util/SystemErrorText.h"
#include "platform/Time.h"

namespace {

constexpr const char* kName = "ThreadTalktoZqcgiOnlyRecv";
constexpr uint32_t kSelectTimeoutMs = 5000;
// The web UI connects to deliver its line at once; a connection that brings none within this
// time is closed, so idle connections cannot pile up threads and descriptors.
constexpr uint32_t kLineDeadlineMs = 10000;
constexpr uint32_t kFailurePauseMs = 500;
constexpr uint16_t kProtocolTcp = 6;

// A line that fails to parse is dropped without a log line.
void ProcessWebUiLine_(const std::string& line) {
    BoxPacket record;
    if (!CXmlMgr().ParseIntoStruct(line.c_str(), record)) {
        return;
    }
    // The web UI names TCP connections only.
    record.fiveTuple.protocol = kProtocolTcp;
    printlog(LOG_ERROR, "[%s] Command parse ok: '%s'.", kName, LogText(line).c_str());
    // Message types other than the two web UI events are parsed but ignored.
    switch (record.dwMsgType) {
        case BOX_CMD_WEBUI_CREATE:
            Process4100CreateEvent(record);
            break;
        case BOX_CMD_WEBUI_LOGOUT_TIMEOUT:
            Process4100LogoutTimeoutEvent(record);
            break;
        default:
            break;
    }
}

}  // namespace

uint32_t ThreadTalktoZqcgiOnlyRecv(platform::SOCKET* cell) {
    CThreadCrashGuard crashGuard;
    const std::unique_ptr<platform::SOCKET> owned = TakeConnectionCell(kName, crashGuard, cell);
    if (!owned) {
        return static_cast<uint32_t>(-1);
    }
    const platform::SOCKET socket = *owned;
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s] #4 id[%d], KivAgent<--->Zqcgi Thread running.", kName, threadId);
    // Set once, before the first select, so the whole connection gets kLineDeadlineMs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineDeadlineMs);
    while (!IsExiting()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            printlog(LOG_WARNING, "[%s] no data from WebUI within '%u' ms, socket '%d' closed.",
                     kName, kLineDeadlineMs, socket);
            break;
        }
        bool ready = false;
        // Waits for the smaller of kSelectTimeoutMs and the time left. With 3200 ms left it waits
        // 3200 ms, so the deadline check at the top fires on time.
        const int result = platform::select(
            &socket, &ready, 1, std::min(kSelectTimeoutMs, static_cast<uint32_t>(left.count())));
        if (result == 0) {
            continue;
        }
        if (result == platform::SOCKET_ERROR) {
            printlog(LOG_ERROR, "[%s] select error, reason: '%s'.", kName,
                     GetSystemErrorText(platform::WSAGetLastError()).c_str());
            platform::Sleep(kFailurePauseMs);
            break;
        }
        std::vector<std::string> commands;
        std::string partial;  // dropped with the connection: one delivery per connection
        // False for a closed peer or a failed receive. This is one receive of at most 1024 bytes.
        if (!ZQ_recv(socket, commands, partial)) {
            printlog(LOG_ERROR, "[%s] Data recv from WebUI failed, socket '%d'.", kName, socket);
            platform::Sleep(kFailurePauseMs);
            break;
        }
        // A receive without a line feed leaves commands empty, so nothing is processed before the
        // close.
        for (const std::string& command : commands) {
            ProcessWebUiLine_(command);
        }
        // Leaves after the single receive, whatever it brought.
        break;
    }
    platform::closesocket(socket);
    printlog(LOG_DEBUG, "[%s] #4 id[%d], KivAgent<--->Zqcgi Thread stopped.", kName, threadId);
    return 0;
}
