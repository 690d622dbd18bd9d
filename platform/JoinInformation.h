#pragma once
// The host's membership of a Windows domain or workgroup (NetGetJoinInformation), its NetBIOS
// computer name and the domains it knows (what the domain trusts and the Active Directory
// system information answer), read from the host's Samba, sssd and Kerberos configuration.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum NetSetupJoinStatus : uint32_t {
    NetSetupUnknownStatus = 0,
    NetSetupUnjoined = 1,
    NetSetupWorkgroupName = 2,
    NetSetupDomainName = 3,
};

// The NetBIOS name of the domain the host is a member of (NetSetupDomainName) or of its
// workgroup (NetSetupWorkgroupName); empty with NetSetupUnjoined (nothing configured) and with
// NetSetupUnknownStatus (a configuration file exists but cannot be read). False only when the
// answer cannot be produced (out of memory), with the last error set. Keeps no state and runs
// no static constructor: it is called inside every monitored program.
bool NetGetJoinInformation(std::u16string& name, NetSetupJoinStatus& status);

// Flags of a known domain, as the domain trust enumeration reports them.
inline constexpr uint32_t DS_DOMAIN_IN_FOREST = 0x0001;
inline constexpr uint32_t DS_DOMAIN_DIRECT_OUTBOUND = 0x0002;
inline constexpr uint32_t DS_DOMAIN_TREE_ROOT = 0x0004;
inline constexpr uint32_t DS_DOMAIN_PRIMARY = 0x0008;
inline constexpr uint32_t DS_DOMAIN_DIRECT_INBOUND = 0x0020;

struct DomainTrust {
    std::u16string netbiosDomainName;  // may be empty
    std::u16string dnsDomainName;      // lower case; may be empty
    uint32_t flags = 0;
    // The account ids the host maps to this domain (idmap ranges); 0, 0 when none is known.
    uint32_t firstId = 0;
    uint32_t lastId = 0;
};

// The domains the host knows, the joined one first (DS_DOMAIN_PRIMARY | IN_FOREST | TREE_ROOT),
// then the others (DIRECT_OUTBOUND | DIRECT_INBOUND); only entries sharing a flag with `flags`.
// A NetBIOS and a DNS name are one domain when the NetBIOS name is the DNS name's first label;
// a DNS domain with no NetBIOS name configured gets that label in upper case (at most 15
// characters, the name a new domain gets by default). Returns 0 or an error code.
uint32_t DsEnumerateDomainTrustsW(uint32_t flags, std::vector<DomainTrust>& domains);

// The NetBIOS name of the joined domain (the Active Directory system information's domain short
// name); false with ENOENT when the host is in no domain.
bool GetJoinedDomainShortName(std::u16string& name);

// The host's NetBIOS computer name: "netbios name" of smb.conf, else the host name up to its
// first dot, cut to 15 characters. False with the last error when neither can be read.
bool GetComputerNameW(std::u16string& name);

}  // namespace platform
