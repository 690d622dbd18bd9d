// The loader preloaded into a real program: connects go through a provider that the registrar
// installed, and straight to the C library whenever there is nothing trustworthy to route to.
//
// The install directory holds a copy of the registrar and, under the provider's file name, the
// test provider, which records every connect it sees in a log file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/Pipe.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

const std::string kLoader = std::string(KIV_BIN_DIR) + "/libkivws2.so";
const std::string kRegistrar = std::string(KIV_BIN_DIR) + "/KivDriverRegister";
// The test provider is copied into each test's install directory under the provider's file name.
// connect_probe, dlopen_probe and connecting_library.so are test programs built beside it.
const std::string kTestProvider = std::string(KIV_TEST_BIN_DIR) + "/test_provider.so";
const std::string kProbe = std::string(KIV_TEST_BIN_DIR) + "/connect_probe";
const std::string kDlopenProbe = std::string(KIV_TEST_BIN_DIR) + "/dlopen_probe";
const std::string kConnectingLibrary = std::string(KIV_TEST_BIN_DIR) + "/connecting_library.so";

using testsupport::ScopedEnvironment;

// The result of one finished program. status holds the raw wait status and stays -1 when the
// program can't be started.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

int ExitCode(int status) {
    // The status >= 0 check keeps the -1 of a run that never started away from the wait macros.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits on line feeds and keeps the lines that start with prefix. A last line without a line feed
// still counts, and an empty prefix keeps every line.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // substr with npos takes the rest of the text.
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        // rfind at position 0 can only match at the start, so this is a prefix test.
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Collects the number after each "local_port=" in the probe output; atoi stops at the first
// non-digit. As a set, distinct sockets give one entry each, so nine connects give nine entries.
std::set<int> LocalPorts(const std::string& probeOutput) {
    std::set<int> ports;
    const std::string key = "local_port=";
    for (size_t at = probeOutput.find(key); at != std::string::npos;
         at = probeOutput.find(key, at + 1)) {
        ports.insert(std::atoi(probeOutput.c_str() + at + key.size()));
    }
    return ports;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Readable by the unprivileged account of one test; nothing in them writable by others,
        // which the loader requires of the catalog and the provider.
        chmod(system_.path().c_str(), 0755);
        chmod(install_.path().c_str(), 0755);
        // The registrar runs from a copy in the install directory, with the test provider beside
        // it as KivDriver.so.
        fs::copy_file(kRegistrar, install_.file("KivDriverRegister"));
        fs::copy_file(kTestProvider, install_.file("KivDriver.so"));
        chmod(install_.file("KivDriverRegister").c_str(), 0755);
        chmod(install_.file("KivDriver.so").c_str(), 0755);
        // The provider writes its log to this path, which reaches it through
        // KIV_TEST_PROVIDER_LOG.
        logPath_ = logs_.file("provider.log");

        // Non-blocking, so Accepted can drain the waiting connections and stop when none is left
        // instead of blocking.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A backlog of 64 holds the nine connects of the threaded test until Accepted drains them.
        ASSERT_EQ(listen(listener_, 64), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // port_ is every probe's default target.
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override {
        if (listener_ >= 0) {
            close(listener_);
        }
    }

    ProgramRun Registrar(const std::string& action) {
        ScopedEnvironment environment;
        // KIV_SYSTEM_DIR points the registrar at this test's system directory, where
        // winsock.catalog is written. The tests pass "i" to install and "u" to uninstall.
        environment.set("KIV_SYSTEM_DIR", system_.path().string());
        return Start(install_.file("KivDriverRegister"), {action});
    }

    // Runs connect_probe with the loader preloaded; `args` follow HOST PORT.
    ProgramRun Probe(const std::vector<std::string>& args = {}, const std::string& runner = "",
                     int port = -1) {
        // A negative port means the listener's port; any other value is passed as it is.
        std::vector<std::string> all = {"127.0.0.1", std::to_string(port < 0 ? port_ : port)};
        all.insert(all.end(), args.begin(), args.end());
        ScopedEnvironment environment;
        SetProbeEnvironment(environment);
        // Without a runner the probe runs directly. With one, the runner gets options for uid and
        // gid 65534 and no supplementary groups, then the probe and its arguments.
        if (runner.empty()) {
            return Start(kProbe, all);
        }
        std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            kProbe};
        wrapped.insert(wrapped.end(), all.begin(), all.end());
        return Start(runner, wrapped);
    }

    void SetProbeEnvironment(ScopedEnvironment& environment) {
        // The probe gets the loader preloaded, the same system directory the registrar writes, and
        // the provider's log path.
        environment.set("LD_PRELOAD", kLoader);
        environment.set("KIV_SYSTEM_DIR", system_.path().string());
        environment.set("KIV_TEST_PROVIDER_LOG", logPath_);
        // An address-sanitized probe wants its runtime first; the loader has no sanitizer.
        const char* asan = getenv("ASAN_OPTIONS");
        // Appending keeps any options the test run already set.
        environment.set("ASAN_OPTIONS",
                        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    }

    // Closes stdin right after the start, so a probe reading it sees end of file. It then waits up
    // to 30 s and collects both outputs.
    static ProgramRun Start(const std::string& program, const std::vector<std::string>& args) {
        testsupport::PipedProcess process;
        ProgramRun run;
        if (!process.start(program, args)) {
            ADD_FAILURE() << "cannot start " << program;
            return run;
        }
        process.closeStdin();
        run.status = process.wait(std::chrono::seconds(30));
        run.out = process.output();
        run.err = process.errorOutput();
        return run;
    }

    // The peer ports of the connections waiting on the listener.
    std::set<int> Accepted() {
        std::set<int> ports;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd;
        // accept fails once no connection is left, because the listener is non-blocking. length is
        // reset each round because accept overwrites it.
        while ((fd = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length)) >= 0) {
            ports.insert(ntohs(peer.sin_port));
            close(fd);
            length = sizeof peer;
        }
        return ports;
    }

    std::string ProviderLog() const { return ReadFile(logPath_); }

    // One IPv4 chain was started, over the base entry `baseEntry`, and saw one connect of a
    // socket of type `type` to the listener.
    void ExpectOneChainStarted(int baseEntry, int type) const {
        // baseEntry is matched as ",N next=libkivws2.so", the last chain entry before the next
        // library. family=2 is AF_INET, and type is the socket type: 1 for stream, 2 datagram, 3
        // raw.
        const std::string log = ProviderLog();
        std::vector<std::string> startups = Lines(log, "startup ");
        ASSERT_EQ(startups.size(), 1u) << log;
        EXPECT_NE(startups[0].find("," + std::to_string(baseEntry) + " next=libkivws2.so"),
                  std::string::npos)
            << startups[0];
        std::vector<std::string> connects = Lines(log, "connect ");
        ASSERT_EQ(connects.size(), 1u) << log;
        EXPECT_NE(connects[0].find("family=2 type=" + std::to_string(type) +
                                   " dest=" + std::to_string(port_)),
                  std::string::npos)
            << connects[0];
    }
    // The catalog the registrar writes and the loader reads, in the system directory.
    std::string catalog() const { return system_.file("winsock.catalog"); }

    // Connects once with the loader preloaded and checks that the connection was made
    // straight, without the provider.
    void ExpectStraightConnect() {
        // The output must still show errno=777, so errno was kept through the connect. The
        // listener must hold exactly the connection the probe reported, and the provider must have
        // logged nothing.
        ProgramRun run = Probe();
        EXPECT_EQ(ExitCode(run.status), 0) << run.out << run.err;
        std::set<int> ports = LocalPorts(run.out);
        ASSERT_EQ(ports.size(), 1u) << run.out;
        EXPECT_NE(run.out.find("errno=777"), std::string::npos) << "errno kept: " << run.out;
        EXPECT_EQ(Accepted(), ports);
        EXPECT_EQ(ProviderLog(), "");
    }

    testsupport::TempDir system_;
    testsupport::TempDir install_;
    testsupport::TempDir logs_;
    std::string logPath_;
    int listener_ = -1;
    int port_ = 0;
};

TEST_F(LoaderTest, ConnectGoesThroughTheInstalledProviderAndStillConnects) {
    // Install prints exactly this text on success; each routing test starts by installing.
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    ProgramRun run = Probe();
    ASSERT_EQ(ExitCode(run.status), 0) << run.out << run.err;
    std::set<int> ports = LocalPorts(run.out);
    ASSERT_EQ(ports.size(), 1u) << run.out;
    // The one local port, matched below against the provider's record of the same connect.
    int local = *ports.begin();
    EXPECT_NE(run.out.find("errno=777"), std::string::npos) << "errno kept: " << run.out;
    EXPECT_EQ(Accepted(), ports);

    // The chain is the layered entry (1004 after the host's base entries 1001 to 1003, or 1006
    // with IPv6) over IPv4 TCP (1001); the provider reached the C library through the loader's
    // own base provider.
    std::string log = ProviderLog();
    std::vector<std::string> startups = Lines(log, "startup ");
    ASSERT_EQ(startups.size(), 1u) << log;
    EXPECT_TRUE(startups[0].find("chain=1004,1001 ") != std::string::npos ||
                startups[0].find("chain=1006,1001 ") != std::string::npos)
        << startups[0];
    // The chain's next layer is the loader itself, and the provider's start-up returned 0.
    EXPECT_TRUE(EndsWith(startups[0], " next=libkivws2.so result=0")) << startups[0];
    std::vector<std::string> connects = Lines(log, "connect ");
    ASSERT_EQ(connects.size(), 1u) << log;
    // The matching local port shows the provider saw the very socket that reached the listener.
    EXPECT_TRUE(EndsWith(connects[0], "family=2 type=1 dest=" + std::to_string(port_) +
                                          " local=" + std::to_string(local) + " result=0 error=0"))
        << connects[0];
}

TEST_F(LoaderTest, ConnectFailuresComeBackThroughTheProvider) {
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    // Binding without listening keeps a port that refuses connections. The socket stays open until
    // the probe finishes, so nothing else can take the port meanwhile.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin_port);  // bound, never listening: refused
    ProgramRun run = Probe({}, "", port);
    close(closed);
    // The probe exits 1 after a failed connect. Error 111, ECONNREFUSED on Linux, must reach the
    // program as errno and also show in the provider's log.
    EXPECT_EQ(ExitCode(run.status), 1);
    EXPECT_EQ(run.out, "connect failed errno=111\n");
    std::vector<std::string> connects = Lines(ProviderLog(), "connect ");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0].find("result=-1 error=111"), std::string::npos) << connects[0];
}

