/*
 * Names the SIDs that a first lookup left unnamed. The forest's global catalog is asked once for
 * the whole lookup. The SIDs still unnamed are then grouped by their issuing domain SID. For each
 * such domain, a trustedDomain object in the home directory gives a DNS name, and that directory
 * is asked for just that group's indexes. Every step writes into the same SidNames, and each of
 * the two steps starts only while Unnamed() is above zero. Connection and search failures are
 * logged at DEBUG and leave the SIDs unnamed.
 */
#include "agent/identity/ForeignSids.h"

#include <map>
#include <vector>

#include "agent/identity/LdapFilter.h"
#include "agent/identity/NamingContext.h"
#include "agent/identity/Sid.h"
#include "common/log/Log.h"
#include "platform/Text.h"

namespace {

constexpr const char* kFunction = "NameForeignSids";
// Domains whose trust is looked for per lookup; a token naming more domains than this is cut
// there, so a crafted membership cannot keep a logon searching and connecting for long.
constexpr size_t kMaxTrustedDomains = 16;

void AskGlobalCatalog(const std::string& forest, const platform::DirectoryCredentials& credentials,
                      SidNames& lookup) {
    platform::DirectoryConnection catalog;
    if (!catalog.OpenGlobalCatalog(forest, credentials)) {
        printlog(LOG_DEBUG, "[%s] no global catalog of '%s', reason: '%s'.", kFunction,
                 forest.c_str(), catalog.LastErrorText().c_str());
        return;
    }
    std::string failure;
    // No base and no index list are passed here, while the per-domain ask below passes the indexes
    // of one domain.
    const size_t named = NameSidsUnder(catalog, "", lookup, {}, &failure);
    // The three %s fields add ", reason: '<text>'" only when a failure text came back.
    printlog(LOG_DEBUG, "[%s] global catalog '%s' named %zu SIDs%s%s%s.", kFunction,
             catalog.Uri().c_str(), named, failure.empty() ? "" : ", reason: '", failure.c_str(),
             failure.empty() ? "" : "'");
}

// The DNS name of the trusted domain whose domain SID is `domainSid`, from the trust objects
// of the home directory; empty when there is none.
std::string TrustPartner(platform::DirectoryConnection& home, const std::string& homeContext,
                         const std::string& domainSid) {
    std::vector<platform::DirectoryEntry> trusts;
    // The domain SID is binary, so its bytes are escaped for the filter rather than inserted raw.
    const std::string filter =
        "(&(objectClass=trustedDomain)(securityIdentifier=" + EscapeLdapFilterBytes(domainSid) +
        "))";
    // At most two trust objects are read, and the first with a non-empty trustPartner value is
    // used.
    if (!home.Search(homeContext, platform::DirectoryScope::Subtree, filter, {"trustPartner"},
                     trusts, 2)) {
        return {};
    }
    for (const platform::DirectoryEntry& trust : trusts) {
        const auto* partner = trust.Find("trustPartner");
        if (partner != nullptr && !partner->empty() && !partner->front().empty()) {
            return partner->front();
        }
    }
    return {};
}

void AskTrustedDomain(const std::string& partner, const std::vector<size_t>& indexes,
                      const platform::DirectoryCredentials& credentials, SidNames& lookup) {
    platform::DirectoryConnection directory;
    platform::DirectoryEntry root;
    std::string context;
    if (directory.Open(partner, "", credentials) &&
        directory.ReadRootDse({"defaultNamingContext", "namingContexts"}, root)) {
        // If the open or the rootDSE read fails, context stays empty. That takes the same
        // log-and-return path as finding no partition for the partner's name.
        context = ChooseNamingContext(root, platform::FromUtf8(partner));
    }
    if (context.empty()) {
        printlog(LOG_DEBUG, "[%s] directory of the trusted domain '%s' not open, reason: '%s'.",
                 kFunction, partner.c_str(), directory.LastErrorText().c_str());
        return;
    }
    std::string failure;
    const size_t named = NameSidsUnder(directory, context, lookup, indexes, &failure);
    printlog(LOG_DEBUG, "[%s] directory of the trusted domain '%s' named %zu of %zu SIDs%s%s%s.",
             kFunction, partner.c_str(), named, indexes.size(),
             failure.empty() ? "" : ", reason: '", failure.c_str(), failure.empty() ? "" : "'");
}

}  // namespace

void NameForeignSids(platform::DirectoryConnection& home, const std::string& homeContext,
                     const std::string& forest, const platform::DirectoryCredentials& credentials,
                     SidNames& lookup) {
    if (lookup.Unnamed() == 0) {
        return;
    }
    AskGlobalCatalog(forest, credentials, lookup);
    if (lookup.Unnamed() == 0) {
        return;
    }
    // The SIDs left, by the domain that issued them.
    std::map<std::string, std::vector<size_t>> byDomain;
    // Indexes are collected rather than SIDs, so the trusted-domain ask fills the same slots of
    // lookup. A SID whose domain part cannot be taken stays unnamed.
    for (size_t i = 0; i < lookup.sids.size(); ++i) {
        if (lookup.names[i].empty()) {
            const std::string domain = DomainSidOf(lookup.sids[i]);
            if (!domain.empty()) {
                byDomain[domain].push_back(i);
            }
        }
    }
    size_t asked = 0;
    // Domains are visited in the map's byte order of their domain SIDs. That order, not the order
    // of the token, decides which domains fall past the cap.
    for (const auto& [domainSid, indexes] : byDomain) {
        // The counter rises before the check, so exactly kMaxTrustedDomains domains are tried, and
        // the next one triggers the log and the stop.
        if (++asked > kMaxTrustedDomains) {
            printlog(LOG_DEBUG, "[%s] SIDs of more than %zu domains; the rest is not looked for.",
                     kFunction, kMaxTrustedDomains);
            break;
        }
        const std::string partner = TrustPartner(home, homeContext, domainSid);
        if (!partner.empty()) {  // else no trusted domain's SID: a built-in one, one of this domain
            AskTrustedDomain(partner, indexes, credentials, lookup);
        }
    }
}
