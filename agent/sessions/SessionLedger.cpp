/*
 * Counts the running logon processings of each session and marks the sessions among them whose
 * logoff was handled, all under one mutex. A logon's store step and a logoff therefore never
 * interleave. A session's ended mark lasts until its last running logon finishes.
 */
#include "agent/sessions/SessionLedger.h"

#include <new>

SessionLedger& SessionLedger::Instance() {
    static SessionLedger* instance = new SessionLedger();  // never destroyed, see the header
    return *instance;
}

void SessionLedger::LogonStarted(int32_t wsid) {
    std::lock_guard<std::mutex> guard(lock_);
    ++running_[wsid];
}

void SessionLedger::LogonFinished(int32_t wsid) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = running_.find(wsid);
    if (it == running_.end()) {
        return;
    }
    // With two logons of session 3 running, the count goes 2 to 1 to 0, and only at 0 are both the
    // count and the mark dropped.
    if (--it->second == 0) {
        running_.erase(it);
        ended_.erase(wsid);
    }
}

bool SessionLedger::StoreUnlessEnded(int32_t wsid, const std::function<void()>& store) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_.count(wsid) != 0) {
        return false;
    }
    store();
    return true;
}

void SessionLedger::EndSession(int32_t wsid, const std::function<void()>& logoff) {
    std::lock_guard<std::mutex> guard(lock_);
    logoff();
    if (running_.count(wsid) != 0) {
        ended_.insert(wsid);
    }
}
