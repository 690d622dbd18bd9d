#pragma once
// Account and group names with their domains (what LookupAccountSid, LookupAccountName and the
// security authority's lookups answer).
//
// Windows asks the security authority by SID. Linux reads the user database (NSS): it names a
// directory account "DOMAIN\name" (winbind) or "name@dns.domain" (sssd); a plain name is a
// local account, whose domain is the computer name, unless its id lies in the id range the
// host maps to a domain (winbind with "use default domain").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AccountId.h"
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

    // The name of a user account: user use. False with ENOENT (ERROR_NONE_MAPPED) when no
    // account has that id.
    bool LookupUserId(const AccountId& user, TranslatedName& name) const;
    // The name of a group: group use for a domain group, alias use for a local one, well-known
    // group use for the system's own (Windows). False with ENOENT (ERROR_NONE_MAPPED) when no
    // group has that id.
    bool LookupGroupId(const AccountId& group, TranslatedName& name) const;
    // The account of a name as the host spells it ("CORP\alice", "alice@corp.example.com" or
    // "alice"). False with ENOENT (ERROR_NONE_MAPPED) when unknown.
    bool LookupAccountName(std::u16string_view accountName, AccountId& account) const;
    // The group of a name as the host spells it. False with ENOENT (ERROR_NONE_MAPPED) when
    // unknown.
    bool LookupGroupName(std::u16string_view groupName, AccountId& group) const;
    // Every group the host gives the account, its primary group first (getgrouplist on Linux;
    // on Windows the groups a logon of the account would carry). False with ENOENT
    // (ERROR_NONE_MAPPED) when the account is unknown.
    bool GetAccountGroups(const AccountId& user, std::vector<AccountId>& groups) const;

    const std::u16string& ComputerName() const { return computerName_; }
    const std::vector<DomainTrust>& Domains() const { return domains_; }

  private:
    std::u16string computerName_;
    std::vector<DomainTrust> domains_;
};

}  // namespace platform
