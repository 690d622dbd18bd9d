#pragma once
// The logon session of the calling process, for objects that exist once per session (a kernel
// object name without "Global\" on a terminal server).
#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t kNoLoginSession = 0xFFFFFFFF;

// The caller's logon session: the kernel audit session id; kNoLoginSession when the process
// belongs to none (started outside a login, e.g. by a service manager or in a container).
uint32_t GetLoginSessionId();

// `name` made local to the caller's logon session. Windows keeps such names apart per session
// by itself; elsewhere the account and the session are appended, so each login of each account
// has its own object.
std::u16string SessionLocalObjectName(const std::u16string& name);

}  // namespace platform
