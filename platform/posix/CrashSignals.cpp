// Fatal signal hooks for the crash handler. Signal dispositions are per process on POSIX, so each
// signal is hooked once for the whole process however many threads ask for it, and put back only
// when the process handler goes away.
#include <errno.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/CrashSupport.h"

namespace platform {

namespace {

// SegmentViolation owns a second slot for SIGBUS.
constexpr size_t kSlotCount = kCrashSignalCount + 1;
constexpr size_t kBusSlot = kCrashSignalCount;

struct SignalSlot {
    int number;
    CrashSignal signal;
    bool installed;
    struct sigaction previous;
};

SignalSlot g_slots[kSlotCount] = {
    {SIGINT, CrashSignal::Interrupt, false, {}},
    {SIGILL, CrashSignal::IllegalInstruction, false, {}},
    {SIGFPE, CrashSignal::FloatingPoint, false, {}},
    {SIGSEGV, CrashSignal::SegmentViolation, false, {}},
    {SIGTERM, CrashSignal::Terminate, false, {}},
    {SIGABRT, CrashSignal::Abort, false, {}},
    {SIGBUS, CrashSignal::SegmentViolation, false, {}},
};

std::atomic<CrashSignalHandler> g_handlers[kCrashSignalCount];

// 128 KiB leaves room for the dump writer's frames, also in sanitizer builds.
constexpr size_t kCrashStackSize = size_t{128} * 1024;

SignalSlot* SlotOf(int number) {
    for (SignalSlot& slot : g_slots) {
        if (slot.number == number) {
            return &slot;
        }
    }
    return nullptr;
}

bool IsStopSignal(int number) {
    return number == SIGTERM || number == SIGINT;
}

// kill, raise, tgkill and sigqueue from this process itself; the kernel's own signals and
// those of other processes do not count.
bool RaisedBySelf(const siginfo_t* info) {
    if (info == nullptr || info->si_pid != getpid()) {
        return false;
    }
    return info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE;
}

// Sent by a process (kill, tgkill, sigqueue, a timer) rather than caused by the thread's own
// instruction, which the kernel reports with a positive code.
bool WasSent(const siginfo_t* info) {
    return info == nullptr || info->si_code <= 0;
}

void SetDefault(int number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

void SetDefaultAndRaise(int number) {
    SetDefault(number);
    (void)raise(number);
}

// Hands a stop request to the disposition that was in place before the crash handler.
void PassToPrevious(const SignalSlot& slot, int number, siginfo_t* info, void* context) {
    const struct sigaction& previous = slot.previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(number, info, context);
        }
    } else if (previous.sa_handler == SIG_IGN) {
        // Ignored before, ignored now.
    } else if (previous.sa_handler == SIG_DFL) {
        SetDefaultAndRaise(number);
    } else {
        previous.sa_handler(number);
    }
}

void OnFatalSignal(int number, siginfo_t* info, void* context) {
    int savedErrno = errno;
    SignalSlot* slot = SlotOf(number);
    if (slot == nullptr) {
        errno = savedErrno;
        return;
    }
    if (IsStopSignal(number) && !RaisedBySelf(info)) {
        PassToPrevious(*slot, number, info, context);
        errno = savedErrno;
        return;
    }
    CrashSignalHandler handler = g_handlers[static_cast<size_t>(slot->signal)].load();
    if (handler != nullptr) {
        CrashException exception{static_cast<uint32_t>(number), info, context};
        handler(slot->signal, exception);
    }
    // Nobody ended the process: it ends the ordinary way. A fault the thread caused returns to
    // its instruction, which faults again under the default action, so the kernel's report, a
    // core dump or a crash reporter see the program's own fault (address and registers), not a
    // signal raised here. A sent signal is sent again; it is delivered when the handler returns.
    if (WasSent(info)) {
        SetDefaultAndRaise(number);
    } else {
        SetDefault(number);
    }
    errno = savedErrno;
}

bool InstallSlot(SignalSlot& slot) {
    if (slot.installed) {
        return true;
    }
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (!IsStopSignal(slot.number)) {
        // A fault inside the dump writer must reach the handler again (which then exits at
        // once) instead of being forced to the default action while blocked.
        action.sa_flags |= SA_NODEFER;
    }
    if (sigaction(slot.number, &action, &slot.previous) != 0) {
        return false;
    }
    slot.installed = true;
    return true;
}

bool RestoreSlot(SignalSlot& slot) {
    if (!slot.installed) {
        return true;
    }
    if (sigaction(slot.number, &slot.previous, nullptr) != 0) {
        return false;
    }
    slot.installed = false;
    return true;
}

}  // namespace

