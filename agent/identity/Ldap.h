#pragma once
// The groups of a domain user from the directory: the user object found by its account name,
// its tokenGroups SIDs named by the directory. One object per lookup.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/identity/GroupString.h"
#include "agent/identity/SidNames.h"
#include "platform/DirectoryClient.h"

class CLdap {
  public:
    // Empty user name or password: bind with the host's own credentials.
    CLdap(std::u16string userName, std::u16string password);
    ~CLdap();
    CLdap(const CLdap&) = delete;
    CLdap& operator=(const CLdap&) = delete;

    void Close();
    // `server` is a DNS domain or host name, empty for the computer's own domain; `port` may
    // be empty.
    bool OpenLdap(const std::u16string& server, const std::u16string& port);
    bool DoSearch_(const std::u16string& filter);
    // The column of the current row as text, values joined by ";"; empty when it cannot be read.
    std::u16string ColValue_(const std::u16string& column);
    std::u16string GetUserDN(const std::u16string& accountName);
    bool GetTokenGroupList4User_(const std::u16string& accountName, GroupSet& groups);
    bool ProcessTokenGroupsProperty_(const std::vector<std::string>& tokenGroups, GroupSet& groups);
    bool VariantArrayToBytes_(const std::string& value, std::string& bytes);
    bool GetUserGroups(const std::u16string& accountName, std::u16string& groups);

    const std::u16string& LdapPrefix() const { return m_ldapprefix; }

  private:
    // Names SIDs by the directory objects that carry them: the user's own domain first, then
    // the other domains of the forest and the trusted ones.
    void LookupAccountSids_(SidNames& lookup);
    platform::DirectoryCredentials Credentials_() const;
    // Stand-ins for the interface and handle values the log lines print.
    uint32_t SearchInterfaceValue_() const;
    uint32_t SearchHandleValue_() const;

    platform::DirectoryConnection m_connection;
    bool m_objectBound = false;  // the rootDSE was read
    bool m_searchBound = false;  // the naming context is there to search
    std::string m_namingContext;
    std::string m_forest;       // DNS name of the forest root, for its global catalog
    bool m_searchOpen = false;  // a search result is held
    std::vector<platform::DirectoryEntry> m_rows;
    size_t m_row = 0;
    std::u16string m_username;
    std::u16string m_password;
    std::u16string m_ldapprefix;
    std::u16string m_server;
};

// The comma-joined groups of the account in the directory of `dnsDomainName` (empty: the
// computer's own domain). False, leaving `groups` as it was when the directory cannot be
// opened, when the account or its groups are not found.
bool LDAPGetUserGroups(const std::u16string& accountName, std::u16string& groups,
                       const std::u16string& dnsDomainName);
