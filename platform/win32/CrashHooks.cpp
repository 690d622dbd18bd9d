// Fatal-error hooks for the crash handler. Faults (access violations, illegal instructions,
// arithmetic faults, stack overflows) reach the process's unhandled-exception filter; abort,
// terminate and interrupt are the C runtime's signals. Each hook is set once for the process
// and put back when the last user restores it.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <csignal>

#include <atomic>
#include <mutex>

#include "platform/CrashSupport.h"

namespace platform {

namespace {

using CrtHandler = void (*)(int);

std::atomic<CrashSignalHandler> g_handlers[kCrashSignalCount];

// The faults all come through one filter; each signal is hooked on its own.
std::mutex g_filterLock;
bool g_faultHooked[kCrashSignalCount] = {};
bool g_filterInstalled = false;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

struct CrtSlot {
    int number;
    CrashSignal signal;
    bool installed;
    CrtHandler previous;
};
CrtSlot g_crtSlots[] = {
    {SIGINT, CrashSignal::Interrupt, false, nullptr},
    {SIGTERM, CrashSignal::Terminate, false, nullptr},
    {SIGABRT, CrashSignal::Abort, false, nullptr},
};

// Set on the thread the console runs its control handlers on, just before the C runtime's own
// handler turns Ctrl+C into SIGINT there: that SIGINT comes from outside.
thread_local bool t_consoleInterrupt = false;

// Every length of stack a thread keeps for its exception filter after a stack overflow.
constexpr ULONG kStackGuarantee = 64 * 1024;

bool IsFault(CrashSignal signal) {
    return signal == CrashSignal::SegmentViolation || signal == CrashSignal::IllegalInstruction ||
           signal == CrashSignal::FloatingPoint;
}

CrashSignal SignalOfException(DWORD code) {
    switch (code) {
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return CrashSignal::IllegalInstruction;
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
            return CrashSignal::FloatingPoint;
        default:
            // Access violations, stack overflows, in-page errors and every other exception that
            // nothing handled: the program cannot go on.
            return CrashSignal::SegmentViolation;
    }
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers != nullptr && pointers->ExceptionRecord != nullptr
                           ? pointers->ExceptionRecord->ExceptionCode
                           : 0;
    const CrashSignal signal = SignalOfException(code);
    CrashSignalHandler handler = g_handlers[static_cast<size_t>(signal)].load();
    if (handler != nullptr) {
        CrashException exception{code, pointers != nullptr ? pointers->ExceptionRecord : nullptr,
                                 pointers != nullptr ? pointers->ContextRecord : nullptr};
        handler(signal, exception);
    }
    // Nobody ended the process: the filter that was there before decides, else the system.
    LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previousFilter;
    return previous != nullptr ? previous(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI MarkConsoleInterrupt(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        t_consoleInterrupt = true;
    }
    return FALSE;  // on to the C runtime's handler, which raises SIGINT on this thread
}

CrtSlot* SlotOf(int number) {
    for (CrtSlot& slot : g_crtSlots) {
        if (slot.number == number) {
            return &slot;
        }
    }
    return nullptr;
}

CrtSlot* SlotOf(CrashSignal signal) {
    for (CrtSlot& slot : g_crtSlots) {
        if (slot.signal == signal) {
            return &slot;
        }
    }
    return nullptr;
}

void OnCrtSignal(int number) {
    CrtSlot* slot = SlotOf(number);
    if (slot == nullptr) {
        return;
    }
    if (number == SIGINT && t_consoleInterrupt) {
        // Ctrl+C is the program's stop request: the disposition from before handles it. The
        // runtime reset ours to the default before calling it.
        t_consoleInterrupt = false;
        std::signal(number, &OnCrtSignal);
        if (slot->previous == SIG_DFL) {
            ::ExitProcess(STATUS_CONTROL_C_EXIT);
        } else if (slot->previous != SIG_IGN && slot->previous != nullptr) {
            slot->previous(number);
        }
        return;
    }
    CrashSignalHandler handler = g_handlers[static_cast<size_t>(slot->signal)].load();
    if (handler != nullptr) {
        CrashException exception{static_cast<uint32_t>(number), nullptr, nullptr};
        handler(slot->signal, exception);
    }
    // Nobody ended the process: the default action ends it.
    std::signal(number, SIG_DFL);
    std::raise(number);
}

bool InstallFault(CrashSignal signal) {
    std::lock_guard<std::mutex> lock(g_filterLock);
    g_faultHooked[static_cast<size_t>(signal)] = true;
    if (!g_filterInstalled) {
        g_previousFilter = ::SetUnhandledExceptionFilter(&OnUnhandledException);
        g_filterInstalled = true;
    }
    return true;
}

bool RestoreFault(CrashSignal signal) {
    std::lock_guard<std::mutex> lock(g_filterLock);
    g_faultHooked[static_cast<size_t>(signal)] = false;
    g_handlers[static_cast<size_t>(signal)].store(nullptr);
    for (CrashSignal fault : {CrashSignal::SegmentViolation, CrashSignal::IllegalInstruction,
                              CrashSignal::FloatingPoint}) {
        if (g_faultHooked[static_cast<size_t>(fault)]) {
            return true;
        }
    }
    if (g_filterInstalled) {
        ::SetUnhandledExceptionFilter(g_previousFilter);
        g_previousFilter = nullptr;
        g_filterInstalled = false;
    }
    return true;
}

bool InstallCrt(CrtSlot& slot) {
    if (slot.installed) {
        return true;
    }
    const CrtHandler previous = std::signal(slot.number, &OnCrtSignal);
    if (previous == SIG_ERR) {
        return false;
    }
    slot.previous = previous;
    slot.installed = true;
    if (slot.number == SIGINT) {
        // Registered after the runtime's own console handler, so it runs first.
        ::SetConsoleCtrlHandler(&MarkConsoleInterrupt, TRUE);
    }
    return true;
}

bool RestoreCrt(CrtSlot& slot) {
    if (!slot.installed) {
        return true;
    }
    if (std::signal(slot.number, slot.previous) == SIG_ERR) {
        return false;
    }
    if (slot.number == SIGINT) {
        ::SetConsoleCtrlHandler(&MarkConsoleInterrupt, FALSE);
    }
    slot.installed = false;
    return true;
}

bool CrtUnhandled(int number) {
    const CrtHandler current = std::signal(number, SIG_DFL);
    if (current == SIG_ERR) {
        return false;
    }
    std::signal(number, current);
    return current == SIG_DFL;
}

bool FilterUnhandled() {
    std::lock_guard<std::mutex> lock(g_filterLock);
    if (g_filterInstalled) {
        return false;
    }
    LPTOP_LEVEL_EXCEPTION_FILTER current = ::SetUnhandledExceptionFilter(nullptr);
    ::SetUnhandledExceptionFilter(current);
    return current == nullptr;
}

}  // namespace

bool InstallCrashSignal(CrashSignal signal, CrashSignalHandler handler) {
    const auto index = static_cast<size_t>(signal);
    if (index >= kCrashSignalCount || handler == nullptr) {
        return false;
    }
    g_handlers[index].store(handler);
    if (IsFault(signal)) {
        return InstallFault(signal);
    }
    CrtSlot* slot = SlotOf(signal);
    return slot != nullptr && InstallCrt(*slot);
}

bool IsCrashSignalUnhandled(CrashSignal signal) {
    if (static_cast<size_t>(signal) >= kCrashSignalCount) {
        return false;
    }
    if (IsFault(signal)) {
        return FilterUnhandled();
    }
    CrtSlot* slot = SlotOf(signal);
    return slot != nullptr && !slot->installed && CrtUnhandled(slot->number);
}

bool InstallCrashSignalWhereUnhandled(CrashSignal signal, CrashSignalHandler handler) {
    if (handler == nullptr || !IsCrashSignalUnhandled(signal)) {
        return false;
    }
    return InstallCrashSignal(signal, handler);
}

bool RestoreCrashSignal(CrashSignal signal) {
    const auto index = static_cast<size_t>(signal);
    if (index >= kCrashSignalCount) {
        return false;
    }
    if (IsFault(signal)) {
        return RestoreFault(signal);
    }
    CrtSlot* slot = SlotOf(signal);
    if (slot == nullptr || !RestoreCrt(*slot)) {
        return false;
    }
    g_handlers[index].store(nullptr);
    return true;
}

// Windows runs the exception filter on the faulting thread's own stack; after a stack overflow
// only the stack the thread was guaranteed is left, enough for the filter, which hands the dump
// to a thread of its own. A guarantee cannot be taken back, so removing does nothing.
bool InstallCrashStack(CrashStack& stack) {
    ULONG size = kStackGuarantee;
    stack.memory = nullptr;
    stack.size = 0;
    if (::SetThreadStackGuarantee(&size)) {
        stack.previousSize = size;
    }
    return true;
}

void RemoveCrashStack(CrashStack&) {}

// Exceptions are the thread's own: another process cannot send one.
bool IsCrashSentByOtherProcess(const CrashException&) {
    return false;
}

// Windows has no programs that start with more rights than the account that runs them.
bool RunsWithElevatedRights() {
    return false;
}

int64_t GetCrashUnixTime() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - 116444736000000000LL) / 10000000;
}

uint32_t GetCrashThreadId() {
    return ::GetCurrentThreadId();
}

void CrashSleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

void CrashExitProcess(uint32_t exitCode) {
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    ::ExitProcess(exitCode);
}

}  // namespace platform
