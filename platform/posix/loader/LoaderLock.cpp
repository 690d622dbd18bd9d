#include "platform/posix/loader/LoaderLock.h"

#include <pthread.h>

#include <atomic>

namespace kivws2 {

namespace {

// Recursive so that a fork from inside a provider's start-up (which holds the lock) can take it
// once more in the fork handler.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
constinit std::atomic<bool> g_forkHandlers{false};

// Initial-exec: the loader is loaded with the program, so its thread data is static and reading
// it never allocates.
__attribute__((tls_model("initial-exec"))) constinit thread_local bool t_inside = false;

// A child forked while another thread held the lock would find it held forever; holding it
// across fork hands the child a lock in a known state.
void BeforeFork() {
    pthread_mutex_lock(&g_lock);
}
void AfterFork() {
    pthread_mutex_unlock(&g_lock);
}

void RegisterForkHandlers() {
    if (!g_forkHandlers.exchange(true, std::memory_order_acq_rel)) {
        pthread_atfork(&BeforeFork, &AfterFork, &AfterFork);
    }
}

}  // namespace

void LockLoader() {
    RegisterForkHandlers();
    pthread_mutex_lock(&g_lock);
}

bool TryLockLoader() {
    RegisterForkHandlers();
    return pthread_mutex_trylock(&g_lock) == 0;
}

void UnlockLoader() {
    pthread_mutex_unlock(&g_lock);
}

bool InsideLoader() {
    return t_inside;
}

InsideLoaderScope::InsideLoaderScope() : previous_(t_inside) {
    t_inside = true;
}

InsideLoaderScope::~InsideLoaderScope() {
    t_inside = previous_;
}

}  // namespace kivws2
