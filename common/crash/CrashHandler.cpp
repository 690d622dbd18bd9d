/*
 * Implements the crash handler as one heap object published through an atomic pointer: the free
 * functions create, hook, publish and delete it under a lifecycle lock, and the hooks read the
 * pointer when a fault fires. Process installation checks the settings, prepares the dump file
 * name and minidump support, then sets signal, terminate and new-handler hooks, recording each one
 * so that Unhook_ puts back exactly those. Each thread adds a table entry, guarded by tableLock_,
 * holding its own alternate signal stack. Any fatal hook goes through OnFatal_, which takes the
 * dump lock, writes a minidump and exits with code 1. Uninstalling removes the calling thread's
 * entry, then the hooks, then waits for fatal handlers under way before deleting the object.
 */
#include "common/crash/CrashHandler.h"

#include <cstdlib>
#include <exception>

#include "platform/Module.h"
#include "platform/Text.h"

// Null while nothing is published; OnFatal_ then returns without a dump.
std::atomic<CCrashHandler*> CCrashHandler::instance_{nullptr};

namespace {

// Serialises installing and uninstalling, so that no thread works on a handler object that is
// being destroyed.
std::mutex g_lifecycleLock;
// Fatal handlers under way. Uninstalling waits for them before the object goes; a handler that
// found the object never comes back (it ends the process).
std::atomic<int> g_fatalInFlight{0};
// What was in place before the hooks: used when a hook fires with no handler published.
std::atomic<std::terminate_handler> g_previousTerminate{nullptr};
std::atomic<std::new_handler> g_previousNewHandler{nullptr};

// Flags with none of the handler bits mean all of them: 0 becomes kCrashAllHandlers, while any
// value with one of those bits is kept as given.
uint32_t AllFlagsIfNone(uint32_t flags) {
    return (flags & kCrashAllHandlers) == 0 ? kCrashAllHandlers : flags;
}

// A null pointer and an empty string both count as missing.
bool IsMissing(const char16_t* text) {
    return text == nullptr || *text == u'\0';
}

}  // namespace

// Unhook_'s result is not checked here; the minidump support is released only if PrepareMinidump
// succeeded.
CCrashHandler::~CCrashHandler() {
    Unhook_();
    // Entries of threads that never uninstalled keep their signal stacks mapped: those may still
    // be registered with their threads.
    if (prepared_) {
        platform::ReleaseMinidump();
    }
}

int CCrashHandler::InstallForProcess_(const CrashHandlerSettings& settings) {
    // Checked before any member changes, so a refused install leaves the object untouched.
    if (IsMissing(settings.programName) || IsMissing(settings.versionText)) {
        return kCrashProcessInstallFailed;
    }
    flags_ = AllFlagsIfNone(settings.flags);
    dumpType_ = settings.dumpType;
    programName_ = settings.programName;
    versionText_ = settings.versionText;
    const std::u16string directory = platform::GetModuleDirectory();
    // The dump name prefix is built from the module directory, program name and version in UTF-8;
    // an empty directory or a refused prefix fails the install.
    if (directory.empty() ||
        !dumpFileName_.SetPrefix(platform::ToUtf8(directory), platform::ToUtf8(programName_),
                                 platform::ToUtf8(versionText_))) {
        return kCrashProcessInstallFailed;
    }
    dumpFileName_.RefreshUtcOffset();
    if (!platform::PrepareMinidump()) {
        return kCrashProcessInstallFailed;
    }
    prepared_ = true;

    std::lock_guard<std::mutex> lock(tableLock_);
    bool hooked = true;
    if ((flags_ & kCrashUnhandledException) != 0) {
        // The && chain stops at the first failing signal, leaving hooked false; the terminate and
        // new-handler hooks below are still set, and the remaining signals are skipped. On failure
        // the caller deletes the object, whose destructor puts back whatever got marked.
        hooked = HookSignal_(platform::CrashSignal::SegmentViolation) &&
                 HookSignal_(platform::CrashSignal::FloatingPoint) &&
                 HookSignal_(platform::CrashSignal::IllegalInstruction);
    }
    if ((flags_ & kCrashPureVirtual) != 0) {
        HookTerminate_();
    }
    if ((flags_ & kCrashNewHandler) != 0) {
        HookNewHandler_();
    }
    if (hooked && (flags_ & kCrashSigabrt) != 0) {
        hooked = HookSignal_(platform::CrashSignal::Abort);
    }
    if (hooked && (flags_ & kCrashSigint) != 0) {
        hooked = HookSignal_(platform::CrashSignal::Interrupt);
    }
    if (hooked && (flags_ & kCrashSigterm) != 0) {
        hooked = HookSignal_(platform::CrashSignal::Terminate);
    }
    return hooked ? kCrashProcessOk : kCrashProcessInstallFailed;
}

