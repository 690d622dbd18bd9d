/*
 * Builds a user-information message for a logon or logoff and writes it to the one box connection,
 * with the agent's local address on that connection as the source. GenerateEventAndSend checks the
 * record, takes the current connection from OneConnection, reads the socket's local address, has
 * CXmlMgr serialise the record and sends the bytes. LogoffAllValidSessions copies the valid
 * sessions out of UserInfoList into a local map and sends a logoff for each of them.
 */
#include "agent/sessions/EventSender.h"

#include <string>

#include "agent/net/OneConnection.h"
#include "agent/protocol/XmlMgr.h"
#include "agent/users/UserInfoList.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/Socket.h"

bool GenerateEventAndSend(const UserInfoRecord& record, int32_t type) {
    static const char* const kName = "GenerateEventAndSend";
    const bool logon = type == BOX_CMD_LOGON;
    printlog(LOG_DEBUG, "[%s] event type is '%s'.", kName, logon ? "logon" : "logoff");
    // Only a logon needs a domain and groups; a logoff is sent even when both are empty.
    if (logon && record.domain.empty()) {
        printlog(LOG_ERROR, "[%s] generate log on failed, domain string is empty.", kName);
        return false;
    }
    if (logon && record.groups.empty()) {
        printlog(LOG_ERROR, "[%s] User group info is empty.", kName);
        return false;
    }
    // A null connection means no box is connected; nothing is queued for later, and the caller
    // just gets false.
    std::shared_ptr<BoxConnection> box = OneConnection::Instance().Get();
    if (!box) {
        printlog(LOG_ERROR, "[%s] !!! No valid socket boxd<-->kivagent existing !!!", kName);
        return false;
    }
    platform::SockAddrIn local;
    if (platform::getsockname(box->socket(), local) != 0) {
        printlog(LOG_ERROR, "[%s] getsockname failed, reason: '%s'.", kName,
                 GetSystemErrorText(platform::WSAGetLastError()).c_str());
        return false;
    }
    // sin_addr is in network order and is converted only for the dotted log line; a host value of
    // 0x0A000102 prints as 10.0.1.2.
    uint32_t host = NetToHost32(local.sin_addr);
    printlog(LOG_DEBUG, "[%s] dazaver IP got from socket is '%d.%d.%d.%d'.", kName,
             static_cast<int>(host >> 24), static_cast<int>((host >> 16) & 0xFF),
             static_cast<int>((host >> 8) & 0xFF), static_cast<int>(host & 0xFF));
    // A zero local address is refused. The network-order value itself, not the converted one, goes
    // into the message.
    if (local.sin_addr == 0) {
        printlog(LOG_ERROR, "[%s] IP is invalid.", kName);
        return false;
    }
    std::string message;
    if (!CXmlMgr().UserInfoToBuf(record, type, local.sin_addr, message)) {
        printlog(LOG_ERROR, "[%s] UserInfoToBuf failed.", kName);
        return false;
    }
    printlog(LOG_DEBUG, "[%s] Buffer: '%s'.", kName, message.c_str());
    // The narrow text is UTF-8 already, which is what the box reads.
    if (!box->Send(message.data(), static_cast<int>(message.size()))) {
        printlog(LOG_ERROR, "[%s] ZQ Send failed.", kName);
        return false;
    }
    return true;
}

void LogoffAllValidSessions() {
    UserInfoMap sessions;
    UserInfoList::getInstance().getValidSessionList(sessions);
    // A failed send is logged inside GenerateEventAndSend, and the loop goes on to the next user.
    for (const auto& [name, record] : sessions) {
        GenerateEventAndSend(record, BOX_CMD_LOGOFF);
    }
}
