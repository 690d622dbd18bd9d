// The host's domain facts come from the files the usual join tools write: Samba's smb.conf
// (winbind members), sssd.conf (sssd members, "realm join") and krb5.conf (realms the host
// knows). Nothing is cached: the files are small and the answers must follow a re-join.
#include "platform/JoinInformation.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/posix/AsciiText.h"
#include "platform/posix/HostConfigFile.h"
#include "platform/posix/HostDomainFacts.h"

namespace platform {
namespace {

// Used both for NetBIOS names derived from DNS domains and for the computer name.
constexpr size_t kNetbiosNameMax = 15;

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

// Samba keys that come before any section header belong to [global] as well.
bool IsSambaGlobal(const char* section) {
    return section[0] == '\0' || HostConfigNameIs(section, "global");
}

// A case-insensitive prefix test on the exact characters; unlike HostConfigNameIs it does not skip
// blanks or underscores.
bool StartsWithName(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsAsciiIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimView(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Blanks and tabs around the number are dropped first, so " 10000 " reads as 10000.
bool ParseId(std::string_view text, uint32_t& value) {
    return ParseDecimalUint32(TrimView(text), value);
}

// "idmap config CORP : range = 10000 - 19999"
void ReadIdmapLine(std::string_view key, std::string_view value, SambaFacts& facts) {
    // For key "idmap config CORP : range" and value "10000 - 19999": dropping the prefix leaves "
    // CORP : range", the colon splits off domain "CORP" and name "range", and the first dash
    // splits the value into 10000 and 19999. The "*" default entry and reversed ranges are
    // dropped.
    constexpr std::string_view kIdmap = "idmap config";
    if (!StartsWithName(key, kIdmap)) {
        return;
    }
    key.remove_prefix(kIdmap.size());
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos ||
        !HostConfigNameIs(std::string(key.substr(colon + 1)).c_str(), "range")) {
        return;
    }
    const std::string_view domain = TrimView(key.substr(0, colon));
    const size_t dash = value.find('-');
    IdmapRange range;
    if (domain.empty() || domain == "*" || dash == std::string_view::npos ||
        !ParseId(value.substr(0, dash), range.first) ||
        !ParseId(value.substr(dash + 1), range.last) || range.first > range.last) {
        return;
    }
    range.domain = UpperAscii(domain);
    facts.idmap.push_back(std::move(range));
}

// Only [global] lines count. The fields are matched loosely, so "netbios_name" also fills
// netbiosName, and a repeated key overwrites the earlier value; any other key is tried as an idmap
// range.
void OnSambaLine(void* context, const HostConfigLine& line) {
    auto& facts = *static_cast<SambaFacts*>(context);
    if (!IsSambaGlobal(line.section)) {
        return;
    }
    const struct {
        const char* name;
        std::string* field;
    } keys[] = {
        {"workgroup", &facts.workgroup},      {"realm", &facts.realm},
        {"security", &facts.security},        {"server role", &facts.serverRole},
        {"netbios name", &facts.netbiosName},
    };
    for (const auto& key : keys) {
        if (HostConfigNameIs(line.key, key.name)) {
            *key.field = line.value;
            return;
        }
    }
    ReadIdmapLine(line.key, line.value, facts);
}

// State across handler calls: the domain section being collected is pushed to facts only when a
// line from another section arrives, or at the end through FinishSssdDomain.
struct SssdParse {
    SssdFacts* facts;
    SssdDomain current;
    bool inDomain = false;
};

void FinishSssdDomain(SssdParse& parse) {
    if (parse.inDomain) {
        parse.facts->domains.push_back(std::move(parse.current));
    }
    parse.current = SssdDomain{};
    parse.inDomain = false;
}

void OnSssdLine(void* context, const HostConfigLine& line) {
    auto& parse = *static_cast<SssdParse*>(context);
    constexpr std::string_view kDomainPrefix = "domain/";
    const std::string_view section = line.section;
    // At least one character must follow "domain/", so a bare "[domain/]" is not a domain section.
    const bool domainSection =
        section.size() > kDomainPrefix.size() && StartsWithName(section, kDomainPrefix);
    // Sections are seen only through their key lines, so a domain section without keys never
    // becomes a domain, and a section that reappears later in the file is collected as a second
    // entry.
    if (domainSection &&
        (!parse.inDomain || parse.current.name != section.substr(kDomainPrefix.size()))) {
        FinishSssdDomain(parse);
        parse.inDomain = true;
        parse.current.name = std::string(section.substr(kDomainPrefix.size()));
    } else if (!domainSection && parse.inDomain) {
        FinishSssdDomain(parse);
    }
    // The list replaces any earlier one; items are split at commas and trimmed, so "a, b" gives
    // "a" and "b". An empty value still counts as a list and so enables no domain.
    if (HostConfigNameIs(line.section, "sssd") && HostConfigNameIs(line.key, "domains")) {
        parse.facts->hasDomainList = true;
        parse.facts->enabled.clear();
        std::string_view list = line.value;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            const std::string_view item = TrimView(list.substr(0, comma));
            if (!item.empty()) {
                parse.facts->enabled.emplace_back(item);
            }
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        return;
    }
    if (!parse.inDomain) {
        return;
    }
    // Both are lowered so DecideJoin can compare with "ad" and "ipa" directly; ad_domain and
    // ipa_domain share one field, and the later line wins.
    if (HostConfigNameIs(line.key, "id_provider")) {
        parse.current.provider = LowerAscii(line.value);
    } else if (HostConfigNameIs(line.key, "ad_domain") ||
               HostConfigNameIs(line.key, "ipa_domain")) {
        parse.current.dns = LowerAscii(line.value);
    }
}

// Takes default_realm from [libdefaults] outside any block, realm names from the block names in
// [realms] and the values of [domain_realm] lines, keeping each realm once whatever its case.
void OnKrb5Line(void* context, const HostConfigLine& line) {
    auto& facts = *static_cast<Krb5Facts*>(context);
    auto addRealm = [&](std::string_view realm) {
        realm = TrimView(realm);
        if (realm.empty()) {
            return;
        }
        for (const std::string& known : facts.realms) {
            if (EqualsAsciiIgnoreCase(known, realm)) {
                return;
            }
        }
        facts.realms.emplace_back(realm);
    };
    if (HostConfigNameIs(line.section, "libdefaults") && line.block[0] == '\0' &&
        HostConfigNameIs(line.key, "default_realm")) {
        facts.defaultRealm = line.value;
    } else if (HostConfigNameIs(line.section, "realms") && line.block[0] != '\0') {
        addRealm(line.block);
    } else if (HostConfigNameIs(line.section, "domain_realm") && line.block[0] == '\0') {
        addRealm(line.value);
    }
}

// Files that are there but cannot be read leave the answer open instead of wrong.
bool SambaSaysMember(const SambaFacts& samba) {
    // Membership shows in security set to ads or domain, or in a member or domain controller
    // server role; names compare loosely, so "ADS" or "member_server" count too.
    if (HostConfigNameIs(samba.security.c_str(), "ads") ||
        HostConfigNameIs(samba.security.c_str(), "domain")) {
        return true;
    }
    for (const char* role :
         {"member server", "active directory domain controller",
          "classic primary domain controller", "classic backup domain controller"}) {
        if (HostConfigNameIs(samba.serverRole.c_str(), role)) {
            return true;
        }
    }
    return false;
}

// Wider than DecideJoin's ad or ipa test: a plain ldap domain is listed among the trusts but never
// makes the host joined.
bool IsDirectoryProvider(const std::string& provider) {
    return provider == "ad" || provider == "ipa" || provider == "ldap";
}

}  // namespace

// "sales-division.corp.example" gives "SALES-DIVISION"; a name without a dot is taken whole, and a
// first label longer than 15 characters keeps only its first 15.
std::string DefaultNetbiosName(std::string_view dnsName) {
    const size_t dot = dnsName.find('.');
    std::string label = UpperAscii(dnsName.substr(0, dot));
    if (label.size() > kNetbiosNameMax) {
        label.resize(kNetbiosNameMax);
    }
    return label;
}

// The section's name stands in when no ad_domain or ipa_domain was given.
std::string SssdDomain::DnsName() const {
    return LowerAscii(dns.empty() ? name : dns);
}

// Items are compared with the section names exactly, case included.
bool SssdFacts::IsEnabled(const SssdDomain& domain) const {
    if (!hasDomainList) {
        return true;
    }
    for (const std::string& item : enabled) {
        if (item == domain.name) {
            return true;
        }
    }
    return false;
}

// Starts from empty facts so nothing from an earlier read survives. FinishSssdDomain after the
// sssd read pushes the last domain section, which no later line would close.
void ReadHostDomainFacts(HostDomainFacts& facts) {
    facts = HostDomainFacts{};
    facts.samba.read =
        ReadHostConfigFile(HostPath("/etc/samba/smb.conf").c_str(), OnSambaLine, &facts.samba);
    SssdParse sssd{&facts.sssd};
    facts.sssd.read =
        ReadHostConfigFile(HostPath("/etc/sssd/sssd.conf").c_str(), OnSssdLine, &sssd);
    FinishSssdDomain(sssd);
    facts.krb5.read =
        ReadHostConfigFile(HostPath("/etc/krb5.conf").c_str(), OnKrb5Line, &facts.krb5);
}

JoinState DecideJoin(const HostDomainFacts& facts) {
    JoinState join;
    const SambaFacts& samba = facts.samba;
    // Samba's realm is preferred, with krb5's default realm standing in when smb.conf names none.
    const std::string realm =
        LowerAscii(!samba.realm.empty() ? samba.realm : facts.krb5.defaultRealm);
    // Samba's NetBIOS domain name belongs to a DNS domain only when its realm is that domain.
    auto netbiosOf = [&](const std::string& dns) {
        // Workgroup CORP with realm CORP.EXAMPLE gives CORP for corp.example; for other.example
        // the first label, OTHER, is used instead.
        if (!samba.workgroup.empty() && EqualsAsciiIgnoreCase(samba.realm, dns)) {
            return UpperAscii(samba.workgroup);
        }
        return DefaultNetbiosName(dns);
    };
    // Precedence: a Samba member first, then the first enabled sssd ad or ipa domain in file
    // order, then krb5's default realm when sssd.conf exists but cannot be read, then a plain
    // Samba workgroup. Without smb.conf the host is unjoined, and unknown when smb.conf is
    // unreadable.
    if (samba.read == HostConfigRead::Read && SambaSaysMember(samba)) {
        join.status = NetSetupDomainName;
        join.dns = realm;
        // Without a workgroup the realm's first label stands in; an empty realm leaves both names
        // empty.
        join.netbios =
            !samba.workgroup.empty() ? UpperAscii(samba.workgroup) : DefaultNetbiosName(realm);
        return join;
    }
    if (facts.sssd.read == HostConfigRead::Read) {
        for (const SssdDomain& domain : facts.sssd.domains) {
            if ((domain.provider == "ad" || domain.provider == "ipa") &&
                facts.sssd.IsEnabled(domain)) {
                join.status = NetSetupDomainName;
                join.dns = domain.DnsName();
                join.netbios = netbiosOf(join.dns);
                return join;
            }
        }
    }
    if (facts.sssd.read == HostConfigRead::Unreadable) {
        // sssd.conf is readable by root only: an unprivileged program takes the Kerberos
        // default realm for the domain sssd serves.
        if (!facts.krb5.defaultRealm.empty()) {
            join.status = NetSetupDomainName;
            join.dns = LowerAscii(facts.krb5.defaultRealm);
            join.netbios = netbiosOf(join.dns);
        } else {
            join.status = NetSetupUnknownStatus;
        }
        return join;
    }
    if (samba.read == HostConfigRead::Read) {
        join.status = NetSetupWorkgroupName;
        // A readable smb.conf that shows no membership means a workgroup, named "WORKGROUP" when
        // smb.conf gives no workgroup.
        join.netbios = !samba.workgroup.empty() ? UpperAscii(samba.workgroup) : "WORKGROUP";
        return join;
    }
    join.status =
        samba.read == HostConfigRead::Unreadable ? NetSetupUnknownStatus : NetSetupUnjoined;
    return join;
}

bool NetGetJoinInformation(std::u16string& name, NetSetupJoinStatus& status) {
    // Saved before anything touches errno, so a successful call can put it back.
    const int saved = errno;
    try {
        HostDomainFacts facts;
        ReadHostDomainFacts(facts);
        const JoinState join = DecideJoin(facts);
        name = FromUtf8(join.netbios);
        status = join.status;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    // Reading the files leaves errno behind; the calling program's must stay as it was.
    errno = saved;
    return true;
}

// Builds one list from the join decision, Samba idmap ranges, enabled sssd directory domains and
// krb5 realms, merging entries that name the same domain. It then fills missing NetBIOS names,
// attaches idmap ranges and keeps the entries whose flags share a bit with flags. Returns 0,
// ENOENT when no domain is known, EACCES when none is known and some file was unreadable, or
// ENOMEM.
uint32_t DsEnumerateDomainTrustsW(uint32_t flags, std::vector<DomainTrust>& domains) {
    try {
        HostDomainFacts facts;
        ReadHostDomainFacts(facts);
        const JoinState join = DecideJoin(facts);
        std::vector<DomainTrust> known;
        // Matches on either name, ignoring case; an empty argument never matches.
        auto find = [&](std::string_view netbios, std::string_view dns) -> DomainTrust* {
            for (DomainTrust& domain : known) {
                const std::string knownDns = ToUtf8(domain.dnsDomainName);
                const std::string knownNetbios = ToUtf8(domain.netbiosDomainName);
                if ((!dns.empty() && EqualsAsciiIgnoreCase(knownDns, dns)) ||
                    (!netbios.empty() && EqualsAsciiIgnoreCase(knownNetbios, netbios))) {
                    return &domain;
                }
            }
            return nullptr;
        };
        // A NetBIOS name pairs with the DNS domain whose first label it is, and the reverse.
        auto add = [&](std::string netbios, std::string dns, uint32_t domainFlags) {
            DomainTrust* domain = find(netbios, dns);
            // A NetBIOS-only source joins a DNS-only entry whose first label it is: idmap domain
            // CORP merges into corp.example when that was added earlier.
            if (domain == nullptr && !netbios.empty() && dns.empty()) {
                for (DomainTrust& candidate : known) {
                    if (candidate.netbiosDomainName.empty() &&
                        EqualsAsciiIgnoreCase(DefaultNetbiosName(ToUtf8(candidate.dnsDomainName)),
                                              netbios)) {
                        domain = &candidate;
                        break;
                    }
                }
            }
            // A DNS-only source joins a NetBIOS-only entry named after its first label, unless
            // that entry already has a DNS name: corp.example merges into idmap entry CORP, but
            // not into a CORP already paired with corp.other.
            if (domain == nullptr && netbios.empty() && !dns.empty()) {
                domain = find(DefaultNetbiosName(dns), "");
                if (domain != nullptr && !domain->dnsDomainName.empty()) {
                    domain = nullptr;
                }
            }
            if (domain == nullptr) {
                // A new entry keeps the flags of its first source; later merges only fill empty
                // names and never change flags, so the joined domain, added first, stays primary.
                known.push_back(DomainTrust{});
                domain = &known.back();
                domain->flags = domainFlags;
            }
            if (domain->netbiosDomainName.empty() && !netbios.empty()) {
                domain->netbiosDomainName = FromUtf8(UpperAscii(netbios));
            }
            if (domain->dnsDomainName.empty() && !dns.empty()) {
                domain->dnsDomainName = FromUtf8(LowerAscii(dns));
            }
        };
        // Every domain other than the joined one is reported as a direct two-way trust.
        constexpr uint32_t kOther = DS_DOMAIN_DIRECT_OUTBOUND | DS_DOMAIN_DIRECT_INBOUND;
        if (join.status == NetSetupDomainName) {
            add(join.netbios, join.dns,
                DS_DOMAIN_PRIMARY | DS_DOMAIN_IN_FOREST | DS_DOMAIN_TREE_ROOT);
        }
        for (const IdmapRange& range : facts.samba.idmap) {
            add(range.domain, "", kOther);
        }
        for (const SssdDomain& domain : facts.sssd.domains) {
            if (IsDirectoryProvider(domain.provider) && facts.sssd.IsEnabled(domain)) {
                add("", domain.DnsName(), kOther);
            }
        }
        for (const std::string& realm : facts.krb5.realms) {
            add("", realm, kOther);
        }
        // Ranges are attached after merging, so a range also reaches a domain first known only by
        // its DNS name; with two ranges for one name, the later one wins.
        for (DomainTrust& domain : known) {
            if (domain.netbiosDomainName.empty()) {
                domain.netbiosDomainName =
                    FromUtf8(DefaultNetbiosName(ToUtf8(domain.dnsDomainName)));
            }
            for (const IdmapRange& range : facts.samba.idmap) {
                if (EqualsAsciiIgnoreCase(ToUtf8(domain.netbiosDomainName), range.domain)) {
                    domain.firstId = range.first;
                    domain.lastId = range.last;
                }
            }
        }
        domains.clear();
        for (DomainTrust& domain : known) {
            // An entry is kept when any of its flag bits is requested; flags of 0 keep none.
            if ((domain.flags & flags) != 0) {
                domains.push_back(std::move(domain));
            }
        }
        // Emptiness is judged before filtering, so a filter that matches nothing still returns 0.
        if (known.empty()) {
            const bool unreadable = facts.samba.read == HostConfigRead::Unreadable ||
                                    facts.sssd.read == HostConfigRead::Unreadable ||
                                    facts.krb5.read == HostConfigRead::Unreadable;
            return unreadable ? EACCES : ENOENT;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// errno tells an open answer (EACCES, some file unreadable) from a host that is not joined
// (ENOENT).
bool GetJoinedDomainShortName(std::u16string& name) {
    try {
        HostDomainFacts facts;
        ReadHostDomainFacts(facts);
        const JoinState join = DecideJoin(facts);
        if (join.status != NetSetupDomainName || join.netbios.empty()) {
            errno = join.status == NetSetupUnknownStatus ? EACCES : ENOENT;
            return false;
        }
        name = FromUtf8(join.netbios);
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

// Reads only smb.conf: its netbios name wins, otherwise the host name up to its first dot is used;
// either way it is cut to 15 characters and upper-cased, so host "fileserver01.corp.example" gives
// "FILESERVER01".
bool GetComputerNameW(std::u16string& name) {
    try {
        SambaFacts samba;
        samba.read =
            ReadHostConfigFile(HostPath("/etc/samba/smb.conf").c_str(), OnSambaLine, &samba);
        std::string text = samba.netbiosName;
        if (text.empty()) {
            struct utsname host {};
            if (::uname(&host) != 0) {
                return false;
            }
            text = host.nodename;
            // Without a dot find returns npos, and min then keeps the whole name.
            text.resize(std::min(text.find('.'), text.size()));
        }
        if (text.size() > kNetbiosNameMax) {
            text.resize(kNetbiosNameMax);
        }
        name = FromUtf8(UpperAscii(text));
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace platform
