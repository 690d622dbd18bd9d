// A program the provider is loaded into (by its first connect, to HOST PORT) that then shows
// what became of its fault signals:
//   fault_probe HOST PORT own-sigbus   installs a SIGBUS handler of its own before the connect,
//                                      then prints "sigbus=own|other|default" and
//                                      "sigsegv=default|other"
//   fault_probe HOST PORT segv         prints "fault_address=0x..." and writes to that address
//                                      (a page without access)
//   fault_probe HOST PORT wait         prints "ready" and waits for a signal
// Exit code 0 after printing, 1 when the connect failed, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void OwnBusHandler(int, siginfo_t*, void*) {}

bool ConnectOnce(const char* host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return connected;
}

const char* Disposition(int number, void (*own)(int, siginfo_t*, void*)) {
    struct sigaction current {};
    sigaction(number, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        return current.sa_sigaction == own ? "own" : "other";
    }
    return current.sa_handler == SIG_DFL ? "default" : "other";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fault_probe HOST PORT own-sigbus|segv|wait\n");
        return 2;
    }
    const char* mode = argv[3];
    if (std::strcmp(mode, "own-sigbus") == 0) {
        struct sigaction action {};
        action.sa_sigaction = OwnBusHandler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, nullptr);
    }
    if (!ConnectOnce(argv[1], std::atoi(argv[2]))) {
        std::perror("connect");
        return 1;
    }
    if (std::strcmp(mode, "own-sigbus") == 0) {
        std::printf("sigbus=%s\nsigsegv=%s\n", Disposition(SIGBUS, OwnBusHandler),
                    Disposition(SIGSEGV, OwnBusHandler));
        return 0;
    }
    if (std::strcmp(mode, "segv") == 0) {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            return 1;
        }
        auto* target = static_cast<volatile char*>(page) + 16;
        std::printf("fault_address=%p\n", const_cast<char*>(target));
        std::fflush(stdout);
        *target = 1;
        return 0;
    }
    if (std::strcmp(mode, "wait") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
    return 2;
}
