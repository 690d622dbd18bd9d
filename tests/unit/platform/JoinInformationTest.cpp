/*
 * Tests the domain-join queries against host configuration files written into a
 * testsupport::HostFiles root: Samba's smb.conf, sssd.conf and krb5.conf. Each row of the main
 * table writes the three files. It then checks that NetGetJoinInformation reports the expected
 * status and name and leaves errno as it found it, and that GetJoinedDomainShortName succeeds only
 * for a domain join. Other tests check the trust list from DsEnumerateDomainTrustsW, including id
 * ranges from idmap lines, and its error codes when no domain is known or smb.conf cannot be read.
 * A last test checks the 15-character NetBIOS name from GetComputerNameW.
 */
#include "platform/JoinInformation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "tests/support/HostFiles.h"

namespace {

// Paths are relative to the host root that HostFiles writes into.
constexpr const char* kSmb = "etc/samba/smb.conf";
constexpr const char* kSssd = "etc/sssd/sssd.conf";
constexpr const char* kKrb5 = "etc/krb5.conf";
// Written as a directory: the file is there but cannot be read (root reads any file).
constexpr const char* kUnreadable = "<unreadable>";

// One row of the table: the content of each file, where nullptr means no file and kUnreadable
// means a directory at the file's path, plus the status and name that NetGetJoinInformation must
// report.
struct HostCase {
    const char* title;
    const char* smb;  // nullptr: no file
    const char* sssd;
    const char* krb5;
    platform::NetSetupJoinStatus status;
    const char* name;
};

// For kUnreadable, a placeholder file is written below the path so that the path becomes a
// directory, which cannot be read as a file even by root. Any other content, nullptr included,
// goes to HostFiles::Write as it is.
void WriteHost(testsupport::HostFiles& host, const char* path, const char* content) {
    if (content != nullptr && std::string(content) == kUnreadable) {
        host.Write(path, nullptr);
        host.Write(std::string(path) + "/placeholder", "");
        return;
    }
    host.Write(path, content);
}

TEST(JoinInformationTest, StatusAndNameFollowTheHostConfiguration) {
    // The first workgroup line is over 5000 characters long and holds a second '='. The expected
    // name SHORT shows that the whole overlong line is dropped, instead of being cut and read as a
    // value.
    const std::string overlong =
        "[global]\nworkgroup = " + std::string(5000, 'x') + " = y\nworkgroup = SHORT\n";
    // The rows show the names upper-cased: workgroup = office gives OFFICE. A member with realm
    // SALES.EXAMPLE.COM and no workgroup gives SALES. "[B" or "[share]" sections hide keys from
    // [global], and sssd counts only an ad id_provider in a listed domain. An unreadable file
    // gives NetSetupUnknownStatus, unless krb5.conf still supplies a default realm.
    const HostCase cases[] = {
        {"nothing configured", nullptr, nullptr, nullptr, platform::NetSetupUnjoined, ""},
        {"a Kerberos realm alone joins nothing", nullptr, nullptr,
         "[libdefaults]\n default_realm = CORP.EXAMPLE.COM\n", platform::NetSetupUnjoined, ""},
        {"Samba stand-alone", "[global]\nworkgroup = office\n", nullptr, nullptr,
         platform::NetSetupWorkgroupName, "OFFICE"},
        {"Samba's default workgroup", "[global]\nserver string = files\n", nullptr, nullptr,
         platform::NetSetupWorkgroupName, "WORKGROUP"},
        {"winbind member",
         "[global]\n  workgroup = CORP\n  security = ADS\n  realm = CORP.EXAMPLE.COM\n", nullptr,
         nullptr, platform::NetSetupDomainName, "CORP"},
        {"member without workgroup takes the realm's first label",
         "[global]\nsecurity = ads\nrealm = SALES.EXAMPLE.COM\n", nullptr, nullptr,
         platform::NetSetupDomainName, "SALES"},
        {"server role, keys spelt loosely",
         "[ GLOBAL ]\nServer_Role = member server\nWork Group = nt4dom\n", nullptr, nullptr,
         platform::NetSetupDomainName, "NT4DOM"},
        {"keys outside [global] do not count",
         "[global]\nworkgroup = CORP\n[share]\nsecurity = ads\n", nullptr, nullptr,
         platform::NetSetupWorkgroupName, "CORP"},
        {"continued and commented lines",
         "# security = ads\n; security = domain\n[global]\nworkgroup = \\\n   LONGNAME\n", nullptr,
         nullptr, platform::NetSetupWorkgroupName, "LONGNAME"},
        {"sssd member of an AD domain", nullptr,
         "[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\nid_provider = ad\n",
         nullptr, platform::NetSetupDomainName, "CORP"},
        {"sssd's NetBIOS name from Samba when the realms agree",
         "[global]\nworkgroup = HQ\nrealm = corp.example.com\n",
         "[domain/ad]\nid_provider = ad\nad_domain = CORP.example.com\n", nullptr,
         platform::NetSetupDomainName, "HQ"},
        {"sssd domain not in the domain list", nullptr,
         "[sssd]\ndomains = other\n[domain/corp.example.com]\nid_provider = ad\n", nullptr,
         platform::NetSetupUnjoined, ""},
        {"sssd LDAP domain is no Windows domain", nullptr, "[domain/people]\nid_provider = ldap\n",
         nullptr, platform::NetSetupUnjoined, ""},
        {"unreadable sssd.conf with a default realm", nullptr, kUnreadable,
         "[libdefaults]\ndefault_realm = CORP.EXAMPLE.COM\n", platform::NetSetupDomainName, "CORP"},
        {"unreadable sssd.conf and nothing else", nullptr, kUnreadable, nullptr,
         platform::NetSetupUnknownStatus, ""},
        {"unreadable smb.conf", kUnreadable, nullptr, nullptr, platform::NetSetupUnknownStatus, ""},
        {"an overlong line is skipped whole", overlong.c_str(), nullptr, nullptr,
         platform::NetSetupWorkgroupName, "SHORT"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.title);
        testsupport::HostFiles host;
        WriteHost(host, kSmb, c.smb);
        WriteHost(host, kSssd, c.sssd);
        WriteHost(host, kKrb5, c.krb5);
        // "unchanged" is no name any row expects, so a call that returns true without writing name
        // fails the check, including for rows that expect an empty name.
        std::u16string name = u"unchanged";
        platform::NetSetupJoinStatus status = platform::NetSetupUnknownStatus;
        // errno is set to a marker value, so the check after the call sees any change that reading
        // the files made to it.
        errno = 1234;
        ASSERT_TRUE(platform::NetGetJoinInformation(name, status));
        EXPECT_EQ(errno, 1234) << "the calling program's errno is kept";
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(platform::ToUtf8(name), c.name);

        std::u16string shortName;
        // Must succeed exactly for the domain-joined rows and then give the same name as
        // NetGetJoinInformation; for other rows the output is not checked.
        EXPECT_EQ(platform::GetJoinedDomainShortName(shortName),
                  c.status == platform::NetSetupDomainName);
        if (c.status == platform::NetSetupDomainName) {
            EXPECT_EQ(platform::ToUtf8(shortName), c.name);
        }
    }
}

TEST(JoinInformationTest, KnownDomainsPairNetbiosAndDnsNames) {
    testsupport::HostFiles host;
    // Starts from the fixture's host files and then replaces only smb.conf. The DNS name
    // corp2.example.com appears nowhere in the smb.conf written here, so it comes from the
    // fixture's other files.
    host.CopyFixtureHost();
    // One more trusted domain known to winbind by its NetBIOS name only, one known to
    // Kerberos only, and a realm that pairs with an idmap domain.
    host.Write(kSmb,
               "[global]\nworkgroup = CORP\nrealm = CORP.EXAMPLE.COM\nsecurity = ads\n"
               "idmap config * : range = 3000-7999\n"
               "idmap config CORP : range = 10000-19999\n"
               "idmap config LEGACY : range = 30000 - 39999\n"
               "idmap config CORP2 : range = 20000-29999\n"
               "idmap config BROKEN : range = 9-1\n");
    std::vector<platform::DomainTrust> domains;
    // The result is 0 on success and an errno value otherwise, as the next test shows.
    ASSERT_EQ(platform::DsEnumerateDomainTrustsW(0x27, domains), 0u);
    struct Expected {
        const char* netbios;
        const char* dns;
        uint32_t flags;
        uint32_t first;
        uint32_t last;
    };
    // The primary domain is smb.conf's workgroup, with its realm in lower case as the DNS name:
    // CORP with CORP.EXAMPLE.COM gives corp.example.com, and its id range comes from "idmap config
    // CORP".
    constexpr uint32_t kPrimary =
        platform::DS_DOMAIN_PRIMARY | platform::DS_DOMAIN_IN_FOREST | platform::DS_DOMAIN_TREE_ROOT;
    constexpr uint32_t kOther =
        platform::DS_DOMAIN_DIRECT_OUTBOUND | platform::DS_DOMAIN_DIRECT_INBOUND;
    // Only three entries are expected. The default '*' range and BROKEN, whose range 9-1 runs
    // backwards, add none. LEGACY's range is still read despite the blanks around '-'.
    const Expected expected[] = {
        {"CORP", "corp.example.com", kPrimary, 10000, 19999},
        {"LEGACY", "", kOther, 30000, 39999},
        {"CORP2", "corp2.example.com", kOther, 20000, 29999},
    };
    ASSERT_EQ(domains.size(), std::size(expected));
    for (size_t i = 0; i < domains.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(platform::ToUtf8(domains[i].netbiosDomainName), expected[i].netbios);
        EXPECT_EQ(platform::ToUtf8(domains[i].dnsDomainName), expected[i].dns);
        EXPECT_EQ(domains[i].flags, expected[i].flags);
        EXPECT_EQ(domains[i].firstId, expected[i].first);
        EXPECT_EQ(domains[i].lastId, expected[i].last);
    }

    // Filtering by DS_DOMAIN_PRIMARY leaves only CORP. The size of 1 also shows that the vector is
    // refilled, not appended to.
    ASSERT_EQ(platform::DsEnumerateDomainTrustsW(platform::DS_DOMAIN_PRIMARY, domains), 0u);
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(platform::ToUtf8(domains[0].dnsDomainName), "corp.example.com");
}

TEST(JoinInformationTest, AHostThatKnowsNoDomainSaysSo) {
    testsupport::HostFiles host;
    std::vector<platform::DomainTrust> domains(1);
    // With no host files at all, the call returns ENOENT as its result.
    EXPECT_EQ(platform::DsEnumerateDomainTrustsW(0x27, domains), static_cast<uint32_t>(ENOENT));
    host.Write(kSmb, nullptr);
    // smb.conf is now a directory, so reading it fails. The result changes to EACCES, which tells
    // an unreadable configuration apart from an absent one.
    host.Write(std::string(kSmb) + "/placeholder", "");
    EXPECT_EQ(platform::DsEnumerateDomainTrustsW(0x27, domains), static_cast<uint32_t>(EACCES));
}

TEST(JoinInformationTest, ComputerNameIsTheNetbiosName) {
    testsupport::HostFiles host;
    std::u16string fromHostName;
    // With no smb.conf, the name comes from the host name: it must be non-empty, hold no dot and
    // have at most 15 characters.
    ASSERT_TRUE(platform::GetComputerNameW(fromHostName));
    EXPECT_FALSE(fromHostName.empty());
    EXPECT_LE(fromHostName.size(), 15u);
    EXPECT_EQ(fromHostName.find(u'.'), std::u16string::npos);

    // A netbios name in smb.conf is used, upper-cased and cut to 15 characters:
    // a-very-long-computer-name becomes A-VERY-LONG-COM.
    const struct {
        const char* smb;
        const char* name;
    } cases[] = {
        {"[global]\nnetbios name = kivhost\n", "KIVHOST"},
        {"[global]\nnetbios name = a-very-long-computer-name\n", "A-VERY-LONG-COM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smb);
        host.Write(kSmb, c.smb);
        std::u16string name;
        ASSERT_TRUE(platform::GetComputerNameW(name));
        EXPECT_EQ(platform::ToUtf8(name), c.name);
    }
}

}  // namespace
