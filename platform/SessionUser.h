#pragma once
// Who is logged on in a Windows session and with which groups (WTSQuerySessionInformation,
// WTSQueryUserToken, GetTokenInformation). On Linux a session is a kernel audit session: its id
// is /proc/PID/sessionid of its processes, its user the login uid they carry.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/AccountId.h"

namespace platform {

enum WtsInfoClass : uint32_t {
    WTSUserName = 5,
    WTSDomainName = 7,
};

// The logon token of a session's user. Windows: the token's handle, closed with the object.
// Linux: a process of the session that runs as the session's user stands for it.
class UserToken {
  public:
    UserToken() = default;
    ~UserToken() { Close(); }
    UserToken(const UserToken&) = delete;
    UserToken& operator=(const UserToken&) = delete;
    UserToken(UserToken&& other) noexcept : object_(other.object_), user_(other.user_) {
        other.object_ = 0;
    }
    UserToken& operator=(UserToken&& other) noexcept {
        if (this != &other) {
            Close();
            object_ = other.object_;
            user_ = other.user_;
            other.object_ = 0;
        }
        return *this;
    }

    // The account the token is of.
    const AccountId& User() const { return user_; }

    // For the backend: the object behind the token (a token handle, a process id) and its user.
    // The token takes the object over.
    void Assign(uint64_t object, const AccountId& user) {
        Close();
        object_ = object;
        user_ = user;
    }
    uint64_t Object() const { return object_; }
    // Releases the object (the backend's CloseHandle); no-op when there is none.
    void Close();

  private:
    uint64_t object_ = 0;
    AccountId user_;
};

// The account logged on in the session: its name without domain (WTSUserName) or its domain
// (WTSDomainName: the NetBIOS domain name, the computer name for a local account). False with
// ENOENT when no process belongs to the session (it has ended), EINVAL for the "no session" id
// and an unknown class, or the user database's error.
bool WTSQuerySessionInformationW(uint32_t sessionId, WtsInfoClass infoClass, std::u16string& text);

// The account of the session's user (Windows: the user of its token; Linux: the login uid of its
// processes). False with ENOENT when no process belongs to the session (Linux), the token's
// error otherwise.
bool GetSessionUserId(uint32_t sessionId, AccountId& user);

// The logon token of the session's user. Windows: WTSQueryUserToken, which needs the local
// system account. Linux: a process of the session running with the session user's real uid;
// False with ENOENT when there is none (the session ended, or only other accounts' processes
// are left in it).
bool WTSQueryUserToken(uint32_t sessionId, UserToken& token);

// The groups of the token. Windows: its TokenGroups, in the token's order. Linux: the process's
// real gid first, then its supplementary groups as the kernel lists them (sorted, duplicates
// kept); False with ESRCH when the process has ended.
bool GetTokenGroups(const UserToken& token, std::vector<AccountId>& groups);

}  // namespace platform
