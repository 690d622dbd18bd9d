/*
 * Answers the box's QUERY by resolving the connection's source port to its owning socket, then to
 * a user name. A user listed with a real bsid is answered as found from that alone. An unknown
 * user is added, and a listed user without a bsid is returned for announcement. On those paths the
 * owning process is looked up last, and a backend-service process turns the answer into found with
 * the service bsid.
 */
#include "agent/box/QueryCommand.h"

#include "agent/resolve/BackendServiceApp.h"
#include "agent/resolve/Port2Username.h"
#include "agent/users/UserInfoList.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/CpuTimer.h"
#include "common/util/Utils.h"

uint32_t ProcessQueryCmdFromBoxd(BoxPacket& packet, bool& needUserInfo, UserInfoRecord& entry) {
    static const char* const kName = "ProcessQueryCmdFromBoxd";
    KIV_CPU_TIMER("ProcessQueryCmdFromBoxd");
    // The not-found answer is set first, so every early return leaves a complete reply.
    packet.dwMsgType = BOX_CMD_USER_NOT_FOUND;
    packet.bsid = DEFAULT_BSID;
    needUserInfo = false;
    printlog(LOG_DEBUG, "GetUserNameByPort is called in %s", kName);

    Port2Username& ports = Port2Username::getInstance();
    PortOwner owner;
    std::u16string userName;
    // Failure of either the port lookup or the name lookup answers not-found with pid 0.
    if (!ports.GetSocketOwnerByPort(packet.fiveTuple, owner) ||
        ports.SocketOwnerToName(owner, userName) != 0) {
        printlog(LOG_ERROR, "[%s] could NOT find user name by port!!!!!", kName);
        return 0;
    }
    printlog(LOG_DEBUG,
             "[%s] find user by port ok, method '%d', srcport='%d', hostsrcport='%d', user='%s'.",
             kName, 4, static_cast<int>(packet.fiveTuple.sourcePort),
             NetToHost16(packet.fiveTuple.sourcePort), WideToNarrow(userName).c_str());

    // The process is looked for only on the paths that need it.
    uint32_t pid = 0;
    UserInfoList& users = UserInfoList::getInstance();
    UserInfoRecord found;
    if (!users.userInfoFind(userName, found)) {
        printlog(LOG_WARNING, "[%s] user not found in user list! try to add new one.", kName);
        UserInfoRecord added;
        // If the add fails, needUserInfo stays false and the answer stays not-found, unless the
        // process check below overrides it.
        if (users.userInfoAdd(userName, added)) {
            entry = added;
            entry.userName = userName;  // a service account is not added and names nobody
            needUserInfo = true;
        }
    } else if (found.bsid != static_cast<uint32_t>(DEFAULT_BSID)) {
        printlog(LOG_DEBUG, "[%s] find user in user list ok, BSID = '%d'.", kName,
                 static_cast<int>(found.bsid));
        packet.dwMsgType = BOX_CMD_USER_FOUND;
        packet.bsid = static_cast<int32_t>(found.bsid);
        return 0;
    } else {
        printlog(LOG_DEBUG,
                 "[%s] find user in user list but BSID is invalid, now send user info to box side.",
                 kName);
        entry = found;
        needUserInfo = true;
    }
    pid = ports.SocketOwnerToPid(owner);
    // A backend-service process overrides every case above: found with the service bsid, and the
    // announcement is cancelled.
    if (IsBackendServiceApp(pid)) {
        printlog(LOG_DEBUG,
                 "[%s] Last chance, PID '%d' is in BS list, change dwMsgType to <user found> and "
                 "bsid to 1. Through not found user, it is in BS list, no need send user info to "
                 "box side.",
                 kName, static_cast<int>(pid));
        packet.dwMsgType = BOX_CMD_USER_FOUND;
        packet.bsid = SERVICE_BSID;
        needUserInfo = false;
    } else {
        printlog(LOG_DEBUG, "[%s] Miss last chance, PID '%d' is NOT in Backend-Service list.",
                 kName, static_cast<int>(pid));
    }
    // The pid is returned whether or not it belongs to a backend service.
    return pid;
}
