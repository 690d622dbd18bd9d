#include "platform/NamedEvent.h"

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

// The event is a futex word in its own object, followed by a spare word. Every access to the
// words is made by the kernel, never through the mapped address: any user may shrink the
// object, and a fault inside a futex call is an EFAULT error, where a load or store of our own
// would kill the process (the writer side runs inside every application).
constexpr uint32_t kEventObjectSize = 2 * sizeof(uint32_t);

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout, uint32_t* word2,
           uint32_t value3) {
    return syscall(SYS_futex, word, op, value, timeout, word2, value3);
}

// Stores `value` into *state inside the kernel (FUTEX_WAKE_OP). The spare word is the first
// operand, so the unconditional part wakes nobody; with `wakeIfWasZero` one waiter of the state
// word is woken when the old value was 0, otherwise the comparison never holds.
bool StoreWord(uint32_t* spare, uint32_t* state, int value, bool wakeIfWasZero) {
    const auto op =
        static_cast<uint32_t>(wakeIfWasZero ? FUTEX_OP(FUTEX_OP_SET, value, FUTEX_OP_CMP_EQ, 0)
                                            : FUTEX_OP(FUTEX_OP_SET, value, FUTEX_OP_CMP_LT, 0));
    // FUTEX_WAKE_OP takes the number of waiters to wake on the second word in place of the
    // time-out argument.
    const auto wakeSecond =
        reinterpret_cast<const timespec*>(static_cast<uintptr_t>(wakeIfWasZero ? 1 : 0));
    return Futex(spare, FUTEX_WAKE_OP, 0, wakeSecond, state, op) >= 0;
}

// Sleeps while *state is 0, until the absolute CLOCK_MONOTONIC `deadline` (null: no limit).
// 0 when woken, otherwise -1 with errno: EAGAIN when the word was not 0, ETIMEDOUT, EINTR, ...
long SleepWhileZero(uint32_t* state, const timespec* deadline) {
    return Futex(state, FUTEX_WAIT_BITSET, 0, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

bool NamedEvent::create(const std::u16string& name) {
    close();
    bool created = false;
    if (!object_.createOrOpen(name, kEventObjectSize, nullptr, created)) {
        return false;
    }
    state_ = static_cast<uint32_t*>(object_.view());
    spare_ = state_ + 1;
    return true;
}

void NamedEvent::close() {
    object_.close();
    state_ = nullptr;
    spare_ = nullptr;
}

bool NamedEvent::set() {
    if (state_ == nullptr) {
        errno = EBADF;
        return false;
    }
    return StoreWord(spare_, state_, 1, true);
}

uint32_t NamedEvent::test_() {
    // A deadline already past turns the sleep into a test of the word. (A deadline of "now"
    // would arm a timer, and timer slack keeps the caller asleep for tens of microseconds.)
    static const timespec kPast{0, 0};
    if (SleepWhileZero(state_, &kPast) == -1) {
        if (errno == EAGAIN) {
            return StoreWord(spare_, state_, 0, false) ? WAIT_OBJECT_0 : WAIT_FAILED;
        }
        if (errno == ETIMEDOUT) {
            return WAIT_TIMEOUT;
        }
    }
    return WAIT_FAILED;
}

uint32_t NamedEvent::wait(uint32_t milliseconds) {
    if (state_ == nullptr) {
        errno = EBADF;
        return WAIT_FAILED;
    }
    if (milliseconds == 0) {
        return test_();
    }
    timespec deadline{};
    const timespec* limit = nullptr;
    if (milliseconds != INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        limit = &deadline;
    }
    for (;;) {
        long result = SleepWhileZero(state_, limit);
        if (result == -1 && errno == EAGAIN) {
            // Signalled: the one waiter resets it.
            return StoreWord(spare_, state_, 0, false) ? WAIT_OBJECT_0 : WAIT_FAILED;
        }
        if (result == 0) {
            // Woken by a set, or spuriously: take the signal if it is still there.
            const uint32_t taken = test_();
            if (taken != WAIT_TIMEOUT) {
                return taken;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == ETIMEDOUT ? WAIT_TIMEOUT : WAIT_FAILED;
    }
}

}  // namespace platform
