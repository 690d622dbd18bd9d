#include "platform/posix/kernelform/AliveMark.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/posix/kernelform/KernelRules.h"

namespace platform::kernelform {

namespace {

constexpr int64_t kRefreshMs = 1000;

void Write(int fd, const char* text, size_t size) {
    // Each write is one command to the list; a failed one is tried again at the next refresh.
    [[maybe_unused]] const ssize_t written = ::write(fd, text, size);
}

}  // namespace

AliveMark::~AliveMark() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool AliveMark::Open() {
    const std::string path = std::string("/proc/net/xt_recent/") + kAliveList;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ >= 0;
}

void AliveMark::RefreshIfDue(int64_t nowMs) {
    if (refreshedMs_ != 0 && nowMs - refreshedMs_ < kRefreshMs) {
        return;
    }
    refreshedMs_ = nowMs;
    // The list comes with the rules, which may be set after the agent started.
    if (fd_ < 0 && !Open()) {
        return;
    }
    static const char kMark[] = "+0.0.0.0\n";
    Write(fd_, kMark, sizeof kMark - 1);
}

void AliveMark::Clear() {
    if (fd_ >= 0) {
        static const char kUnmark[] = "-0.0.0.0\n";
        Write(fd_, kUnmark, sizeof kUnmark - 1);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform::kernelform
