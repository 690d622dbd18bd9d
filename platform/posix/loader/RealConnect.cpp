#include "platform/posix/loader/RealConnect.h"

#include <dlfcn.h>

#include <atomic>

#include "platform/posix/loader/LoaderLog.h"

namespace kivws2 {

namespace {

constinit std::atomic<ConnectFunction> g_realConnect{nullptr};

// Whether `symbol` lies in the loader's own file: a lookup that found the loader again (it was
// loaded twice, or preloaded after another library that forwards to it) must not be used.
bool IsOwnSymbol(void* symbol) {
    Dl_info own{};
    Dl_info found{};
    return dladdr(reinterpret_cast<void*>(&IsOwnSymbol), &own) != 0 &&
           dladdr(symbol, &found) != 0 && own.dli_fbase == found.dli_fbase;
}

void* Resolve() {
    void* next = dlsym(RTLD_NEXT, "connect");
    if (next != nullptr && !IsOwnSymbol(next)) {
        return next;
    }
    // Straight from the C library, past everything that interposes connect.
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr) {
        return nullptr;
    }
    next = dlsym(libc, "connect");
    dlclose(libc);
    return next != nullptr && !IsOwnSymbol(next) ? next : nullptr;
}

}  // namespace

ConnectFunction RealConnect() {
    ConnectFunction real = g_realConnect.load(std::memory_order_acquire);
    if (real != nullptr) {
        return real;
    }
    // Threads racing here all find the same function.
    real = reinterpret_cast<ConnectFunction>(Resolve());
    if (real == nullptr) {
        LoaderLog("[%s] no connect of the C library found.", "RealConnect");
        return nullptr;
    }
    g_realConnect.store(real, std::memory_order_release);
    return real;
}

}  // namespace kivws2
