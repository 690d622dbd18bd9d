#pragma once
// Facts about a running process and the account names of users (what process snapshots,
// QueryFullProcessImageName, the process token and LookupAccountSid answer).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/AccountId.h"

namespace platform {

// The local system account (SYSTEM; uid 0 on Linux) and the name the other service accounts go
// by on Linux (its uids below UID_MIN), so that daemons fall under the rules of the Windows
// service accounts.
inline constexpr std::u16string_view kSystemAccountName = u"SYSTEM";
inline constexpr std::u16string_view kLocalServiceAccountName = u"LOCAL SERVICE";

// Full path of the program the process runs. A program file deleted or replaced since the
// process started still gives the path it was started from. False when there is no such process
// (ESRCH), the process runs no program file (kernel threads, zombies: ENOENT) or its path may
// not be read (EACCES).
bool GetProcessImageFileName(uint32_t pid, std::u16string& path);

// The account the process runs as: the user of its token (Windows), its real uid (Linux).
// False with ESRCH (ERROR_INVALID_PARAMETER) when there is no such process, EACCES
// (ERROR_ACCESS_DENIED) when it may not be read.
bool GetProcessUserId(uint32_t pid, AccountId& account);

// The bare name of an account (without its domain). Windows: LookupAccountSidW. Linux: "SYSTEM"
// for uid 0, "LOCAL SERVICE" for the other system accounts (below UID_MIN), the user database's
// name with its domain prefix or suffix cut off otherwise. False with ENOENT
// (ERROR_NONE_MAPPED) when no account has that id.
bool LookupAccountId(const AccountId& account, std::u16string& name);

// The Windows session of a process: its kernel audit session id (0xFFFFFFFF when it belongs to
// none). False with ESRCH when there is no such process.
bool ProcessIdToSessionId(uint32_t pid, uint32_t& sessionId);

// The account the calling process runs as, named as LookupAccountId names it.
bool GetUserNameW(std::u16string& name);

// True when the code of a failed process query means the process may not be looked at.
bool IsAccessDeniedError(uint32_t code);

}  // namespace platform
