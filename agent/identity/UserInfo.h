#pragma once
// Who owns a Windows session and which groups of the session's domain the user is in: one
// object per query run, made on the caller's stack.
#include <cstdint>
#include <string>

class UserInfo {
  public:
    enum QueryKind : int {
        kQueryUserName = 0,
        kQueryDomain = 1,
        kQueryUserGroups = 2,
    };

    // Must come before any query.
    void SetSessionId(uint32_t id) { sessionId = id; }

    bool TrytoGetInfo(int kind);
    bool DoQuery(int kind);
    std::u16string GetSessionUserName();
    std::u16string GetSessionDomain();
    std::u16string GetSessionGroups();
    std::u16string GetComputerNameW();
    bool QueryUserGroup();
    // True when the session's domain is this computer, or cannot be told (counts as local).
    bool IsDomainNameLocal(std::u16string& domain);

    std::u16string userName;
    std::u16string domain;  // NetBIOS form
    std::u16string groups;
    std::u16string computerName;
    uint32_t sessionId = 0;
};

// The DNS name of a domain the host knows by its NetBIOS name; empty when unknown.
std::u16string DNSDNameViaNetBiosDName(const std::u16string& netbiosName);
// True when the computer's own domain is not the session's (compared case-sensitively); false
// when the computer is in no domain.
bool IsCrossDomainUserLogon(const std::u16string& domain);
