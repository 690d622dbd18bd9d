#pragma once
// Everything the session identity queries tell about one session, asked in the order logon
// processing needs it: the entry point of logon processing into this folder.
#include <cstdint>
#include <string>

struct SessionIdentity {
    std::u16string userName;  // account name without domain
    std::u16string
        domain;  // the session's domain, NetBIOS form (the computer's name for a local account)
    std::u16string
        dnsDomain;       // the DNS name of that domain; empty when local or unknown to the host
    bool local = false;  // the domain is this computer, or could not be read
    bool crossDomain = false;  // the computer is in another domain than the user
    // From the session's token (or the security authority): the user's groups of its own
    // domain as a group string; empty for a local or cross-domain user or when none was
    // found, which leaves the directory (LDAPGetUserGroups with dnsDomain) to ask.
    std::u16string groups;
};

// `accountName` empty: the session's own account name. False when there is none (the session
// has ended); a local account succeeds with local set and no groups.
bool QuerySessionIdentity(uint32_t wsid, const std::u16string& accountName,
                          SessionIdentity& identity);
