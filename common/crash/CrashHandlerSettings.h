#pragma once
// Settings, handler flags and result codes of the crash handler.
#include <cstdint>

// Installation settings passed by the program. `size` must be kCrashHandlerSettingsSize: the
// size of this record in the 32-bit programs (five 4-byte fields), which the callers set
// whatever the C++ layout on a 64-bit build is.
struct CrashHandlerSettings {
    uint32_t size;
    const char16_t* programName;  // e.g. u"KivAgent.exe"
    const char16_t* versionText;  // the build number text
    uint32_t flags;               // kCrash* flags; 0 in the low 13 bits means all of them
    uint32_t dumpType;            // recorded in the dump as its type flags; 0 = normal minidump
};
inline constexpr uint32_t kCrashHandlerSettingsSize = 20;

// Handler flags. Some bits mean one thing for the process and another for a thread.
// On Linux the fault signals are hooked once per process, whichever scope asks first.
enum CrashHandlerFlags : uint32_t {
    kCrashUnhandledException = 0x001,  // process: SIGSEGV, SIGBUS, SIGFPE and SIGILL
    kCrashSigterm = 0x002,             // process: a SIGTERM the process raised itself
    kCrashTerminate = 0x002,           // thread: std::terminate
    kCrashUnexpected = 0x004,          // thread: exception leaving noexcept (std::terminate)
    kCrashPureVirtual = 0x008,         // process: pure virtual call (ends in std::terminate)
    kCrashNewHandler = 0x010,          // process: allocation failure of operator new
    kCrashInvalidParameter = 0x040,    // process: no counterpart on Linux, accepted and unused
    kCrashSigabrt = 0x080,             // process: SIGABRT
    kCrashSigfpe = 0x100,              // thread: SIGFPE
    kCrashSigint = 0x200,              // process: a SIGINT the process raised itself
    kCrashSigill = 0x200,              // thread: SIGILL
    kCrashSigsegv = 0x800,             // thread: SIGSEGV and SIGBUS
    kCrashAllHandlers = 0x1FFF,
};

// Results of installing and uninstalling for the process.
enum CrashProcessResult : int {
    kCrashProcessOk = 0,
    kCrashProcessBadSettings = 1,    // install: settings missing or size not 20
    kCrashProcessNotInstalled = 1,   // uninstall: nothing installed
    kCrashProcessInstalled = 2,      // install: a handler is already installed
    kCrashProcessThreadPart = 2,     // uninstall: the calling thread's part cannot be removed
    kCrashProcessNoObject = 3,       // install: the handler object cannot be created
    kCrashProcessPartFailed = 3,     // uninstall: the process part cannot be removed
    kCrashProcessInstallFailed = 4,  // install: name or version missing, or a hook failed
};

// Results of installing and uninstalling for the calling thread.
enum CrashThreadResult : int {
    kCrashThreadOk = 0,
    kCrashThreadNoProcessHandler = 1,
    kCrashThreadAlreadyInstalled = 2,  // install
    kCrashThreadNoEntry = 2,           // uninstall
    kCrashThreadHookFailed = 3,        // install: the thread's signal stack or hooks failed
};
