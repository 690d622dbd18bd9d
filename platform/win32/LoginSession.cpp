#include "platform/win32/WindowsApi.h"

#include "platform/LoginSession.h"

namespace platform {

uint32_t GetLoginSessionId() {
    DWORD session = 0;
    return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) ? session : kNoLoginSession;
}

std::u16string SessionLocalObjectName(const std::u16string& name) {
    // A name without "Global\" is already the session's own.
    return name;
}

}  // namespace platform
