/*
 * EnterSandbox gives the process new network and mount namespaces and makes mount propagation
 * private, so the tmpfs mounts on /dev/shm and /run stay inside them. It then brings up loopback,
 * and records the result in g_inSandbox, which InSandbox reads.
 */
#include "tests/support/Sandbox.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace testsupport {

namespace {

// Set true only when every step of EnterSandbox succeeds.
bool g_inSandbox = false;

bool BringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    // The request is value-initialised and at most IFNAMSIZ-1 bytes are copied, so the name stays
    // zero-terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags are read first so that adding UP and RUNNING keeps the interface's other flags.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool EnterSandbox() {
    if (geteuid() != 0) {
        return false;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::perror("unshare");
        return false;
    }
    // Making / recursively private comes first, so the following mounts do not propagate back to
    // the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 ||
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("mount");
        return false;
    }
    g_inSandbox = BringLoopbackUp();
    return g_inSandbox;
}

bool InSandbox() {
    return g_inSandbox;
}

}  // namespace testsupport