bool InstallCrashSignal(CrashSignal signal, CrashSignalHandler handler) {
    size_t index = static_cast<size_t>(signal);
    if (index >= kCrashSignalCount || handler == nullptr) {
        return false;
    }
    g_handlers[index].store(handler);
    if (!InstallSlot(g_slots[index])) {
        return false;
    }
    return signal != CrashSignal::SegmentViolation || InstallSlot(g_slots[kBusSlot]);
}

bool IsCrashSignalUnhandled(CrashSignal signal) {
    size_t index = static_cast<size_t>(signal);
    if (index >= kCrashSignalCount) {
        return false;
    }
    struct sigaction current {};
    return sigaction(g_slots[index].number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

bool InstallCrashSignalWhereUnhandled(CrashSignal signal, CrashSignalHandler handler) {
    size_t index = static_cast<size_t>(signal);
    if (index >= kCrashSignalCount || handler == nullptr) {
        return false;
    }
    SignalSlot* slots[2] = {&g_slots[index],
                            signal == CrashSignal::SegmentViolation ? &g_slots[kBusSlot] : nullptr};
    bool unhandled[2] = {false, false};
    for (size_t i = 0; i < 2; ++i) {
        struct sigaction current {};
        unhandled[i] = slots[i] != nullptr && !slots[i]->installed &&
                       sigaction(slots[i]->number, nullptr, &current) == 0 &&
                       (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    }
    if (!unhandled[0] && !unhandled[1]) {
        return false;
    }
    g_handlers[index].store(handler);
    bool hooked = false;
    for (size_t i = 0; i < 2; ++i) {
        hooked = (unhandled[i] && InstallSlot(*slots[i])) || hooked;
    }
    return hooked;
}

bool IsCrashSentByOtherProcess(const CrashException& exception) {
    const auto* info = static_cast<const siginfo_t*>(exception.record);
    return info != nullptr && WasSent(info) && info->si_pid != getpid();
}

bool RunsWithElevatedRights() {
    return getauxval(AT_SECURE) != 0;
}

bool RestoreCrashSignal(CrashSignal signal) {
    size_t index = static_cast<size_t>(signal);
    if (index >= kCrashSignalCount) {
        return false;
    }
    bool restored = RestoreSlot(g_slots[index]);
    if (signal == CrashSignal::SegmentViolation) {
        restored = RestoreSlot(g_slots[kBusSlot]) && restored;
    }
    if (restored) {
        g_handlers[index].store(nullptr);
    }
    return restored;
}

bool InstallCrashStack(CrashStack& stack) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) {
        return false;
    }
    stack.previous = current.ss_sp;
    stack.previousSize = current.ss_size;
    stack.previousFlags = current.ss_flags;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kCrashStackSize) {
        stack.memory = nullptr;
        stack.size = 0;
        return true;
    }
    // One inaccessible page below the stack turns an overflow of the handler into a fault
    // instead of silent damage to the neighbouring mapping.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, kCrashStackSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    mprotect(memory, page, PROT_NONE);
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(memory) + page;
    ours.ss_size = kCrashStackSize;
    ours.ss_flags = 0;
    if (sigaltstack(&ours, nullptr) != 0) {
        munmap(memory, kCrashStackSize + page);
        return false;
    }
    stack.memory = memory;
    stack.size = kCrashStackSize + page;
    return true;
}

void RemoveCrashStack(CrashStack& stack) {
    if (stack.memory == nullptr) {
        return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(stack.memory) + page) {
        stack_t previous{};
        previous.ss_sp = stack.previous;
        previous.ss_size = stack.previousSize;
        previous.ss_flags = stack.previousFlags & SS_DISABLE;
        if (sigaltstack(&previous, nullptr) != 0) {
            // Still registered: freeing it would leave the thread a dangling signal stack.
            return;
        }
    }
    munmap(stack.memory, stack.size);
    stack.memory = nullptr;
    stack.size = 0;
}

int64_t GetCrashUnixTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

uint32_t GetCrashThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void CrashSleep(uint32_t milliseconds) {
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

void CrashExitProcess(uint32_t exitCode) {
    _exit(static_cast<int>(exitCode));
}

}  // namespace platform
