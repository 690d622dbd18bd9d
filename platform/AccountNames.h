#pragma once
// Account and group names with their domains (what LookupAccountSid, LookupAccountName and the
// security authority's lookups answer), from the user database (NSS). The database names a
// directory account "DOMAIN\name" (winbind) or "name@dns.domain" (sssd); a plain name is a
// local account, whose domain is the computer name, unless its id lies in the id range the
// host maps to a domain (winbind with "use default domain").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JoinInformation.h"

namespace platform {

enum SidNameUse : uint32_t {
    SidTypeUser = 1,
    SidTypeGroup = 2,
    SidTypeDomain = 3,
    SidTypeAlias = 4,
    SidTypeWellKnownGroup = 5,
    SidTypeDeletedAccount = 6,
    SidTypeInvalid = 7,
    SidTypeUnknown = 8,
};

struct TranslatedName {
    std::u16string name;    // without domain
    std::u16string domain;  // NetBIOS domain name, or the computer name for a local account
    SidNameUse use = SidTypeUnknown;
};

// One lookup run (a policy handle): the host's domains and computer name are read once by
// Open and serve every lookup after it.
class AccountNames {
  public:
    // False with the last error when the computer name cannot be read.
    bool Open();

    // The account of a uid: user use. False with ENOENT when the database has no such uid.
    bool LookupUserId(uint32_t uid, TranslatedName& name) const;
    // The group of a gid: group use for a domain group, alias use for a local one. False with
    // ENOENT when the database has no such gid.
    bool LookupGroupId(uint32_t gid, TranslatedName& name) const;
    // The uid and primary gid of an account name as the database spells it ("CORP\alice",
    // "alice@corp.example.com" or "alice"). False with ENOENT when unknown.
    bool LookupAccountName(std::u16string_view accountName, uint32_t& uid, uint32_t& gid) const;
    // The gid of a group name as the database spells it. False with ENOENT when unknown.
    bool LookupGroupName(std::u16string_view groupName, uint32_t& gid) const;
    // Every group the database gives the account of a uid, its primary group first
    // (getgrouplist). False with ENOENT when the uid is unknown.
    bool GetAccountGroups(uint32_t uid, std::vector<uint32_t>& gids) const;

    // A database name split into name and domain; `id` places a plain name in a domain whose
    // id range holds it.
    TranslatedName Split(std::string_view databaseName, uint32_t id, SidNameUse use) const;

    const std::u16string& ComputerName() const { return computerName_; }
    const std::vector<DomainTrust>& Domains() const { return domains_; }

  private:
    std::u16string computerName_;
    std::vector<DomainTrust> domains_;
};

}  // namespace platform
