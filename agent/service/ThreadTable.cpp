/*
 * Keeps the worker thread handles in six mutex-guarded slots numbered 1 to 6. set ignores, and get
 * answers empty for, numbers outside that range. collect copies out the non-empty handles, so
 * callers wait on or terminate threads without holding the lock.
 */
#include "agent/service/ThreadTable.h"

ThreadTable& ThreadTable::instance() {
    static ThreadTable table;
    return table;
}

void ThreadTable::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& slot : slots_) {
        slot.reset();
    }
}

void ThreadTable::set(int slot, platform::ThreadHandle thread) {
    if (slot < 1 || slot > kSlots) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    slots_[slot - 1] = std::move(thread);
}

platform::ThreadHandle ThreadTable::get(int slot) {
    if (slot < 1 || slot > kSlots) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    return slots_[slot - 1];
}

std::vector<platform::ThreadHandle> ThreadTable::collect() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<platform::ThreadHandle> threads;
    for (const auto& slot : slots_) {
        if (slot) {
            threads.push_back(slot);
        }
    }
    return threads;
}
