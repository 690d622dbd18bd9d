#pragma once
// Orders the logon and logoff processing of one session. Both run on threads of their own
// (#7, #8) that nothing else orders, and a logon's identity and directory queries can take
// seconds: without this, a logoff handled before its logon's entry existed found nobody, and
// the logon then stored the user of an ended session for good.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

class SessionLedger {
  public:
    // The instance of the process; it lives to the end of the process, so that detached
    // processing threads may still use it while the process exits.
    static SessionLedger& Instance();

    // The session monitor, before it starts a logon's processing, and the processing when it
    // has ended. Notifications come in order, so a logon is known before its logoff is handled.
    void LogonStarted(int32_t wsid);
    void LogonFinished(int32_t wsid);

    // Runs `store` (a logon entering its user into the list and announcing it) unless the
    // session's logoff has been handled meanwhile; false, without running it, in that case.
    bool StoreUnlessEnded(int32_t wsid, const std::function<void()>& store);
    // Runs `logoff` (finding the session's user and logging it off) and marks the session as
    // ended for a logon of it that is still being processed.
    void EndSession(int32_t wsid, const std::function<void()>& logoff);

  private:
    SessionLedger() = default;

    std::mutex lock_;
    std::map<int32_t, uint32_t> running_;  // logons being processed, by session
    std::set<int32_t> ended_;              // sessions among them whose logoff came
};
