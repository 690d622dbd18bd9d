// Connects to HOST PORT (IPv4, or IPv6 when HOST has a colon) over TCP (or UDP with --udp, a raw
// socket of protocol TCP with --raw-tcp, multipath TCP with --mptcp) and prints the local port
// it got:
//   "local_port=N errno=E local_addr=A"   E: errno after the connect, which was set to 777
//                                         before it; A: the socket's address after it
//   "connect failed errno=E"
// --threads N   connects once from each of N threads at the same time
// --interactive connects once per line read from stdin, until its end
// --hold MS     keeps each connected socket open for MS milliseconds before closing it
// --count N     connects N times, one after the other
// --fork        makes each connect in a child process of its own ("pid=P" names the child)
// --sockets N   holds N more TCP sockets open while it connects
// --bind ADDR   binds each socket to ADDR (of the socket's family) and port 0 before connecting
// --v6only      makes each IPv6 socket IPv6-only (IPV6_V6ONLY) before connecting
// --reuse-descriptors FILE
//               before connecting, closes every descriptor above 2 and opens FILE under the
//               freed numbers, as daemons do; afterwards prints "file_intact=yes" when FILE is
//               still empty ("file_intact=no" and exit code 1 otherwise)
// With CONNECT_PROBE_EARLY set, one connect is made first from a static constructor, before
// main, and printed with the prefix "early ".
// Exit code 0 when every connect succeeded, 1 otherwise, 2 on bad arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kErrnoMark = 777;

std::mutex g_outputLock;
std::atomic<bool> g_failed{false};
int g_holdMs = 0;
const char* g_bindAddress = nullptr;
bool g_v6only = false;
int g_socketType = SOCK_STREAM;
int g_socketProtocol = 0;

// Binds `fd` to g_bindAddress and an ephemeral port; true when there is nothing to bind.
bool BindFirst(int fd, bool ipv6) {
    if (g_bindAddress == nullptr) {
        return true;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    int parsed = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        parsed = inet_pton(AF_INET6, g_bindAddress, &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        parsed = inet_pton(AF_INET, g_bindAddress, &in->sin_addr);
        length = sizeof *in;
    }
    if (parsed != 1 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        std::perror("bind");
        return false;
    }
    return true;
}

bool ConnectOnce(const char* host, int port, const char* prefix) {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    bool ipv6 = std::strchr(host, ':') != nullptr;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        addressLength = sizeof *in6;
        if (inet_pton(AF_INET6, host, &in6->sin6_addr) != 1) {
            std::fprintf(stderr, "bad address '%s'\n", host);
            return false;
        }
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        addressLength = sizeof *in;
        if (inet_pton(AF_INET, host, &in->sin_addr) != 1) {
            std::fprintf(stderr, "bad address '%s'\n", host);
            return false;
        }
    }
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, g_socketType, g_socketProtocol);
    if (fd < 0) {
        std::perror("socket");
        return false;
    }
    const int one = 1;
    if ((ipv6 && g_v6only && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        !BindFirst(fd, ipv6)) {
        close(fd);
        return false;
    }
    errno = kErrnoMark;
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength);
    int error = errno;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    int localPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    char localAddress[INET6_ADDRSTRLEN] = "?";
    if (ipv6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, localAddress,
                  sizeof localAddress);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, localAddress,
                  sizeof localAddress);
    }
    {
        std::lock_guard lock(g_outputLock);
        if (result == 0) {
            std::printf("%slocal_port=%d errno=%d local_addr=%s pid=%d\n", prefix, localPort, error,
                        localAddress, static_cast<int>(getpid()));
        } else {
            std::printf("%sconnect failed errno=%d\n", prefix, error);
        }
        std::fflush(stdout);
    }
    if (g_holdMs > 0) {
        usleep(static_cast<useconds_t>(g_holdMs) * 1000);
    }
    close(fd);
    return result == 0;
}

struct EarlyConnect {
    EarlyConnect() {
        const char* target = std::getenv("CONNECT_PROBE_EARLY");  // "HOST:PORT"
        if (target == nullptr) {
            return;
        }
        std::string text(target);
        size_t colon = text.rfind(':');
        if (colon == std::string::npos ||
            !ConnectOnce(text.substr(0, colon).c_str(), std::atoi(text.c_str() + colon + 1),
                         "early ")) {
            g_failed = true;
        }
    }
} g_earlyConnect;

// The connect in a child process; the parent waits for it.
bool ConnectInChild(const char* host, int port) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        _exit(ConnectOnce(host, port, "") ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool HoldSockets(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < count; ++i) {
        if (socket(AF_INET, SOCK_STREAM, 0) < 0) {
            std::perror("socket");
            return false;
        }
    }
    return true;
}

bool ReuseDescriptors(const std::string& file) {
    for (int fd = 3; fd < 1024; ++fd) {
        close(fd);
    }
    for (int i = 0; i < 16; ++i) {
        if (open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) < 0) {
            return false;
        }
    }
    return true;
}

bool FileIntact(const std::string& file) {
    struct stat status {};
    const bool intact = stat(file.c_str(), &status) == 0 && status.st_size == 0;
    std::printf("file_intact=%s\n", intact ? "yes" : "no");
    std::fflush(stdout);
    return intact;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: connect_probe HOST PORT [--udp] [--threads N] [--interactive]\n");
        return 2;
    }
    const char* host = argv[1];
    int port = std::atoi(argv[2]);
    bool interactive = false;
    int threads = 0;
    int count = 1;
    int sockets = 0;
    bool forked = false;
    std::string reuse;
    for (int i = 3; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--udp") {
            g_socketType = SOCK_DGRAM;
        } else if (option == "--raw-tcp") {
            g_socketType = SOCK_RAW;
            g_socketProtocol = IPPROTO_TCP;
        } else if (option == "--mptcp") {
            g_socketProtocol = 262;  // IPPROTO_MPTCP
        } else if (option == "--interactive") {
            interactive = true;
        } else if (option == "--hold" && i + 1 < argc) {
            g_holdMs = std::atoi(argv[++i]);
        } else if (option == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (option == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (option == "--sockets" && i + 1 < argc) {
            sockets = std::atoi(argv[++i]);
        } else if (option == "--bind" && i + 1 < argc) {
            g_bindAddress = argv[++i];
        } else if (option == "--v6only") {
            g_v6only = true;
        } else if (option == "--fork") {
            forked = true;
        } else if (option == "--reuse-descriptors" && i + 1 < argc) {
            reuse = argv[++i];
        } else {
            std::fprintf(stderr, "unknown option '%s'\n", argv[i]);
            return 2;
        }
    }
    if (sockets > 0 && !HoldSockets(sockets)) {
        return 1;
    }
    if (!reuse.empty() && !ReuseDescriptors(reuse)) {
        return 1;
    }
    if (interactive) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!ConnectOnce(host, port, "")) {
                g_failed = true;
            }
        }
    } else if (threads > 0) {
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&] {
                if (!ConnectOnce(host, port, "")) {
                    g_failed = true;
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    } else {
        for (int i = 0; i < count; ++i) {
            if (!(forked ? ConnectInChild(host, port) : ConnectOnce(host, port, ""))) {
                g_failed = true;
            }
        }
    }
    if (!reuse.empty() && !FileIntact(reuse)) {
        g_failed = true;
    }
    return g_failed ? 1 : 0;
}
