#pragma once
// Facts about a running process and the account names of users (what process snapshots,
// QueryFullProcessImageName, the process token and LookupAccountSid answer).
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The local system account (uid 0) and the name every other system account goes by, so that
// daemons fall under the rules of the Windows service accounts.
inline constexpr std::u16string_view kSystemAccountName = u"SYSTEM";
inline constexpr std::u16string_view kLocalServiceAccountName = u"LOCAL SERVICE";

// Full path of the program the process runs. A program file deleted or replaced since the
// process started still gives the path it was started from. False when there is no such process
// (ESRCH), the process runs no program file (kernel threads, zombies: ENOENT) or its path may
// not be read (EACCES).
bool GetProcessImageFileName(uint32_t pid, std::u16string& path);

// The account the process runs as: its real uid. False with ESRCH when there is no such
// process, EACCES when it may not be read.
bool GetProcessUserId(uint32_t pid, uint32_t& uid);

// The bare account name of a uid (a domain prefix or suffix of the directory's name cut off):
// "SYSTEM" for uid 0, "LOCAL SERVICE" for the other system accounts (below UID_MIN), the
// name from the user database otherwise. False with ENOENT when the database has no such uid.
bool LookupAccountUid(uint32_t uid, std::u16string& name);

// The Windows session of a process: its kernel audit session id (0xFFFFFFFF when it belongs to
// none). False with ESRCH when there is no such process.
bool ProcessIdToSessionId(uint32_t pid, uint32_t& sessionId);

// The account the calling process runs as (its real uid), named as LookupAccountUid names it.
bool GetUserNameW(std::u16string& name);

// The first uid of ordinary users: UID_MIN of /etc/login.defs, 1000 when the file or the key
// is missing or unreadable.
uint32_t GetFirstUserUid();

// True when the code of a failed process query means the process may not be looked at.
bool IsAccessDeniedError(uint32_t code);

}  // namespace platform
