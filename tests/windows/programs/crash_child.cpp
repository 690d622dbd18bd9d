// Installs the crash handler as the Windows programs do (a process guard, a thread guard in a
// worker thread) and then fails in the way named on the command line:
//   crash_child access|divide|abort|terminate|overflow|thread
// Exits 0 when it did not crash, 2 on bad arguments, 3 when a guard could not be installed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/crash/CrashGuard.h"

namespace {

// Keeps the compiler from proving anything about a pointer or number.
template <typename T>
T Opaque(T value) {
    asm volatile("" : "+r"(value));
    return value;
}

__attribute__((noinline)) void CrashByAccess() {
    volatile int* address = Opaque<int*>(nullptr);
    *address = 1;
}

__attribute__((noinline)) int CrashByDivide() {
    volatile int divisor = Opaque(0);
    return Opaque(1000) / divisor;
}

__attribute__((noinline)) void CrashByAbort() {
    std::abort();
}

__attribute__((noinline)) void CrashByUncaughtException() {
    throw std::runtime_error("uncaught");
}

__attribute__((noinline)) int CrashByStackOverflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    const int deeper = Opaque(depth) >= 0 ? CrashByStackOverflow(depth + 1) : 0;
    return frame[0] + deeper;
}

void WorkerThreadCrash() {
    CThreadCrashGuard guard;
    if (guard.Result() != 0) {
        std::fprintf(stderr, "thread guard failed: %d\n", guard.Result());
        std::_Exit(3);
    }
    CrashByAccess();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: crash_child KIND\n");
        return 2;
    }
    const std::string_view kind = argv[1];
    CrashHandlerSettings settings{kCrashHandlerSettingsSize, u"crash_child.exe", u"1234", 0, 0};
    CProcessCrashGuard guard(&settings);
    if (guard.Result() != 0) {
        std::fprintf(stderr, "process guard failed: %d\n", guard.Result());
        return 3;
    }
    if (kind == "access") {
        CrashByAccess();
    } else if (kind == "divide") {
        std::printf("%d\n", CrashByDivide());
    } else if (kind == "abort") {
        CrashByAbort();
    } else if (kind == "terminate") {
        CrashByUncaughtException();
    } else if (kind == "overflow") {
        std::printf("%d\n", CrashByStackOverflow(0));
    } else if (kind == "thread") {
        std::thread worker(WorkerThreadCrash);
        worker.join();
    } else if (kind != "none") {
        return 2;
    }
    return 0;
}
