/*
 * Turns session notifications into one detached thread each. A logon thread resolves the session's
 * user and runs DealAllForCurrentUser. A logoff thread finds the user listed with the session and
 * runs SessionLogoffProcess. A logon is recorded in SessionLedger from before its thread starts
 * until it finishes, and the logoff runs inside SessionLedger::EndSession. A logoff that overtakes
 * its logon therefore marks the session ended, and the logon's store step is skipped. Both threads
 * install a crash guard first.
 */
#include "agent/sessions/SessionThreads.h"

#include <string>

#include "agent/identity/UserInfo.h"
#include "agent/sessions/SessionLedger.h"
#include "agent/sessions/SessionLogoff.h"
#include "agent/sessions/SessionLogon.h"
#include "agent/users/UserInfoList.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/CpuTimer.h"
#include "common/util/SystemErrorText.h"
#include "platform/SessionNotification.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace {

// -1 seen as unsigned, 0xFFFFFFFF, is the result of a failed thread.
constexpr uint32_t kThreadFailed = static_cast<uint32_t>(-1);

void InstallThreadCrashGuard(const CThreadCrashGuard& guard, const char* name) {
    if (guard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", name);
    }
}

}  // namespace

bool HandleLogOnOffEvent(uint32_t code, int32_t wsid) {
    static const char* const kName = "HandleLogOnOffEvent";
    // A negative session id is refused before any ledger entry or thread is made.
    if (wsid < 0) {
        printlog(LOG_ERROR, "[%s] argument invalid.", kName);
        return false;
    }
    printlog(LOG_DEBUG,
             "[%s] '%d' WTS_SESSION_LOGON(5), WTS_SESSION_LOGOFF(6), wsid='%d' event captured!",
             kName, static_cast<int>(code), static_cast<int>(wsid));
    platform::ThreadHandle thread;
    if (code == platform::WTS_SESSION_LOGON) {
        // Known before the thread runs, so that a logoff overtaking the processing is seen.
        SessionLedger::Instance().LogonStarted(wsid);
        thread = platform::CreateThread([wsid] {
            const uint32_t result = ThreadRetrieveLogonUserInfo(wsid);
            // This runs after the whole processing, failed or not, so the session's count can
            // reach zero and its ended mark can clear.
            SessionLedger::Instance().LogonFinished(wsid);
            return result;
        });
        // Without this undo, the session's count would never reach zero. After a logoff, its ended
        // mark would then stay, and every later logon with that session id would be refused its
        // store step.
        if (!thread) {
            SessionLedger::Instance().LogonFinished(wsid);
        }
    } else if (code == platform::WTS_SESSION_LOGOFF) {
        thread = platform::CreateThread([wsid] { return ThreadProcessUserLogoff(wsid); });
    } else {
        // Any other code starts no thread and returns false; it has only been logged above.
        return false;
    }
    if (!thread) {
        printlog(LOG_ERROR, "[%s] Create thread for wsid '%d' failed: '%s'.", kName,
                 static_cast<int>(wsid), GetLastErrorText().c_str());
        return false;
    }
    return true;  // detached: the handle is dropped and the thread is not waited for at stop
}

uint32_t ThreadRetrieveLogonUserInfo(int32_t wsid) {
    static const char* const kName = "ThreadRetrieveLogonUserInfo";
    CThreadCrashGuard crashGuard;
    InstallThreadCrashGuard(crashGuard, kName);
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s]#7 id[%d], Retrieve Logon UserInfo Thread running.", kName, threadId);
    bool ok = false;
    {
        KIV_CPU_TIMER(kName);
        UserInfo info;
        info.SetSessionId(static_cast<uint32_t>(wsid));
        const std::u16string name = info.GetSessionUserName();
        // When the user name cannot be read, nothing is processed and the thread returns
        // kThreadFailed.
        if (name.empty()) {
            printlog(LOG_ERROR, "[%s] get user name from token failed!!!!!!!", kName);
        } else {
            UserInfoRecord record;
            printlog(LOG_DEBUG, "[%s] User process start <LOGON>.", kName);
            ok = DealAllForCurrentUser(static_cast<uint32_t>(wsid), name, record);
            if (!ok) {
                printlog(LOG_ERROR, "[%s] DealAllForCurrentUser failed.", kName);
            }
        }
    }
    printlog(LOG_DEBUG, "[%s]#7 id[%d], Retrieve Logon UserInfo Thread stopped.", kName, threadId);
    return ok ? 0 : kThreadFailed;
}

uint32_t ThreadProcessUserLogoff(int32_t wsid) {
    static const char* const kName = "ThreadProcessUserLogoff";
    CThreadCrashGuard crashGuard;
    InstallThreadCrashGuard(crashGuard, kName);
    const auto threadId = static_cast<int>(platform::GetCurrentThreadId());
    printlog(LOG_DEBUG, "[%s]#8 id[%d], Logoff Thread running.", kName, threadId);
    printlog(LOG_DEBUG, "[%s] try to find user by wsid '%d' in map.", kName,
             static_cast<int>(wsid));
    UserInfoRecord record;
    bool found = false;
    // The lookup and the logoff run under the ledger's lock. A concurrent logon's store step
    // therefore either lands first and is found here, or is skipped afterwards.
    SessionLedger::Instance().EndSession(wsid, [&] {
        found = UserInfoList::getInstance().userInfoFind(wsid, record);
        if (found) {
            SessionLogoffProcess(record);
        }
    });
    printlog(LOG_DEBUG, "[%s]#8 id[%d], Logoff Thread stopped.", kName, threadId);
    // A session with no listed user returns kThreadFailed even though nothing else went wrong.
    return found ? 0 : kThreadFailed;
}
