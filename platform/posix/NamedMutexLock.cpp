#include "platform/NamedMutexLock.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

namespace platform {
namespace {

// The object: a header naming what it holds, then a robust, process-shared pthread mutex. The
// header carries the pointer width and the mutex size, because the mutex's layout differs
// between 32-bit and 64-bit programs: a program of the other width fails to open it instead of
// corrupting it.
struct MutexObject {
    uint32_t magic;
    uint32_t layout;
    pthread_mutex_t mutex;
};
constexpr uint32_t kMagic = 0x584D564B;  // "KVMX"
constexpr uint32_t kLayout =
    (static_cast<uint32_t>(sizeof(void*)) << 16) | static_cast<uint32_t>(sizeof(pthread_mutex_t));

bool PrepareMutex(void* view, uint32_t size) {
    if (size < sizeof(MutexObject)) {
        errno = EINVAL;
        return false;
    }
    auto* object = static_cast<MutexObject*>(view);
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error != 0) {
        errno = error;
        return false;
    }
    error = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (error == 0) {
        error = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    }
    if (error == 0) {
        // Like a Windows mutex: an owner that waits again acquires it once more (and releases it
        // as often), and a release by a thread that does not own it fails.
        error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    }
    if (error == 0) {
        error = pthread_mutex_init(&object->mutex, &attributes);
    }
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return false;
    }
    object->magic = kMagic;
    object->layout = kLayout;
    return true;
}

timespec DeadlineAfter(uint32_t milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace

NamedWaitableMutex::~NamedWaitableMutex() {
    close();
}

bool NamedWaitableMutex::create(const std::u16string& name) {
    close();
    bool created = false;
    if (!object_.createOrOpen(name, sizeof(MutexObject), PrepareMutex, created)) {
        return false;
    }
    uint32_t header[2] = {};
    if (!object_.read(header, sizeof header) || header[0] != kMagic || header[1] != kLayout) {
        object_.close();
        errno = EINVAL;
        return false;
    }
    mutex_ = &static_cast<MutexObject*>(object_.view())->mutex;
    return true;
}

void NamedWaitableMutex::close() {
    if (mutex_ != nullptr) {
        // A thread's robust-mutex list links the mutexes it owns: one it still owns must not be
        // unmapped under it. Fails harmlessly when the thread does not own it.
        int saved = errno;
        if (object_.viewIntact()) {
            while (pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_)) == 0) {
            }
        }
        errno = saved;
        mutex_ = nullptr;
    }
    object_.close();
}

uint32_t NamedWaitableMutex::wait(uint32_t milliseconds) {
    if (mutex_ == nullptr) {
        errno = EBADF;
        return WAIT_FAILED;
    }
    // Any user may shrink the object; touching the mutex then would kill the process.
    if (!object_.viewIntact()) {
        errno = EFAULT;
        return WAIT_FAILED;
    }
    auto* mutex = static_cast<pthread_mutex_t*>(mutex_);
    int error = 0;
    if (milliseconds == INFINITE) {
        error = pthread_mutex_lock(mutex);
    } else {
        const timespec deadline = DeadlineAfter(milliseconds);
        error = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (error) {
        case 0:
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // The owner ended while holding it. Marked consistent, it works as before for every
            // later waiter; left inconsistent, it would refuse everyone once released.
            error = pthread_mutex_consistent(mutex);
            if (error == 0) {
                return WAIT_ABANDONED;
            }
            pthread_mutex_unlock(mutex);
            errno = error;
            return WAIT_FAILED;
        case ETIMEDOUT:
            errno = ETIMEDOUT;
            return WAIT_TIMEOUT;
        default:
            errno = error;
            return WAIT_FAILED;
    }
}

bool NamedWaitableMutex::release() {
    if (mutex_ == nullptr) {
        errno = EBADF;
        return false;
    }
    if (!object_.viewIntact()) {
        errno = EFAULT;
        return false;
    }
    int error = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_));
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

}  // namespace platform