TEST_F(LoaderTest, ConnectsFromAConstructorAndFromManyThreadsAreAllRouted) {
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    ScopedEnvironment early;
    // CONNECT_PROBE_EARLY makes the probe connect once from a constructor. With 8 threads that
    // makes 9 connects, one of them reported as "early".
    early.set("CONNECT_PROBE_EARLY", "127.0.0.1:" + std::to_string(port_));
    ProgramRun run = Probe({"--threads", "8"});
    ASSERT_EQ(ExitCode(run.status), 0) << run.out << run.err;
    std::set<int> ports = LocalPorts(run.out);
    EXPECT_EQ(ports.size(), 9u) << run.out;
    EXPECT_EQ(Lines(run.out, "early local_port=").size(), 1u) << run.out;
    EXPECT_EQ(Accepted(), ports);
    std::string log = ProviderLog();
    // However many threads race on the first connect, the chain must start only once.
    EXPECT_EQ(Lines(log, "startup ").size(), 1u) << "one start-up per chain: " << log;
    std::vector<std::string> connects = Lines(log, "connect ");
    EXPECT_EQ(connects.size(), 9u) << log;
    for (const std::string& line : connects) {
        EXPECT_NE(line.find("result=0"), std::string::npos) << line;
    }
}

// A library loaded with dlopen connects from its constructor (holding the dynamic linker's
// lock) while a thread it started makes the first connect, which loads the provider: neither
// may wait for the other for good.
TEST_F(LoaderTest, AConstructorConnectingWhileAThreadLoadsTheProviderFinishes) {
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    ScopedEnvironment environment;
    SetProbeEnvironment(environment);
    // The connecting library reads its target from KIV_CONNECT_TARGET. The probe must report 0 for
    // both connects, and a hang fails through Start's 30 s wait.
    environment.set("KIV_CONNECT_TARGET", "127.0.0.1:" + std::to_string(port_));
    ProgramRun run = Start(kDlopenProbe, {kConnectingLibrary});
    ASSERT_EQ(ExitCode(run.status), 0) << run.out << run.err;
    EXPECT_NE(run.out.find("constructor=0 thread=0"), std::string::npos) << run.out;
    EXPECT_EQ(Accepted().size(), 2u);
    std::vector<std::string> connects = Lines(ProviderLog(), "connect ");
    EXPECT_EQ(connects.size(), 2u) << "both routed: " << ProviderLog();
}

