#include "platform/posix/kernelform/AliveMark.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/posix/kernelform/KernelRules.h"

namespace platform::kernelform {

namespace {

constexpr int64_t kRefreshMs = 1000;

// One command to the list. The file takes one write per opening (a second write on the same
// descriptor fails with ESPIPE), so it is opened for each.
bool Command(const char* text, size_t size) {
    const std::string path = std::string("/proc/net/xt_recent/") + kAliveList;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return written;
}

constexpr char kMark[] = "+0.0.0.0\n";

}  // namespace

bool WriteAliveMark() {
    return Command(kMark, sizeof kMark - 1);
}

void AliveMark::RefreshIfDue(int64_t nowMs) {
    if (refreshedMs_ != 0 && nowMs - refreshedMs_ < kRefreshMs) {
        return;
    }
    refreshedMs_ = nowMs;
    set_ = WriteAliveMark() || set_;
}

void AliveMark::Clear() {
    if (set_) {
        static const char kUnmark[] = "-0.0.0.0\n";
        Command(kUnmark, sizeof kUnmark - 1);
        set_ = false;
    }
    refreshedMs_ = 0;
}

}  // namespace platform::kernelform
