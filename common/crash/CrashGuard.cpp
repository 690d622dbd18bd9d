/*
 * Ties crash handler installation to object lifetime: each guard installs in its constructor,
 * keeps the result code, and uninstalls in its destructor only if its own install succeeded.
 */
#include "common/crash/CrashGuard.h"

#include "common/crash/CrashHandler.h"

CProcessCrashGuard::CProcessCrashGuard(const CrashHandlerSettings* settings)
    : result_(InstallCrashHandlerForProcess(settings)) {}

CProcessCrashGuard::~CProcessCrashGuard() {
    // Only the guard that installed the handler takes it away again.
    if (result_ == kCrashProcessOk) {
        UninstallCrashHandlerForProcess();
    }
}

CThreadCrashGuard::CThreadCrashGuard(uint32_t flags)
    : result_(InstallCrashHandlerForThread(flags)) {}

CThreadCrashGuard::~CThreadCrashGuard() {
    // A guard whose install failed, or found an existing entry, leaves that entry in place.
    if (result_ == kCrashThreadOk) {
        UninstallCrashHandlerForThread();
    }
}