bool CCrashHandler::UninstallForProcess_() {
    std::lock_guard<std::mutex> lock(tableLock_);
    return Unhook_();
}

// The thread id keys the table; a second install from the same thread returns AlreadyInstalled and
// changes nothing.
int CCrashHandler::InstallForThread_(uint32_t flags) {
    flags = AllFlagsIfNone(flags);
    const uint32_t threadId = platform::GetCrashThreadId();
    std::lock_guard<std::mutex> lock(tableLock_);
    if (threads_.count(threadId) != 0) {
        return kCrashThreadAlreadyInstalled;
    }
    ThreadEntry entry{flags, {}};
    // The stack comes first; each failure below removes it again, so a failed install leaves no
    // stack registered.
    if (!platform::InstallCrashStack(entry.stack)) {
        return kCrashThreadHookFailed;
    }
    bool hooked = true;
    // HookSignal_ returns true at once for an already hooked signal, so this re-hooks nothing the
    // process install set.
    if ((flags & (kCrashTerminate | kCrashUnexpected)) != 0) {
        HookTerminate_();
    }
    if ((flags & kCrashSigfpe) != 0) {
        hooked = HookSignal_(platform::CrashSignal::FloatingPoint);
    }
    if (hooked && (flags & kCrashSigill) != 0) {
        hooked = HookSignal_(platform::CrashSignal::IllegalInstruction);
    }
    if (hooked && (flags & kCrashSigsegv) != 0) {
        hooked = HookSignal_(platform::CrashSignal::SegmentViolation);
    }
    if (!hooked) {
        platform::RemoveCrashStack(entry.stack);
        return kCrashThreadHookFailed;
    }
    // emplace may throw bad_alloc; it is caught so the stack is removed, while the process-wide
    // hooks set above stay.
    try {
        threads_.emplace(threadId, entry);
    } catch (const std::bad_alloc&) {
        platform::RemoveCrashStack(entry.stack);
        return kCrashThreadHookFailed;
    }
    // Threads start all the time in the agent: a good moment to follow daylight saving changes.
    dumpFileName_.RefreshUtcOffset();
    return kCrashThreadOk;
}

int CCrashHandler::UninstallForThread_() {
    const uint32_t threadId = platform::GetCrashThreadId();
    std::lock_guard<std::mutex> lock(tableLock_);
    auto found = threads_.find(threadId);
    if (found == threads_.end()) {
        return kCrashThreadNoEntry;
    }
    // The hooks themselves are the process's and stay until the process handler goes.
    platform::RemoveCrashStack(found->second.stack);
    threads_.erase(found);
    return kCrashThreadOk;
}

// Idempotent per signal: the first successful or failed attempt marks it, and later calls report
// success without calling the platform again.
bool CCrashHandler::HookSignal_(platform::CrashSignal signal) {
    size_t index = static_cast<size_t>(signal);
    if (signalHooked_[index]) {
        return true;
    }
    // Marked before the call: a half-done install is put back too.
    signalHooked_[index] = true;
    return platform::InstallCrashSignal(signal, &CCrashHandler::OnCrashSignal_);
}

void CCrashHandler::HookTerminate_() {
    if (!terminateHooked_) {
        // The previous handler is saved only on the first hook, so OnTerminate_ chains to it and
        // Unhook_ restores it, never saving this class's own handler.
        g_previousTerminate.store(std::set_terminate(&CCrashHandler::OnTerminate_));
        terminateHooked_ = true;
    }
}

void CCrashHandler::HookNewHandler_() {
    if (!newHandlerHooked_) {
        g_previousNewHandler.store(std::set_new_handler(&CCrashHandler::OnAllocationFailure_));
        newHandlerHooked_ = true;
    }
}

// A signal whose restore fails stays marked and makes the result false, so a later call retries
// it; the terminate and new handlers are always put back.
bool CCrashHandler::Unhook_() {
    bool restored = true;
    for (size_t i = 0; i < platform::kCrashSignalCount; ++i) {
        if (signalHooked_[i]) {
            if (platform::RestoreCrashSignal(static_cast<platform::CrashSignal>(i))) {
                signalHooked_[i] = false;
            } else {
                restored = false;
            }
        }
    }
    if (terminateHooked_) {
        std::set_terminate(g_previousTerminate.load());
        terminateHooked_ = false;
    }
    if (newHandlerHooked_) {
        std::set_new_handler(g_previousNewHandler.load());
        newHandlerHooked_ = false;
    }
    return restored;
}

