/*
 * Runs a user's logon. PrepareForSavedUserInfo gathers the session's domain and groups into the
 * record. ProcessLogonOfSession then lets SessionLedger run the store step only when the session's
 * logoff has not been handled. SessionLogonProcess adds or updates the UserInfoList entry and
 * sends the logon event through GenerateEventAndSend. DealAllForCurrentUser takes the user's guard
 * first; a caller that already holds it calls ProcessLogonOfSession directly.
 */
#include "agent/sessions/SessionLogon.h"

#include <memory>

#include "agent/identity/Ldap.h"
#include "agent/identity/UserInfo.h"
#include "agent/sessions/AutoEventer.h"
#include "agent/sessions/EventSender.h"
#include "agent/sessions/SessionLedger.h"
#include "agent/users/UserInfoList.h"
#include "common/log/Log.h"
#include "common/util/CpuTimer.h"
#include "common/util/Utils.h"

bool DealAllForCurrentUser(uint32_t wsid, const std::u16string& name, UserInfoRecord& record) {
    KIV_CPU_TIMER("DealAllForCurrentUser");
    // A service account returns before the guard is taken, and nothing is stored or sent.
    if (IsServiceAccount(name)) {
        printlog(LOG_ERROR, "User is backend service: %s.", WideToNarrow(name).c_str());
        return true;
    }
    AutoEventer guard(name, &EventRegistry::Instance());
    return ProcessLogonOfSession(wsid, name, record);
}

bool ProcessLogonOfSession(uint32_t wsid, const std::u16string& name, UserInfoRecord& record) {
    if (!PrepareForSavedUserInfo(wsid, name, record)) {
        return false;
    }
    // This stays true when the ledger refuses to store, so the logon of an ended session counts as
    // success.
    bool result = true;
    const bool stored = SessionLedger::Instance().StoreUnlessEnded(
        static_cast<int32_t>(wsid), [&] { result = SessionLogonProcess(record); });
    if (!stored) {
        printlog(LOG_DEBUG,
                 "[%s] session '%d' of user '%s' has logged off meanwhile; the user is not "
                 "stored.",
                 "ProcessLogonOfSession", static_cast<int>(wsid), WideToNarrow(name).c_str());
    }
    return result;
}

bool PrepareForSavedUserInfo(uint32_t wsid, const std::u16string& name, UserInfoRecord& record) {
    static const char* const kName = "PrepareForSavedUserInfo";
    KIV_CPU_TIMER(kName);
    UserInfo info;
    info.SetSessionId(wsid);
    std::u16string domain;
    std::u16string dnsDomain;
    std::u16string groups;
    // `domain` receives the name that the DNS-name and LDAP lookups below start from.
    const bool local = info.IsDomainNameLocal(domain);
    if (local) {
        record.domain.clear();
        record.groups.clear();
    } else if (record.domain.empty() || record.groups.empty()) {
        dnsDomain = DNSDNameViaNetBiosDName(domain);
        printlog(LOG_DEBUG, "[%s] get domain name is '%s'.", kName,
                 WideToNarrow(dnsDomain).c_str());
        // Groups are read from the session only for a logon within the domain. A cross-domain
        // logon, or an empty result, falls back to LDAP against the DNS domain.
        if (!IsCrossDomainUserLogon(domain)) {
            std::unique_ptr<cputimer> groupsTimer(
                IsCpuTimerEnabled() ? new cputimer("GetSessionGroups") : nullptr);
            groups = info.GetSessionGroups();
        }
        if (groups.empty()) {
            LDAPGetUserGroups(name, groups, dnsDomain);
        }
    } else {
        printlog(LOG_DEBUG, "[%s] Both domain and group are NOT empty.", kName);
    }
    printlog(LOG_DEBUG, "[%s] '%s' user <%s> logon.", kName, local ? "Local" : "Domain",
             WideToNarrow(name).c_str());
    record.wsid = static_cast<int32_t>(wsid);
    record.userName = name;
    // Empty lookup results leave the record's existing fields as they were; for a local account
    // those fields were cleared above.
    if (!dnsDomain.empty()) {
        record.domain = dnsDomain;
    }
    if (!groups.empty()) {
        record.groups = groups;
    }
    return true;
}

bool SessionLogonProcess(UserInfoRecord& record) {
    static const char* const kName = "SessionLogonProcess";
    UserInfoList& list = UserInfoList::getInstance();
    UserInfoRecord stored;
    const bool found = list.userInfoFind(record.userName, stored);
    printlog(LOG_DEBUG, "[%s] User '%s' '%s'.", kName, WideToNarrow(record.userName).c_str(),
             found ? "found, try to update the user info" : "not found, try to add new one");
    bool announce = true;
    if (found) {
        // The box's bsid is kept across a refresh. Example: stored bsid 7 and incoming default, so
        // the record takes 7 and no logon event is sent.
        if (record.bsid == DEFAULT_BSID && stored.bsid != DEFAULT_BSID) {
            record.bsid = stored.bsid;
        }
        list.userInfoUpdate(record.userName, record);
        announce = record.bsid == DEFAULT_BSID;
    } else {
        const std::u16string key = record.userName;
        list.userInfoAdd(key, record);
    }
    // When the send fails, the entry is already in the list; only the return value reports the
    // failure.
    if (announce && !GenerateEventAndSend(record, BOX_CMD_LOGON)) {
        printlog(LOG_ERROR, "[%s] Generate event and send failed!!!!!!!", kName);
        return false;
    }
    return true;
}
