#include "common/crash/DumpLock.h"

#include "platform/CrashSupport.h"

namespace {

// A waiting thread sleeps: the owner ends the process once its dump is written.
constexpr uint32_t kWaitStepMs = 10;

}  // namespace

bool CDumpLock::Acquire(uint32_t threadId) {
    for (;;) {
        uint32_t expected = 0;
        if (owner_.compare_exchange_strong(expected, threadId)) {
            return true;
        }
        if (expected == threadId) {
            return false;
        }
        platform::CrashSleep(kWaitStepMs);
    }
}

void CDumpLock::Release() {
    owner_.store(0);
}
