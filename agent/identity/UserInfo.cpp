/*
 * Answers questions about one terminal session's user, keyed by sessionId. The user name and
 * domain come from session information, and the computer name from the host. The user's groups of
 * the session's domain are read from the session token's groups, or from the security authority's
 * account groups when the token yields none. Each query runs through TrytoGetInfo and DoQuery and
 * leaves its result in a member, userName, domain, groups or computerName, which the getters
 * return. Free functions map a NetBIOS domain to its DNS name through the domain trust list and
 * tell whether the session's domain differs from the joined domain.
 */
#include "agent/identity/UserInfo.h"

#include <new>
#include <vector>

#include "agent/identity/GroupString.h"
#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/AccountNames.h"
#include "platform/JoinInformation.h"
#include "platform/SessionUser.h"
#include "platform/SystemError.h"

namespace {

// Account and domain names are read into buffers of this many characters; longer ones do
// not fit and are passed over.
constexpr size_t kNameChars = 260;

// Domain trusts asked for: in forest, direct outbound, tree root, direct inbound.
constexpr uint32_t kTrustFlags = platform::DS_DOMAIN_IN_FOREST |
                                 platform::DS_DOMAIN_DIRECT_OUTBOUND |
                                 platform::DS_DOMAIN_TREE_ROOT | platform::DS_DOMAIN_DIRECT_INBOUND;

// This label is used in the debug log only; any other kind logs as "unknown".
const char* QueryLabel(int kind) {
    switch (kind) {
        case UserInfo::kQueryUserName:
            return "username";
        case UserInfo::kQueryDomain:
            return "domain";
        case UserInfo::kQueryUserGroups:
            return "user groups";
        default:
            return "unknown";
    }
}

std::string Narrow(std::u16string_view text) {
    return WideToNarrow(text);
}

// Upper-cases ASCII only. Every character outside a to z, accented letters included, stays as it
// is.
std::u16string UpperCase(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

// Names of `groups` whose domain is `domain`; `skipUses` passes over the name uses the security
// authority route does not count as groups.
void KeepDomainGroups(const platform::AccountNames& names,
                      const std::vector<platform::AccountId>& groups, const std::u16string& domain,
                      bool skipUses, GroupSet& kept) {
    // Each id is named on its own. An id whose lookup fails, or whose name or domain has
    // kNameChars (260) characters or more, is skipped instead of failing the set.
    for (const platform::AccountId& id : groups) {
        platform::TranslatedName group;
        if (!names.LookupGroupId(id, group) || group.name.size() >= kNameChars ||
            group.domain.size() >= kNameChars) {
            continue;
        }
        // With skipUses, domain entries, well-known groups and invalid or unknown names are
        // dropped even when their domain matches.
        if (skipUses &&
            (group.use == platform::SidTypeDomain || group.use == platform::SidTypeWellKnownGroup ||
             group.use == platform::SidTypeInvalid || group.use == platform::SidTypeUnknown)) {
            continue;
        }
        // Only names whose domain equals the session's domain, ignoring case, are kept.
        if (EqualsIgnoreCase(group.domain, domain)) {
            kept.insert(group.name);
        }
    }
}

}  // namespace

bool UserInfo::TrytoGetInfo(int kind) {
    // The result is DoQuery's; this wrapper only logs it.
    const bool ok = DoQuery(kind);
    printlog(LOG_DEBUG, "[%s] try to query '%s', query result: '%s'.", "UserInfo::TrytoGetInfo",
             QueryLabel(kind), ok ? "success" : "failed");
    return ok;
}

bool UserInfo::DoQuery(int kind) {
    static constexpr const char* kFunction = "UserInfo::DoQuery";
    // Groups take their own route. The name and domain kinds share one session information call
    // and differ only in the info class and the member written.
    if (kind == kQueryUserGroups) {
        return QueryUserGroup();
    }
    if (kind != kQueryUserName && kind != kQueryDomain) {
        return false;
    }
    const bool name = kind == kQueryUserName;
    std::u16string text;
    if (!platform::WTSQuerySessionInformationW(
            sessionId, name ? platform::WTSUserName : platform::WTSDomainName, text)) {
        printlog(LOG_ERROR,
                 name ? "[%s] WTSQuerySessionInformation UserName error, code: '%s'."
                      : "[%s] WTSQuerySessionInformation Domain Name error, code: '%s'.",
                 kFunction, GetLastErrorText().c_str());
        return false;
    }
    (name ? userName : domain) = text;
    if (text.empty()) {
        return false;
    }
    printlog(LOG_DEBUG,
             name ? "[%s] WTSQuerySessionInformation UserName ok, '%s'."
                  : "[%s] WTSQuerySessionInformation Domain Name ok, '%s'.",
             kFunction, Narrow(text).c_str());
    return true;
}

// The getters ignore success. After a failed call the member keeps what it held, which is empty on
// a fresh object.
std::u16string UserInfo::GetSessionUserName() {
    (void)TrytoGetInfo(kQueryUserName);
    return userName;
}

std::u16string UserInfo::GetSessionDomain() {
    (void)TrytoGetInfo(kQueryDomain);
    return domain;
}

std::u16string UserInfo::GetSessionGroups() {
    (void)TrytoGetInfo(kQueryUserGroups);
    return groups;
}

std::u16string UserInfo::GetComputerNameW() {
    // Cleared first so that a failed call returns empty instead of an older name.
    computerName.clear();
    std::u16string name;
    if (!platform::GetComputerNameW(name)) {
        printlog(LOG_ERROR, "[%s] Failed to get computer name, error code: %u",
                 "UserInfo::GetComputerNameW", platform::GetLastError());
        return computerName;
    }
    // The name is upper-cased, but every comparison with it ignores case anyway.
    computerName = UpperCase(std::move(name));
    return computerName;
}

bool UserInfo::IsDomainNameLocal(std::u16string& sessionDomain) {
    const std::u16string computer = GetComputerNameW();
    sessionDomain = GetSessionDomain();
    // A missing computer or domain name counts as local, so the caller stops before any domain
    // lookups.
    if (computer.empty() || sessionDomain.empty()) {
        printlog(LOG_ERROR, "[%s] Computer name or domain name is empty.",
                 "UserInfo::IsDomainNameLocal");
        return true;
    }
    return EqualsIgnoreCase(sessionDomain, computer);
}

bool UserInfo::QueryUserGroup() {
    static constexpr const char* kFunction = "UserInfo::QueryUserGroup";
    try {
        const std::u16string computer = GetComputerNameW();
        if (computer.empty()) {
            printlog(LOG_ERROR, "[%s] Computer name is empty.", kFunction);
            return false;
        }
        // IsDomainNameLocal may already have filled domain; it is queried here only when still
        // empty.
        if (domain.empty()) {
            (void)GetSessionDomain();
        }
        // A local account, whose domain is the computer name, has no domain groups to read.
        if (domain.empty() || EqualsIgnoreCase(domain, computer)) {
            printlog(LOG_ERROR, "[%s] retrieved domain name is invalid '%s'.", kFunction,
                     Narrow(domain).c_str());
            return false;
        }

        GroupSet kept;
        platform::UserToken token;
        std::vector<platform::AccountId> tokenGroups;
        // Each failure is logged and falls through with kept empty, which ends in false below.
        // Without a token the security authority route is skipped too, since it needs the token's
        // user.
        if (!platform::WTSQueryUserToken(sessionId, token)) {
            printlog(LOG_ERROR, "[%s] <Token> WTSQueryUserToken failed, error code: %s", kFunction,
                     GetLastErrorText().c_str());
        } else if (!platform::GetTokenGroups(token, tokenGroups)) {
            printlog(LOG_ERROR, "[%s] <Token> GetTokenInformation error, reason: '%s'.", kFunction,
                     GetLastErrorText().c_str());
        } else {
            // The names of one run share the host's domain facts (the policy handle).
            platform::AccountNames names;
            // A single AccountNames serves both the token round and the security authority round.
            if (!names.Open()) {
                printlog(LOG_ERROR, "[%s] LsaOpenPolicy failed, error code: %s", kFunction,
                         GetLastErrorText().c_str());
            } else {
                printlog(LOG_DEBUG, "[%s] <Token> '%d' groups found, try to query its name.",
                         kFunction, static_cast<int>(tokenGroups.size()));
                KeepDomainGroups(names, tokenGroups, domain, false, kept);

                // The security authority's view of the account, only when the token's groups
                // were read but none of them is of the session's domain.
                if (kept.empty()) {
                    printlog(
                        LOG_ERROR,
                        "[%s] Failed to get group by Token Query, Switch to Lsa query groups...",
                        kFunction);
                    // Reached only when the token's groups were named but none is of the session's
                    // domain.
                    std::vector<platform::AccountId> accountGroups;
                    if (!names.GetAccountGroups(token.User(), accountGroups)) {
                        printlog(LOG_ERROR, "[%s] LsaLookupSids failed, error code: %s", kFunction,
                                 GetLastErrorText().c_str());
                    } else {
                        printlog(LOG_DEBUG, "[%s] Use LSA, '%d' groups found, try to get its name.",
                                 kFunction, static_cast<int>(accountGroups.size()));
                        printlog(LOG_INFO, "[%s] Success get groups from Lsa lib", kFunction);
                        KeepDomainGroups(names, accountGroups, domain, true, kept);
                    }
                }
            }
        }
        // No group of the session's domain was found, so groups keeps its earlier value for the
        // getter.
        if (kept.empty()) {
            return false;
        }
        groups = JoinGroupNames(kept);
        printlog(LOG_DEBUG, "[%s] group string is '%s'.", kFunction, Narrow(groups).c_str());
        return true;
    } catch (const std::bad_alloc&) {
        printlog(LOG_ERROR,
                 "[%s] <Token> new allocate memory for token groups failed, out of memory.",
                 kFunction);
        return false;
    }
}

std::u16string DNSDNameViaNetBiosDName(const std::u16string& netbiosName) {
    // An empty name returns without enumerating trusts.
    if (netbiosName.empty()) {
        return {};
    }
    try {
        std::vector<platform::DomainTrust> domains;
        // The flags cover the forest's domains, the tree root and direct trusts in both
        // directions. Any nonzero code ends the search with empty.
        const uint32_t error = platform::DsEnumerateDomainTrustsW(kTrustFlags, domains);
        if (error != 0) {
            printlog(LOG_ERROR, "[%s]Error enum trust domains, %d.", "DNSDNameViaNetBiosDName",
                     static_cast<int>(error));
            return {};
        }
        for (const platform::DomainTrust& trust : domains) {
            // The first trust whose NetBIOS name matches, ignoring case, wins. No match gives
            // empty, which SessionIdentity keeps as an unknown DNS domain.
            if (!trust.netbiosDomainName.empty() &&
                EqualsIgnoreCase(trust.netbiosDomainName, netbiosName)) {
                return trust.dnsDomainName;
            }
        }
    } catch (const std::bad_alloc&) {
        printlog(LOG_ERROR, "[%s]Error enum trust domains, %d.", "DNSDNameViaNetBiosDName", 12);
    }
    return {};
}

bool IsCrossDomainUserLogon(const std::u16string& sessionDomain) {
    static constexpr const char* kFunction = "IsCrossDomainUserLogon";
    // An empty session domain is never cross-domain.
    if (sessionDomain.empty()) {
        return false;
    }
    std::u16string joined;
    // A failed query is treated like an empty joined name.
    if (!platform::GetJoinedDomainShortName(joined)) {
        joined.clear();
    }
    printlog(LOG_DEBUG, "[%s]Joined domain name is %s.", kFunction, Narrow(joined).c_str());
    // A computer without a joined domain counts as not cross-domain.
    if (joined.empty()) {
        printlog(LOG_ERROR, "[%s] PC not join AD, this log should not appear!!!", kFunction);
        return false;
    }
    // This is an exact, case-sensitive comparison of the joined domain's short name with the
    // session's domain.
    return joined != sessionDomain;
}
