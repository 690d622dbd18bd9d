#include "platform/posix/kernelform/FlowGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/posix/MonotonicMs.h"
#include "platform/posix/kernelform/FlowQueueSocket.h"

namespace platform::kernelform {

namespace {

// Far enough past the highest id read to cover every packet queued since, near enough to stay
// on this side of the 32-bit wrap.
constexpr uint32_t kReleaseAhead = 1u << 30;

// Closes every descriptor but `a` and `b`.
void CloseAllBut(int a, int b) {
    const int low = a < b ? a : b;
    const int high = a < b ? b : a;
    syscall(SYS_close_range, 0u, static_cast<unsigned>(low - 1), 0u);
    if (high - low > 1) {
        syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1),
                0u);
    }
    syscall(SYS_close_range, static_cast<unsigned>(high + 1), UINT_MAX, 0u);
}

// Packets the kernel holds in queue `queue`, from the queue's table (one line per queue:
// number, peer, held, ...), read through the descriptor `table` of that file; -1 when unknown.
int HeldInQueue(int table, uint16_t queue) {
    char text[4096];
    const ssize_t got = ::pread(table, text, sizeof text - 1, 0);
    if (got <= 0) {
        return -1;
    }
    text[got] = '\0';
    const char* at = text;
    while (*at != '\0') {
        unsigned fields[3] = {0, 0, 0};
        for (unsigned& field : fields) {
            while (*at == ' ') {
                ++at;
            }
            while (*at >= '0' && *at <= '9') {
                field = field * 10 + static_cast<unsigned>(*at++ - '0');
            }
        }
        if (fields[0] == queue) {
            return static_cast<int>(fields[2]);
        }
        while (*at != '\0' && *at != '\n') {
            ++at;
        }
        if (*at == '\n') {
            ++at;
        }
    }
    return 0;
}

}  // namespace

FlowGuard::~FlowGuard() {
    Stop();
}

bool FlowGuard::Start(int fd, uint16_t queue) {
    Stop();
    void* memory =
        ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    page_ = new (memory) Page{};
    // The guard watches this process through a descriptor that becomes readable when it ends.
    const int agent = static_cast<int>(syscall(SYS_pidfd_open, ::getpid(), 0u));
    if (agent < 0) {
        const int error = errno;
        Stop();
        errno = error;
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        Run(fd, queue, agent, page_);
    }
    const int error = errno;
    ::close(agent);
    if (child < 0) {
        Stop();
        errno = error;
        return false;
    }
    pid_ = child;
    return true;
}

void FlowGuard::Run(int fd, uint16_t queue, int agent, Page* page) {
    // Only system calls from here on: the child of a threaded process.
    for (int signo = 1; signo < NSIG; ++signo) {
        ::signal(signo, SIG_DFL);
    }
    // A service manager's stop signals the whole group: the guard stays until the agent has
    // ended (and released what it held), then ends by itself.
    for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        ::signal(signo, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "kiv-flowguard", 0, 0, 0);
    CloseAllBut(fd, agent);
    // What the kernel holds, read or not: the agent may be stopped between reading a packet and
    // telling the page.
    const int table = ::open("/proc/self/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
    uint32_t sequence = 0x40000000;
    const auto releaseAll = [&] {
        const uint32_t base = page->anyRead.load() != 0 ? page->highestId.load() : 0;
        SendAccept(fd, queue, base + kReleaseAhead, true, ++sequence);
        page->releases.fetch_add(1);
    };
    uint64_t lastPasses = page->passes.load();
    int64_t waitingSince = 0;  // a packet held or unread and no pass ended since
    for (;;) {
        pollfd ends{agent, POLLIN, 0};
        const int ready = ::poll(&ends, 1, kTickMs);
        if (ready > 0) {
            releaseAll();  // the agent's process ended
            ::_exit(0);
        }
        const int64_t now = MonotonicMs();
        const uint64_t passes = page->passes.load();
        pollfd queued{fd, POLLIN, 0};
        const int held = table >= 0 ? HeldInQueue(table, queue) : -1;
        const bool waiting =
            held > 0 || (held < 0 && (page->holding.load() != 0 || ::poll(&queued, 1, 0) > 0));
        if (passes != lastPasses || !waiting) {
            lastPasses = passes;
            waitingSince = waiting ? now : 0;
            continue;
        }
        if (waitingSince == 0) {
            waitingSince = now;
        } else if (now - waitingSince >= kStallMs) {
            releaseAll();
            waitingSince = 0;
        }
    }
}

void FlowGuard::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (page_ != nullptr) {
        ::munmap(page_, sizeof(Page));
        page_ = nullptr;
    }
}

bool FlowGuard::Running() {
    if (pid_ <= 0) {
        return false;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void FlowGuard::Read(uint32_t highestId) {
    if (page_ != nullptr) {
        page_->highestId.store(highestId, std::memory_order_relaxed);
        page_->anyRead.store(1, std::memory_order_relaxed);
    }
}

void FlowGuard::Holding(bool holding) {
    if (page_ != nullptr) {
        page_->holding.store(holding ? 1 : 0, std::memory_order_release);
    }
}

void FlowGuard::PassDone() {
    if (page_ != nullptr) {
        page_->passes.fetch_add(1, std::memory_order_release);
    }
}

uint64_t FlowGuard::Releases() const {
    return page_ != nullptr ? page_->releases.load(std::memory_order_relaxed) : 0;
}

}  // namespace platform::kernelform
