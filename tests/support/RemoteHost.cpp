/*
 * Builds a second network namespace and joins it to the current one by a veth pair, removes it
 * again in the destructor, and runs callbacks inside it in a forked child. The constructor's chain
 * of ip commands stops at the first failing step and leaves ok_ false. Run hands back the child's
 * exit code, or -1.
 */
#include "tests/support/RemoteHost.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {
namespace {

constexpr const char* kNamespace = "kivremote";
constexpr const char* kNamespacePath = "/run/netns/kivremote";
// Reserved for a failed join so Run can tell it from a body's result; a body that itself returns
// 255 is reported as -1 too.
constexpr int kJoinFailedExit = 255;

// The arguments are pasted unquoted into a shell command line; the result is true only when ip
// exits with status 0.
bool Ip(const std::string& arguments) {
    const std::string command = "ip " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace

RemoteHost::RemoteHost() {
    const std::string ns = kNamespace;
    // The && chain short-circuits: if "netns add" fails because the namespace already exists, no
    // link or address is set up and ok_ stays false.
    ok_ = Ip("netns add " + ns) && Ip("link add kivr0 type veth peer name kivr1 netns " + ns) &&
          Ip(std::string("addr add ") + kLocal + "/24 dev kivr0") && Ip("link set kivr0 up") &&
          Ip("-n " + ns + " addr add " + kFirst + "/24 dev kivr1") &&
          Ip("-n " + ns + " addr add " + kSecond + "/24 dev kivr1") &&
          Ip("-n " + ns + " link set kivr1 up") && Ip("-n " + ns + " link set lo up");
}

RemoteHost::~RemoteHost() {
    // Removing the namespace removes both ends of the pair.
    Ip(std::string("netns del ") + kNamespace);
}

int RemoteHost::Run(const std::function<int()>& body) const {
    // Flushing before fork keeps buffered stdio output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        const int fd = ::open(kNamespacePath, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ::_exit(kJoinFailedExit);
        }
        // _exit skips atexit handlers and static destructors in the copied process, so the
        // explicit flush below is what gets the body's output out.
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    // Retries only when interrupted by a signal; any other wait error gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kJoinFailedExit) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace testsupport
