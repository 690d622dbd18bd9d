#pragma once
// The process-wide crash handler: on a fatal error in any thread it writes a minidump next to the
// executable and ends the process with exit code 1, without a log line or a message.
//
// How the handler flags map onto Linux: signal dispositions, the terminate handler and the new
// handler belong to the whole process there, not to a thread. The per-thread table and its
// result codes are kept (each thread installs and removes its entry), but every hook is set
// once, by whichever scope asks for it first, and put back when the process handler is
// uninstalled. What each thread really owns is its alternate signal stack, on which the handlers
// run so that a stack overflow is caught too. The unhandled-exception filter (0x001) becomes the
// fault signals SIGSEGV, SIGBUS, SIGFPE and SIGILL; the unexpected handler (0x004) and the
// pure-virtual-call handler (0x008) become the terminate hook, since C++ now ends both an
// exception leaving a noexcept function and a pure virtual call (libstdc++ prints "pure virtual
// method called") in std::terminate; the invalid-parameter handler (0x040) and the allocator's
// new-mode have no counterpart and are accepted without effect (the runtime's error messages go
// to standard error anyway). SIGTERM and SIGINT count only when the process raised them itself:
// from outside they are the service's stop request.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "common/crash/CrashHandlerSettings.h"
#include "common/crash/DumpFileName.h"
#include "common/crash/DumpLock.h"
#include "platform/CrashSupport.h"

class CCrashHandler {
  public:
    CCrashHandler() = default;
    // Puts back whatever this object still has hooked.
    virtual ~CCrashHandler();
    CCrashHandler(const CCrashHandler&) = delete;
    CCrashHandler& operator=(const CCrashHandler&) = delete;

    // The published handler of the process, or null.
    static CCrashHandler* Instance() { return instance_.load(); }

  private:
    friend int InstallCrashHandlerForProcess(const CrashHandlerSettings* settings);
    friend int UninstallCrashHandlerForProcess();
    friend int InstallCrashHandlerForThread(uint32_t flags);
    friend int UninstallCrashHandlerForThread();

    struct ThreadEntry {
        uint32_t flags;
        platform::CrashStack stack;
    };

    int InstallForProcess_(const CrashHandlerSettings& settings);
    bool UninstallForProcess_();
    int InstallForThread_(uint32_t flags);
    int UninstallForThread_();
    bool HookSignal_(platform::CrashSignal signal);
    void HookTerminate_();
    void HookNewHandler_();
    bool Unhook_();

    // The fatal path, shared by every hook.
    static void OnFatal_(const platform::CrashException* exception, bool releaseLockFirst);
    static void OnCrashSignal_(platform::CrashSignal signal,
                               const platform::CrashException& exception);
    [[noreturn]] static void OnTerminate_();
    static void OnAllocationFailure_();

    static std::atomic<CCrashHandler*> instance_;

    bool installed_ = false;
    uint32_t flags_ = 0;
    uint32_t dumpType_ = 0;
    std::u16string programName_;
    std::u16string versionText_;

    // What is hooked, so that uninstalling puts back exactly that.
    bool prepared_ = false;
    bool signalHooked_[platform::kCrashSignalCount] = {};
    bool terminateHooked_ = false;
    bool newHandlerHooked_ = false;

    std::mutex tableLock_;
    std::map<uint32_t, ThreadEntry> threads_;

    CDumpLock dumpLock_;
    CDumpFileName dumpFileName_;
};

// Process level. Install: 0 ok, 1 settings missing or size not 20, 2 already installed, 3 no
// handler object, 4 name or version missing or a hook (the calling thread's part included)
// failed. Uninstall: 0 ok, 1 nothing installed, 2 the calling thread's part cannot be removed, 3
// the process part cannot be removed.
int InstallCrashHandlerForProcess(const CrashHandlerSettings* settings);
int UninstallCrashHandlerForProcess();

// Thread level, called by each worker thread at entry and exit. Install: 0 ok, 1 no process
// handler, 2 the thread already has its entry, 3 its signal stack or hooks could not be set.
// Uninstall: 0 ok, 1 no process handler, 2 the thread has no entry.
int InstallCrashHandlerForThread(uint32_t flags);
int UninstallCrashHandlerForThread();