TEST_F(LoaderTest, DatagramSocketsTakeTheirOwnChain) {
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    ProgramRun run = Probe({"--udp"});
    ASSERT_EQ(ExitCode(run.status), 0) << run.out << run.err;
    // IPv4 UDP runs over base entry 1002 with socket type 2.
    ExpectOneChainStarted(1002, 2);
}

// The loader knows a plain TCP socket by one question at the TCP level; sockets that look like it
// take their own chain all the same: a raw socket of protocol TCP the raw chain (base entry
// 1003), a multipath TCP socket, whose protocol has no entry, none.
TEST_F(LoaderTest, RawAndMultipathTcpSocketsAreNotTakenForTcp) {
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    ProgramRun raw = Probe({"--raw-tcp"});
    ASSERT_EQ(ExitCode(raw.status), 0) << raw.out << raw.err;
    EXPECT_NE(raw.out.find("errno=777"), std::string::npos) << raw.out;
    // The raw socket took the raw chain over entry 1003 with socket type 3.
    ExpectOneChainStarted(1003, 3);
    // Kept so the multipath run can be shown to add nothing to the log.
    const std::string log = ProviderLog();

    const int multipath = socket(AF_INET, SOCK_STREAM, 262);  // IPPROTO_MPTCP
    // Creating a socket first tells whether the kernel has multipath TCP. Without it the raw half
    // has still been checked and the rest is skipped.
    if (multipath < 0) {
        GTEST_SKIP() << "no multipath TCP in this kernel";
    }
    close(multipath);
    ProgramRun mptcp = Probe({"--mptcp"});
    ASSERT_EQ(ExitCode(mptcp.status), 0) << mptcp.out << mptcp.err;
    EXPECT_NE(mptcp.out.find("errno=777"), std::string::npos) << mptcp.out;
    EXPECT_EQ(Accepted(), LocalPorts(mptcp.out));
    // An unchanged log means the provider saw no start-up or connect for the multipath socket, yet
    // the listener got the connection.
    EXPECT_EQ(ProviderLog(), log);
}

