#pragma once
// What the host's configuration files say about domains, before the join decision: shared by
// the join information and the account names of the backend.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JoinInformation.h"
#include "platform/posix/HostConfigFile.h"

namespace platform {

struct IdmapRange {
    std::string domain;  // NetBIOS name, upper case
    uint32_t first = 0;
    uint32_t last = 0;
};

struct SambaFacts {
    HostConfigRead read = HostConfigRead::Missing;
    std::string workgroup;
    std::string realm;
    std::string security;
    std::string serverRole;
    std::string netbiosName;
    std::vector<IdmapRange> idmap;
};

struct SssdDomain {
    std::string name;      // the section's name: "domain/<name>"
    std::string dns;       // ad_domain or ipa_domain
    std::string provider;  // id_provider, lower case
    std::string DnsName() const;
};

struct SssdFacts {
    HostConfigRead read = HostConfigRead::Missing;
    bool hasDomainList = false;
    std::vector<std::string> enabled;  // [sssd] domains
    std::vector<SssdDomain> domains;
    // sssd serves the domains of its list, or every domain section when there is no list.
    bool IsEnabled(const SssdDomain& domain) const;
};

struct Krb5Facts {
    HostConfigRead read = HostConfigRead::Missing;
    std::string defaultRealm;
    std::vector<std::string> realms;  // [realms] blocks and [domain_realm] values
};

struct HostDomainFacts {
    SambaFacts samba;
    SssdFacts sssd;
    Krb5Facts krb5;
};

struct JoinState {
    NetSetupJoinStatus status = NetSetupUnjoined;
    std::string netbios;  // upper case
    std::string dns;      // lower case
};

void ReadHostDomainFacts(HostDomainFacts& facts);
JoinState DecideJoin(const HostDomainFacts& facts);

// The NetBIOS name a DNS domain gets by default: its first label in upper case, at most 15
// characters.
std::string DefaultNetbiosName(std::string_view dnsName);

}  // namespace platform
