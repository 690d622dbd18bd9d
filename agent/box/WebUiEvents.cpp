#include "agent/box/WebUiEvents.h"

#include "agent/box/BoxSession.h"
#include "agent/resolve/Port2Username.h"
#include "agent/users/UserInfoList.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/CpuTimer.h"
#include "common/util/Utils.h"

namespace {

// The method number the port lookup logs for the web UI's events.
constexpr int kWebUiLookupMethod = 3;

}  // namespace

bool UsePort2FindUserName(uint32_t protocol, uint32_t port, std::u16string& userName) {
    KIV_CPU_TIMER("UsePort2FindUserName");
    std::u16string name;
    if (Port2Username::getInstance().GetUserNameByPort(protocol, port, name) == 0) {
        return false;
    }
    userName = std::move(name);
    printlog(LOG_DEBUG, "[%s] Find node ok, method = '%d', srcport = '%d', hostsrcport = '%d'.",
             "UsePort2FindUserName", kWebUiLookupMethod, static_cast<int>(port),
             static_cast<int>(NetToHost16(static_cast<uint16_t>(port))));
    return true;
}

bool Process4100CreateEvent(const BoxPacket& record) {
    static const char* const kName = "Process4100CreateEvent";
    const uint16_t port = record.fiveTuple.sourcePort;
    std::u16string userName;
    if (!UsePort2FindUserName(Port2Username::kProtocolTcp, port, userName)) {
        printlog(LOG_ERROR, "[%s] use port '%d' try to find user name: found nothing.", kName,
                 static_cast<int>(NetToHost16(port)));
        return false;
    }
    // A service account keeps bsid 1 whatever comes; without this check the box would get a
    // logoff of bsid 1 for a change that the user list then refuses silently.
    if (IsServiceAccount(userName)) {
        printlog(LOG_WARNING, "[%s] port '%d' belongs to service account '%s', its bsid stays.",
                 kName, static_cast<int>(NetToHost16(port)), WideToNarrow(userName).c_str());
        return false;
    }
    if (!UpdateUserBsid(userName, static_cast<uint32_t>(record.bsid))) {
        return false;
    }
    UserInfoList::getInstance().userInfoDump();
    return true;
}

bool Process4100LogoutTimeoutEvent(const BoxPacket& record) {
    static const char* const kName = "Process4100LogoutTimeoutEvent";
    printlog(LOG_DEBUG, "[%s] 4100 try to update all bsid '%d' to DEFAULT_BSID(0).", kName,
             record.bsid);
    // The user list reads the pair (0, 0) as "clear every bsid": a time-out of bsid 0 (or of a
    // bsid field that does not parse) must not end every user's session.
    if (record.bsid == DEFAULT_BSID) {
        printlog(LOG_WARNING, "[%s] bsid '%d' names no session, nothing changed.", kName,
                 record.bsid);
        return false;
    }
    return UserInfoList::getInstance().userInfoUpdate(static_cast<uint32_t>(record.bsid),
                                                      static_cast<uint32_t>(DEFAULT_BSID));
}