// IPv6 stream sockets take the chain over the IPv6 TCP entry (dual-stack programs reach IPv4
// hosts through them); IPv6 datagram sockets have no chain and go straight.
TEST_F(LoaderTest, Ipv6StreamSocketsTakeTheirChainAndDatagramSocketsGoStraight) {
    // The fixture's listener is IPv4 only, so IPv6 needs its own. A host without IPv6 loopback
    // skips the test instead of failing it.
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            close(listener);
        }
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    ScopedEnvironment environment;
    SetProbeEnvironment(environment);
    const std::string port = std::to_string(ntohs(address.sin6_port));
    ProgramRun tcp = Start(kProbe, {"::1", port});
    // The waiting connection goes away with the listener; only the provider's log is checked.
    close(listener);
    EXPECT_EQ(ExitCode(tcp.status), 0) << tcp.out << tcp.err;
    EXPECT_NE(tcp.out.find("errno=777"), std::string::npos) << tcp.out;
    // The base entries 1001 to 1005 (IPv6 TCP is 1004), the layered entry 1006.
    const std::string log = ProviderLog();
    std::vector<std::string> startups = Lines(log, "startup ");
    ASSERT_EQ(startups.size(), 1u) << log;
    EXPECT_NE(startups[0].find("chain=1006,1004 next=libkivws2.so"), std::string::npos)
        << startups[0];
    std::vector<std::string> connects = Lines(log, "connect ");
    ASSERT_EQ(connects.size(), 1u) << log;
    EXPECT_NE(connects[0].find("family=" + std::to_string(AF_INET6) + " type=1 dest=" + port),
              std::string::npos)
        << connects[0];

    // The listener is already closed, which a UDP connect doesn't need. The log must not grow.
    ProgramRun udp = Start(kProbe, {"::1", port, "--udp"});
    EXPECT_EQ(ExitCode(udp.status), 0) << udp.out << udp.err;
    EXPECT_NE(udp.out.find("errno=777"), std::string::npos) << udp.out;
    EXPECT_EQ(ProviderLog(), log);
}

