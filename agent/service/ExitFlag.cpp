#include "agent/service/ExitFlag.h"

#include <mutex>

namespace {
std::mutex g_exitLock;
int g_exiting = 0;
}  // namespace

int IsExiting() {
    std::lock_guard<std::mutex> guard(g_exitLock);
    return g_exiting;
}

void SetExiting(int value) {
    std::lock_guard<std::mutex> guard(g_exitLock);
    g_exiting = value;
}
