#pragma once
// Who is logged on in a Windows session and with which groups (WTSQuerySessionInformation,
// WTSQueryUserToken, GetTokenInformation). A session is a kernel audit session: its id is
// /proc/PID/sessionid of its processes, its user the login uid they carry.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum WtsInfoClass : uint32_t {
    WTSUserName = 5,
    WTSDomainName = 7,
};

// A process of the session that runs as the session's user, standing for its logon token.
struct UserToken {
    uint32_t pid = 0;
    uint32_t uid = 0;
};

// The account logged on in the session: its name without domain (WTSUserName) or its domain
// (WTSDomainName: the NetBIOS domain name, the computer name for a local account). False with
// ENOENT when no process belongs to the session (it has ended), EINVAL for the "no session" id
// and an unknown class, or the user database's error.
bool WTSQuerySessionInformationW(uint32_t sessionId, WtsInfoClass infoClass, std::u16string& text);

// The uid of the session's user: the login uid of its processes. False with ENOENT when no
// process belongs to the session.
bool GetSessionUserId(uint32_t sessionId, uint32_t& uid);

// A process of the session running with the session user's real uid. False with ENOENT when
// there is none (the session ended, or only other accounts' processes are left in it).
bool WTSQueryUserToken(uint32_t sessionId, UserToken& token);

// The groups of the token: the process's real gid first, then its supplementary groups as the
// kernel lists them (sorted, duplicates kept). False with ESRCH when the process has ended.
bool GetTokenGroups(const UserToken& token, std::vector<uint32_t>& gids);

}  // namespace platform