// The counter rises before the pointer is read: an uninstaller that stores null and then sees zero
// knows that no handler holding the object can still be running.
void CCrashHandler::OnFatal_(const platform::CrashException* exception, bool releaseLockFirst) {
    g_fatalInFlight.fetch_add(1);
    CCrashHandler* handler = instance_.load();
    if (handler == nullptr) {
        g_fatalInFlight.fetch_sub(1);
        return;
    }
    if (!handler->dumpLock_.Acquire(platform::GetCrashThreadId())) {
        // A fault while this thread was writing the dump: the dump is lost, end at once.
        platform::CrashExitProcess(1);
    }
    // With no path no dump is written, but the process still exits.
    const char* path = handler->dumpFileName_.Format(platform::GetCrashUnixTime());
    if (path != nullptr) {
        platform::WriteMinidump(path, handler->dumpType_, exception);
    }
    // Only the allocation-failure hook passes true.
    if (releaseLockFirst) {
        handler->dumpLock_.Release();
    }
    platform::CrashExitProcess(1);
}

void CCrashHandler::OnCrashSignal_(platform::CrashSignal /*signal*/,
                                   const platform::CrashException& exception) {
    OnFatal_(&exception, false);
}

// OnFatal_ returns only when no handler is published; then the previous terminate handler runs,
// and abort keeps the function from returning.
void CCrashHandler::OnTerminate_() {
    OnFatal_(nullptr, false);
    std::terminate_handler previous = g_previousTerminate.load();
    if (previous != nullptr) {
        previous();
    }
    std::abort();
}

void CCrashHandler::OnAllocationFailure_() {
    OnFatal_(nullptr, true);
    // No handler published: behave as if none had been set.
    std::new_handler previous = g_previousNewHandler.load();
    if (previous != nullptr) {
        previous();
        return;
    }
    // A new handler that cannot free memory must throw bad_alloc, as operator new expects.
    throw std::bad_alloc();
}

int InstallCrashHandlerForProcess(const CrashHandlerSettings* settings) {
    // Checked before the lock, so a settings block of another size is refused without touching any
    // state.
    if (settings == nullptr || settings->size != kCrashHandlerSettingsSize) {
        return kCrashProcessBadSettings;
    }
    std::lock_guard<std::mutex> lock(g_lifecycleLock);
    // A second install keeps the published handler and reports it as already installed.
    if (CCrashHandler::instance_.load() != nullptr) {
        return kCrashProcessInstalled;
    }
    auto* handler = new (std::nothrow) CCrashHandler();
    if (handler == nullptr) {
        return kCrashProcessNoObject;
    }
    int result = kCrashProcessInstallFailed;
    try {
        result = handler->InstallForProcess_(*settings);
        // The installing thread gets its own entry with the process flags; if that fails, the
        // whole install fails.
        if (result == kCrashProcessOk && handler->InstallForThread_(handler->flags_) != 0) {
            result = kCrashProcessInstallFailed;
        }
    } catch (const std::exception&) {
        result = kCrashProcessInstallFailed;
    }
    if (result != kCrashProcessOk) {
        // Removes the thread entry if it was added (a missing entry is ignored); delete then runs
        // the destructor, which unhooks whatever was set.
        handler->UninstallForThread_();
        delete handler;
        return result;
    }
    // Published only once everything is set: until this store, OnFatal_ finds null and writes no
    // dump.
    handler->installed_ = true;
    CCrashHandler::instance_.store(handler);
    return kCrashProcessOk;
}

int UninstallCrashHandlerForProcess() {
    std::lock_guard<std::mutex> lock(g_lifecycleLock);
    CCrashHandler* handler = CCrashHandler::instance_.load();
    if (handler == nullptr) {
        return kCrashProcessNotInstalled;
    }
    // The calling thread needs its own entry; without it nothing is torn down and the handler
    // stays published.
    if (handler->UninstallForThread_() != kCrashThreadOk) {
        return kCrashProcessThreadPart;
    }
    // On failure the handler stays published, though the calling thread's entry is already gone.
    if (!handler->UninstallForProcess_()) {
        return kCrashProcessPartFailed;
    }
    { std::lock_guard<std::mutex> pass(handler->tableLock_); }
    CCrashHandler::instance_.store(nullptr);
    handler->installed_ = false;
    // Waits for fatal handlers that raised the counter before the null store; one that found the
    // object ends the process, so the wait lasts only for those that found null.
    while (g_fatalInFlight.load() != 0) {
        platform::CrashSleep(1);
    }
    delete handler;
    return kCrashProcessOk;
}

// Runs under the lifecycle lock, so the object cannot be deleted while its thread table is
// changed.
int InstallCrashHandlerForThread(uint32_t flags) {
    std::lock_guard<std::mutex> lock(g_lifecycleLock);
    CCrashHandler* handler = CCrashHandler::instance_.load();
    if (handler == nullptr) {
        return kCrashThreadNoProcessHandler;
    }
    return handler->InstallForThread_(flags);
}

int UninstallCrashHandlerForThread() {
    std::lock_guard<std::mutex> lock(g_lifecycleLock);
    CCrashHandler* handler = CCrashHandler::instance_.load();
    if (handler == nullptr) {
        return kCrashThreadNoProcessHandler;
    }
    return handler->UninstallForThread_();
}
