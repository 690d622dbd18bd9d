/*
 * Registers the user of a process that may run outside the user's own logon session. It either
 * keeps the session of the listed entry, or keeps an entry without a session, or runs a regular
 * logon of the process's session. DealAllForUserOfProcess works under the user's AutoEventer
 * guard, reads the current entry from UserInfoList, and hands the chosen record to
 * SessionLogonProcess or ProcessLogonOfSession. IsSessionOfUser asks the platform whether a listed
 * session still belongs to the user.
 */
#include "agent/sessions/ProcessUserRegistration.h"

#include "agent/sessions/AutoEventer.h"
#include "agent/sessions/SessionLogon.h"
#include "agent/users/UserInfoList.h"
#include "common/log/Log.h"
#include "common/util/CpuTimer.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/LoginSession.h"
#include "platform/SessionUser.h"

namespace {

constexpr const char* kName = "DealAllForUserOfProcess";

// Whether session `wsid` still has the user `name` logged on.
bool IsSessionOfUser(int32_t wsid, const std::u16string& name) {
    // A negative wsid short-circuits to false without a query. The name comparison ignores case,
    // so "USER" in the session matches "user".
    std::u16string user;
    return wsid >= 0 &&
           platform::WTSQuerySessionInformationW(static_cast<uint32_t>(wsid), platform::WTSUserName,
                                                 user) &&
           EqualsIgnoreCase(user, name);
}

}  // namespace

bool DealAllForUserOfProcess(uint32_t wsid, const std::u16string& name, UserInfoRecord& record) {
    KIV_CPU_TIMER(kName);
    if (IsServiceAccount(name)) {
        return DealAllForCurrentUser(wsid, name, record);
    }
    // This is the same guard DealAllForCurrentUser takes. It is held until return, so
    // ProcessLogonOfSession below is called with the guard held, as its header requires.
    AutoEventer guard(name, &EventRegistry::Instance());
    const bool outside = wsid == platform::kNoLoginSession;
    UserInfoRecord stored;
    const bool listed = UserInfoList::getInstance().userInfoFind(name, stored);
    // Example: the entry holds session 2, the process runs in session 5, and the user is still
    // logged on in session 2. The entry is then kept and passed to SessionLogonProcess, which
    // sends a logon event only while it has no bsid. For a process outside any session, the
    // ownership query is skipped.
    if (listed && stored.wsid >= 0 && static_cast<uint32_t>(stored.wsid) != wsid &&
        (outside || IsSessionOfUser(stored.wsid, name))) {
        printlog(LOG_DEBUG,
                 "[%s] process of user '%s' runs outside the user's session '%d'; the entry keeps "
                 "its session.",
                 kName, WideToNarrow(name).c_str(), static_cast<int>(stored.wsid));
        record = stored;
        return SessionLogonProcess(record);
    }
    // A listed entry that the check above did not keep is returned as stored, and no event is
    // sent.
    if (outside && listed) {
        printlog(LOG_DEBUG, "[%s] user '%s' is already registered without a session.", kName,
                 WideToNarrow(name).c_str());
        record = stored;
        return true;
    }
    if (outside) {
        printlog(LOG_DEBUG,
                 "[%s] process of user '%s' belongs to no session; the user is registered "
                 "without one until a logon.",
                 kName, WideToNarrow(name).c_str());
        // No session facts are gathered, since there is no session to query; the record carries
        // only the name.
        record = UserInfoRecord{};
        record.userName = name;
        return SessionLogonProcess(record);
    }
    // Inside a session, the user gets the regular logon processing of `wsid`, which SessionLedger
    // skips if that session's logoff was already handled.
    return ProcessLogonOfSession(wsid, name, record);
}
