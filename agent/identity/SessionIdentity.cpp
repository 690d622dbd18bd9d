/*
 * Fills a SessionIdentity in stages through one UserInfo. It reads the account name and whether
 * its domain is local, and for a domain account the DNS domain, the cross-domain flag and the
 * token groups.
 */
#include "agent/identity/SessionIdentity.h"

#include "agent/identity/UserInfo.h"

bool QuerySessionIdentity(uint32_t wsid, const std::u16string& accountName,
                          SessionIdentity& identity) {
    // Resetting first means an early return leaves no fields from an earlier query.
    identity = SessionIdentity{};
    UserInfo info;
    info.SetSessionId(wsid);
    identity.userName = accountName.empty() ? info.GetSessionUserName() : accountName;
    if (identity.userName.empty()) {
        return false;
    }
    identity.local = info.IsDomainNameLocal(identity.domain);
    if (identity.local) {
        return true;
    }
    identity.dnsDomain = DNSDNameViaNetBiosDName(identity.domain);
    identity.crossDomain = IsCrossDomainUserLogon(identity.domain);
    if (!identity.crossDomain) {
        identity.groups = info.GetSessionGroups();
    }
    return true;
}
