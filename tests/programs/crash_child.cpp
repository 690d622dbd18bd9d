// Installs the crash handler the way the agent does (its own stop-signal handling first, then a
// process guard, a thread guard in each worker thread) and then fails in the way named on the
// command line. Exits 0 when it did not crash. "wait-*" modes print "ready" and wait for an
// outside SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

}  // namespace

struct PureBase;
__attribute__((noinline)) void CallPureVirtual(PureBase* object);

// A constructor that reaches a pure virtual function through the vtable under construction.
// Outside the anonymous namespace: with every derived class in sight the compiler would call
// the only implementation directly.
struct PureBase {
    PureBase() { CallPureVirtual(this); }
    virtual ~PureBase() = default;
    virtual void Run() = 0;
};

struct PureDerived : PureBase {
    void Run() override {}
};

__attribute__((noinline)) void CallPureVirtual(PureBase* object) {
    Opaque(object)->Run();
}

namespace {

std::atomic<bool> g_stopRequested{false};

void OnStop(int) {
    g_stopRequested.store(true);
}

// Real faults even in sanitizer builds, whose checks would otherwise report them first.
#define KIV_REAL_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

KIV_REAL_FAULT void CrashBySegv() {
    volatile int* address = Opaque<int*>(nullptr);
    *address = 1;
}

KIV_REAL_FAULT int CrashByFpe() {
    volatile int divisor = Opaque(0);
    return Opaque(1000) / divisor;  // 1 / x would be folded into a comparison
}

__attribute__((noinline)) void CrashByAbort() {
    std::abort();
}

__attribute__((noinline)) void CrashByPureVirtual() {
    PureDerived object;
}

__attribute__((noinline)) void CrashByUncaughtException() {
    throw std::runtime_error("uncaught");
}

__attribute__((noinline)) void CrashByAllocation() {
    // More than any address space holds: operator new fails and calls the new handler.
    size_t size = Opaque<size_t>(size_t{1} << 62);
    void* memory = ::operator new(size);
    std::printf("allocated %p\n", memory);
}

__attribute__((noinline)) void CrashBySelfRaisedSignal(int number) {
    raise(number);
    asm volatile("");  // keeps this frame: no tail call into raise
}

__attribute__((noinline)) int CrashByStackOverflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    int deeper = Opaque(depth) >= 0 ? CrashByStackOverflow(depth + 1) : 0;
    return frame[0] + deeper;
}

__attribute__((noinline)) void WorkerThreadCrash() {
    CThreadCrashGuard guard;
    if (guard.Result() != 0) {
        std::fprintf(stderr, "thread guard failed: %d\n", guard.Result());
        std::_Exit(3);
    }
    CrashBySegv();
}

std::atomic<int> g_ready{0};

__attribute__((noinline)) void ConcurrentCrash() {
    CThreadCrashGuard guard;
    g_ready.fetch_add(1);
    while (g_ready.load() < 2) {
    }
    CrashBySegv();
}

int WaitForStop() {
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stopRequested.load()) {
        usleep(10 * 1000);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: crash_child KIND\n");
        return 2;
    }
    std::string_view kind = argv[1];

    // The agent's stop handling comes before the crash handler.
    if (kind != "wait-term-default") {
        struct sigaction stop {};
        stop.sa_handler = OnStop;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGTERM, &stop, nullptr);
        sigaction(SIGINT, &stop, nullptr);
    }

    CrashHandlerSettings settings{kCrashHandlerSettingsSize, u"crash_child", u"" KIV_BUILD_NUMBER,
                                  0, 0};
    CProcessCrashGuard crashGuard(&settings);
    if (crashGuard.Result() != 0) {
        std::fprintf(stderr, "crash handler install failed: %d\n", crashGuard.Result());
        return 3;
    }

    if (kind == "segv") {
        CrashBySegv();
    } else if (kind == "fpe") {
        return CrashByFpe();
    } else if (kind == "abort") {
        CrashByAbort();
    } else if (kind == "pure-virtual") {
        CrashByPureVirtual();
    } else if (kind == "terminate") {
        CrashByUncaughtException();
    } else if (kind == "alloc") {
        CrashByAllocation();
    } else if (kind == "sigterm") {
        CrashBySelfRaisedSignal(SIGTERM);
    } else if (kind == "sigint") {
        CrashBySelfRaisedSignal(SIGINT);
    } else if (kind == "stack-overflow") {
        return CrashByStackOverflow(0);
    } else if (kind == "thread") {
        std::thread worker(WorkerThreadCrash);
        worker.join();
    } else if (kind == "two-threads") {
        std::thread first(ConcurrentCrash);
        std::thread second(ConcurrentCrash);
        first.join();
        second.join();
    } else if (kind == "wait-term-handler" || kind == "wait-term-default") {
        return WaitForStop();
    } else {
        std::fprintf(stderr, "unknown kind: %s\n", argv[1]);
        return 2;
    }
    std::fprintf(stderr, "survived: %s\n", argv[1]);
    return 0;
}
