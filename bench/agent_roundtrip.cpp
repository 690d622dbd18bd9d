// The agent as the box sees it, with the real KivAgent in a private network namespace (root):
//   QUERY round trip     the box sends QUERY for a connection of a listed user and reads the
//                        answer; 10,000 open sockets on the host and 1,000 users in the list;
//                        once with the connection's own source address, once with another
//                        (an address translated on the way: found by its port)
//   connect to notify    a program with the loader and KivDriver calls connect; the time until
//                        the notification (command 2) is read on the box socket
// Both print the median and the 99th percentile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Selects what a re-run of this same binary does: "hold" runs HoldSockets, and any other value
// runs TimedConnects. The parent sets it only while it starts a child.
constexpr const char* kModeVariable = "KIV_BENCH_ROUNDTRIP_MODE";
constexpr int kUsers = 1000;
// The HoldSockets child connects half of these and the parent keeps the accepted half, so each
// side holds 5,000.
constexpr int kSockets = 10000;
constexpr int kQueries = 5000;
constexpr int kConnects = 2000;

// Uses the monotonic clock, which the parent and the connect child share. This lets the child's
// printed start times be subtracted from the parent's read times.
double NowMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Sorts the samples in place and picks them by index. With 5,000 samples the median is element
// 2500 and p99 is element 4950. An empty set prints "no samples" instead of indexing.
void Report(const char* what, std::vector<double>& micros) {
    if (micros.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%s: %zu samples, median %.1f us, p99 %.1f us\n", what, micros.size(),
                micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

// Port 0 lets the kernel pick a port, and the caller reads it back with getsockname. A failed bind
// or listen ends the whole run.
int Listen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// Returns -1 after closing the socket when the connect fails.
int ConnectTo(const char* host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one line from `fd` (blocking); empty at end of stream.
std::string ReadLine(int fd, std::string& pending) {
    // Bytes after the first newline stay in `pending` for the next call. The query loop and the
    // notification loop must therefore share one buffer, so nothing already received is lost.
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // At end of stream or on an error, returns an empty line. In the query loop that line
        // fails the answer check.
        if (got <= 0) {
            return {};
        }
        pending.append(buffer, static_cast<size_t>(got));
    }
}

// Builds one request line. The source address and port name the connection that the holder child
// opened, and the destination is the listener.
std::string Query(const std::string& sourceIp, int sourcePort, int destPort) {
    return "<terminal-service><ts-command>4</ts-command><bsid>0</bsid><source-ip>" + sourceIp +
           "</source-ip><source-port>" + std::to_string(sourcePort) +
           "</source-port><dest-ip>10.200.0.2</dest-ip><dest-port>" + std::to_string(destPort) +
           "</dest-port><protocol>6</protocol></terminal-service>\n";
}

// The child that holds the sockets, as the account 65534: half of kSockets connections to the
// listener (the other half are the accepted ends in the parent). Prints the first local port.
int HoldSockets(int port) {
    // Sets the group before the user, because after setuid the process can no longer change its
    // group. Account 65534 is the one listed as nobody with bsid 42.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        return 1;
    }
    std::vector<int> held;
    for (int i = 0; i < kSockets / 2; ++i) {
        const int fd = ConnectTo("10.200.0.2", port);
        if (fd < 0) {
            std::perror("connect");
            return 1;
        }
        held.push_back(fd);
    }
    // Prints only the first socket's local port, and the parent queries with that port.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(held.front(), reinterpret_cast<sockaddr*>(&local), &length);
    std::printf("port=%d\n", ntohs(local.sin_port));
    std::fflush(stdout);
    char line[16];
    // Blocks until the parent closes stdin (closeStdin near the end), so every socket stays open
    // through the measurement.
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
}

// The child that connects with the loader preloaded, as the account 65534; prints the
// monotonic time just before each connect, then the local port.
int TimedConnects(int port, int count) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        // The time is taken before connect, so the latency includes the connect itself. If the
        // connect fails, `local` stays zeroed and the line carries port 0.
        const double start = NowMicros();
        const int fd = ConnectTo("10.200.0.2", port);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        std::printf("%d %.3f\n", ntohs(local.sin_port), start);
        close(fd);
        usleep(200);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The child's port comes from argv[1], as the parent passes it to the child.
    if (const char* mode = std::getenv(kModeVariable)) {
        const int port = argc > 1 ? std::atoi(argv[1]) : 0;
        return std::strcmp(mode, "hold") == 0 ? HoldSockets(port) : TimedConnects(port, kConnects);
    }
    if (!testsupport::EnterSandbox() || Shell("ip route add local 10.200.0.0/24 dev lo") != 0 ||
        Shell("ip route add default dev lo") != 0) {
        std::fprintf(stderr, "needs root: a private network namespace and local routes\n");
        return 1;
    }
    testsupport::TempDir system;
    testsupport::InstallDir install({"KivAgent", "KivDriver.so", "KivDriverRegister"});
    // Mode 0755 opens both directories to other accounts, including 65534, which the children run
    // as.
    chmod(system.path().c_str(), 0755);
    chmod(install.root().c_str(), 0755);
    setenv("KIV_SYSTEM_DIR", system.path().c_str(), 1);
    if (Shell(install.path("KivDriverRegister") + " i") != 0) {
        std::fprintf(stderr, "cannot register the provider\n");
        return 1;
    }
    // 1,000 listed users; nobody (the account of the sockets) has bsid 42.
    std::string ini = "[Logger]\nKivAgent=1\n\n[UserList]\n";
    // User 0 is nobody with bsid 42, and user i gets bsid 100+i. For example, i=7 gives user7,
    // Bsid7=107, Wsid7=7.
    for (int i = 0; i < kUsers; ++i) {
        const std::string n = std::to_string(i);
        const std::string name = i == 0 ? "nobody" : "user" + n;
        ini += "INIUser" + n + "=" + name + "\nBsid" + n + "=" +
               std::to_string(i == 0 ? 42 : 100 + i) + "\nWsid" + n + "=" + n + "\nINIDomain" + n +
               "=corp.example.com\nINIGroups" + n + "=staff\n";
    }
    ini += "BsidNum=" + std::to_string(kUsers) + "\n";
    install.writeIni(ini);
    testsupport::ChildProcess agent;
    if (!agent.start(install.path("KivAgent"))) {
        return 1;
    }
    // Waits a fixed half second for the agent to start; nothing checks that it is ready.
    usleep(500 * 1000);

    const int listener = Listen(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    std::vector<int> accepted;

    // The variable is unset right after the start, so only the holder inherits it.
    setenv(kModeVariable, "hold", 1);
    testsupport::PipedProcess holder;
    holder.start(argv[0], {std::to_string(port)});
    unsetenv(kModeVariable);
    // Accepts the holder's connections while the holder makes them. An accept error stops this
    // loop early.
    while (static_cast<int>(accepted.size()) < kSockets / 2) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            break;
        }
        accepted.push_back(fd);
    }
    holder.waitForOutput("port=", 60s);
    // Skips the five characters of "port=" to read the number.
    const int heldPort = std::atoi(holder.output().c_str() + holder.output().find("port=") + 5);

    // This connection plays the box that talks to the agent.
    const int box = ConnectTo("127.0.0.1", 4132);
    if (box < 0) {
        std::fprintf(stderr, "cannot reach the agent\n");
        return 1;
    }
    usleep(200 * 1000);
    std::string pending;
    std::printf("%d open sockets, %d listed users\n", kSockets, kUsers);
    const struct {
        const char* what;
        const char* sourceIp;
    } views[] = {{"QUERY round trip", "10.200.0.2"},
                 {"QUERY round trip, source translated", "192.0.2.7"}};
    for (const auto& view : views) {
        std::vector<double> queries;
        const std::string query = Query(view.sourceIp, heldPort, port);
        for (int i = 0; i < kQueries; ++i) {
            const double start = NowMicros();
            // Sends one query and blocks for one answer line, so each sample is a full round trip.
            // Any answer without command 8 and bsid 42, nobody's bsid, ends the run.
            send(box, query.data(), query.size(), MSG_NOSIGNAL);
            const std::string answer = ReadLine(box, pending);
            queries.push_back(NowMicros() - start);
            if (answer.find("<ts-command>8</ts-command><bsid>42</bsid>") == std::string::npos) {
                std::fprintf(stderr, "unexpected answer: %s\n", answer.c_str());
                return 1;
            }
        }
        Report(view.what, queries);
    }

    // Connect to notification: the box socket receives one notification per connect.
    setenv("LD_PRELOAD", KIV_BIN_DIR "/libkivws2.so", 1);
    setenv(kModeVariable, "connect", 1);
    testsupport::PipedProcess connector;
    connector.start(argv[0], {std::to_string(port)});
    unsetenv("LD_PRELOAD");
    unsetenv(kModeVariable);
    std::vector<std::pair<int, double>> notified;  // source port, time read
    // Polls the listener too and closes each connection it accepts, so the connector's connects
    // keep completing. A 5-second silence ends the loop.
    pollfd waiting[2] = {{box, POLLIN, 0}, {listener, POLLIN, 0}};
    while (static_cast<int>(notified.size()) < kConnects) {
        if (poll(waiting, 2, 5000) <= 0) {
            break;
        }
        if (waiting[1].revents & POLLIN) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                close(fd);
            }
        }
        if (waiting[0].revents & POLLIN) {
            const std::string line = ReadLine(box, pending);
            const double at = NowMicros();
            const size_t tag = line.find("<source-port>");
            if (line.find("<ts-command>2</ts-command>") != std::string::npos &&
                tag != std::string::npos) {
                // Skips the thirteen characters of "<source-port>".
                notified.emplace_back(std::atoi(line.c_str() + tag + 13), at);
            }
        }
    }
    connector.wait(60s);
    std::vector<double> latencies;
    const std::string& out = connector.output();
    size_t at = 0;
    // Pairs each child line with the first notification for the same port read no earlier than the
    // connect's start. This matters because a port may come back among the 2,000 connects. Lines
    // with no match add no sample.
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        int sourcePort = 0;
        double start = 0;
        if (std::sscanf(out.c_str() + at, "%d %lf", &sourcePort, &start) == 2) {
            for (const auto& [notifiedPort, readAt] : notified) {
                if (notifiedPort == sourcePort && readAt >= start) {
                    latencies.push_back(readAt - start);
                    break;
                }
            }
        }
        // A last line with no newline ends the loop.
        at = end == std::string::npos ? out.size() : end + 1;
    }
    Report("connect to notification", latencies);

    // Closing stdin ends the holder's read loop, so it exits and its sockets close.
    holder.closeStdin();
    holder.wait(10s);
    for (int fd : accepted) {
        close(fd);
    }
    close(box);
    agent.signal(SIGTERM);
    agent.wait(15s);
    return 0;
}