TEST_F(LoaderTest, ProcessesOfOtherAccountsAreRoutedToo) {
    // Switching to another account needs root, and setpriv does the switch.
    if (!testsupport::IsRoot() || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run as another account";
    }
    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    // The unprivileged probe must reach and write the log. The directory is opened to others and
    // the file made writable by all, with fchmod because open's mode is reduced by the umask.
    chmod(logs_.path().c_str(), 0755);
    int fd = open(logPath_.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    // With setpriv as runner the probe runs as uid and gid 65534.
    ProgramRun run = Probe({}, "/usr/bin/setpriv");
    ASSERT_EQ(ExitCode(run.status), 0) << run.out << run.err;
    EXPECT_EQ(Accepted(), LocalPorts(run.out));
    EXPECT_EQ(Lines(ProviderLog(), "connect ").size(), 1u) << ProviderLog();
}

// Every way the loader can find nothing trustworthy to route to ends in a plain connect.
TEST_F(LoaderTest, WithoutAUsableChainConnectGoesStraightToTheCLibrary) {
    const std::string installed = " Install successully ! \n";
    struct Case {
        const char* what;
        // arrange builds one failing state on top of the clean start the loop prepares. An ASSERT
        // inside it only returns from the lambda, so ExpectStraightConnect still runs.
        std::function<void()> arrange;
    } cases[] = {
        {"no catalog", [] {}},
        {"a catalog without layered chains",
         [&] {
             ASSERT_EQ(Registrar("i").out, installed);
             ASSERT_EQ(Registrar("u").out, " Uninstall successully !\n");
         }},
        {"a catalog others may write",
         [&] {
             ASSERT_EQ(Registrar("i").out, installed);
             ASSERT_EQ(chmod(catalog().c_str(), 0666), 0);
         }},
        {"a catalog of another account",
         [&] {
             // Without root this case arranges nothing, so it repeats the no-catalog case.
             if (!testsupport::IsRoot()) {
                 return;  // only root can give a file away
             }
             ASSERT_EQ(Registrar("i").out, installed);
             ASSERT_EQ(chown(catalog().c_str(), 65534, 65534), 0);
         }},
        {"a catalog cut short",
         [&] {
             ASSERT_EQ(Registrar("i").out, installed);
             // Keeps the first 1000 bytes of a real catalog and drops the rest.
             ASSERT_EQ(truncate(catalog().c_str(), 1000), 0);
         }},
        {"a catalog of random bytes",
         [&] {
             // A fixed seed and a multiply-add step give the same 5000 bytes each run, each byte
             // taken from bits 16 to 23 of a step. The 0644 mode passes the permission check, so
             // only the contents are wrong.
             std::string garbage(5000, '\0');
             unsigned value = 12345;
             for (char& c : garbage) {
                 value = value * 1103515245 + 12345;
                 c = static_cast<char>(value >> 16);
             }
             testsupport::WriteFile(catalog(), garbage);
             chmod(catalog().c_str(), 0644);
         }},
        {"a provider file others may write",
         [&] {
             ASSERT_EQ(Registrar("i").out, installed);
             ASSERT_EQ(chmod(install_.file("KivDriver.so").c_str(), 0777), 0);
         }},
        {"a missing provider file",
         [&] {
             ASSERT_EQ(Registrar("i").out, installed);
             ASSERT_EQ(unlink(install_.file("KivDriver.so").c_str()), 0);
         }},
    };
    // Each case starts with no catalog, no log and a fresh copy of the provider at 0755. This
    // undoes the previous case's chmod or unlink.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(catalog().c_str());
        unlink(logPath_.c_str());
        fs::copy_file(kTestProvider, install_.file("KivDriver.so"),
                      fs::copy_options::overwrite_existing);
        chmod(install_.file("KivDriver.so").c_str(), 0755);
        c.arrange();
        ExpectStraightConnect();
    }
}

TEST_F(LoaderTest, ARegistrarRunTakesEffectInARunningProgram) {
    // The probe keeps running and connects once for each "connect" line it reads, so one process
    // sees the catalog both before and after the install.
    testsupport::PipedProcess probe;
    {
        // The scope ends before the registrar runs, after the probe has started with this
        // environment.
        ScopedEnvironment environment;
        SetProbeEnvironment(environment);
        ASSERT_TRUE(probe.start(kProbe, {"127.0.0.1", std::to_string(port_), "--interactive"}));
    }
    ASSERT_TRUE(probe.writeStdin("connect\n"));
    ASSERT_TRUE(probe.waitForOutput("local_port=", std::chrono::seconds(10)));
    // There is no catalog yet, so this first connect went straight.
    EXPECT_EQ(ProviderLog(), "");

    ASSERT_EQ(Registrar("i").out, " Install successully ! \n");
    // The loader looks at the catalog file at most once a second.
    bool routed = false;
    // 100 tries of 100 ms each give about 10 s, well past the once-a-second check, and each try
    // makes a new connect.
    for (int attempt = 0; attempt < 100 && !routed; ++attempt) {
        ASSERT_TRUE(probe.writeStdin("connect\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        routed = !Lines(ProviderLog(), "connect ").empty();
    }
    EXPECT_TRUE(routed);
    // Closing stdin ends the interactive probe, which must then exit 0.
    probe.closeStdin();
    EXPECT_EQ(ExitCode(probe.wait(std::chrono::seconds(10))), 0) << probe.output();
}

}  // namespace
