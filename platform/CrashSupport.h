#pragma once
// What the crash handler needs from the operating system: hooks for the fatal signals, a
// per-thread alternate stack, a minidump writer that runs inside a fatal handler, and an
// immediate exit. Everything marked "signal-safe" may be called from a fatal handler: it takes no
// lock and allocates nothing.
#include <cstddef>
#include <cstdint>

namespace platform {

// The C runtime's fatal signals. SegmentViolation also stands for bus errors where the OS has
// them: both are invalid memory accesses.
enum class CrashSignal : uint32_t {
    Interrupt,
    IllegalInstruction,
    FloatingPoint,
    SegmentViolation,
    Terminate,
    Abort,
};
inline constexpr size_t kCrashSignalCount = 6;

// The OS's description of a fault as a fatal handler received it; opaque outside the backend.
struct CrashException {
    uint32_t code;        // the exception code: the signal number on POSIX
    const void* record;   // the fault record (siginfo_t), or null
    const void* context;  // the faulting thread's registers (ucontext_t), or null
};

// Called on the faulting thread. It normally ends the process. When it returns, the default
// action is put in place: a fault the thread caused returns to the faulting instruction, which
// faults again with its own record and registers (for the kernel's report, core dumps and crash
// reporters); a signal that was sent is raised again.
using CrashSignalHandler = void (*)(CrashSignal signal, const CrashException& exception);

// Routes the signal to `handler` for the whole process; the first call remembers the
// disposition that was in place. Terminate and Interrupt reach the handler only when the process
// raised them itself: sent from outside they are the program's stop request and go on to that
// earlier disposition (its handler is called; default is restored and re-raised; ignore ignores).
bool InstallCrashSignal(CrashSignal signal, CrashSignalHandler handler);
// True when nothing in the process handles the signal yet (its default action is in place), so
// that code loaded into a foreign program can hook only what the program left alone.
bool IsCrashSignalUnhandled(CrashSignal signal);
// Routes to `handler` each OS signal behind `signal` that is still at its default action (for
// SegmentViolation, SIGSEGV and SIGBUS each on its own); the others keep the program's handler.
// True when at least one was hooked.
bool InstallCrashSignalWhereUnhandled(CrashSignal signal, CrashSignalHandler handler);
// Puts back the disposition remembered by InstallCrashSignal; does nothing when not installed.
bool RestoreCrashSignal(CrashSignal signal);

// The calling thread's alternate stack for the fatal handlers, so that they still run after a
// stack overflow. A thread that already has a large enough one keeps it (memory stays null).
struct CrashStack {
    void* memory = nullptr;
    size_t size = 0;
    void* previous = nullptr;
    size_t previousSize = 0;
    int previousFlags = 0;
};
bool InstallCrashStack(CrashStack& stack);
// Puts the calling thread's previous alternate stack back and frees ours.
void RemoveCrashStack(CrashStack& stack);

// Reserves the writer's workspace and records the facts about the system that a dump carries.
// Not signal-safe: called when the handler is installed.
bool PrepareMinidump();
void ReleaseMinidump();
// Writes a minidump of the current process to `path`, with `dumpType` recorded as its type
// flags. With no exception, the calling thread's current registers are captured and the dump
// records an abort. False when no complete dump was written. Replace overwrites a file of that
// name; New writes nothing when the name exists. Never through a symbolic link.
// Signal-safe; PrepareMinidump must have succeeded.
enum class DumpFileMode { Replace, New };
bool WriteMinidump(const char* path, uint32_t dumpType, const CrashException* exception,
                   DumpFileMode mode = DumpFileMode::Replace);

// Whether the fault reached the handler as a signal sent by another process (kill, sigqueue)
// rather than caused by the faulting thread or raised by the process itself. Signal-safe.
bool IsCrashSentByOtherProcess(const CrashException& exception);
// Whether the process runs with more rights than the account that started it (a set-user-id
// or set-group-id program, file capabilities): its memory is not the caller's to keep in a
// file. Not signal-safe.
bool RunsWithElevatedRights();

// Signal-safe helpers for the fatal path.
int64_t GetCrashUnixTime();  // seconds since the Unix epoch, UTC
uint32_t GetCrashThreadId();
void CrashSleep(uint32_t milliseconds);
// Ends the process at once with `exitCode`: no exit handlers, no flushing, other threads stop.
[[noreturn]] void CrashExitProcess(uint32_t exitCode);

}  // namespace platform
