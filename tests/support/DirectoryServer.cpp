/*
 * Runs a private slapd for one test. Start_ writes slapd.conf into the object's temporary
 * directory, loads each domain's LDIF with slapadd through Load_, and then Launch_ picks a free
 * loopback port, starts slapd and polls until it accepts connections. Every child's stdout and
 * stderr are appended to slapd.out in the same directory, and that file's text becomes part of
 * error_ when a step fails. pid_ is the state that Stop, Freeze and Thaw share: it is -1 whenever
 * no server runs, and the destructor stops the server before the temporary directory member is
 * destroyed.
 */
#include "tests/support/DirectoryServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "tests/support/IdentityFixtures.h"

namespace testsupport {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kCoreSchema = "/etc/ldap/schema/core.schema";
constexpr const char* kModulePath = "/usr/lib/ldap";
// Each attempt takes a new port, because another process may bind the port FreePort found before
// slapd does.
constexpr int kLaunchAttempts = 3;
// Only keeps a broken fixture from hanging the test; the server answers within milliseconds.
constexpr auto kStartLimit = std::chrono::seconds(10);

// Sleeps once and does not resume if a signal interrupts it, so a pause may end early.
void Pause(long milliseconds) {
    timespec pause{0, milliseconds * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// Binding with port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is closed at once, so the port is only likely to stay free. Returns 0 when the socket, bind or
// lookup failed, and Launch_ treats that as a failed attempt.
int FreePort(const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// A plain blocking connect used as the readiness probe: true once something listens on host:port.
bool Accepts(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Starts `argv` with its output appended to `logPath`; the child's pid or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Opened in the parent with O_APPEND so every child adds to one log. O_CLOEXEC closes this
    // descriptor at exec, while the dup2 copies on 1 and 2 stay open. If the open fails, the child
    // keeps the test's own output.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    // In the child, a failed execv ends with 127, which WaitExit reports like any other nonzero
    // exit.
    if (pid == 0) {
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (log >= 0) {
        ::close(log);
    }
    // -1 when fork failed, which is what the callers' pid < 0 checks rely on.
    return pid;
}

// Blocks until the child ends and retries waits cut short by a signal. Returns the exit code, or
// -1 when the child died of a signal or waitpid failed.
int WaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool DirectoryServerAvailable() {
    return ::access(kSlapd, X_OK) == 0 && ::access(kSlapadd, X_OK) == 0 &&
           ::access(kCoreSchema, R_OK) == 0;
}

DirectoryServer::~DirectoryServer() {
    Stop();
}

std::string DirectoryServer::Uri() const {
    return "ldap://" + address_ + ":" + std::to_string(port_);
}

// slapadd -b picks the database whose suffix is `suffix` in the generated slapd.conf, so
// slapd.conf must be written first. Its output is appended to slapd.out, and on failure the whole
// file so far goes into error_.
bool DirectoryServer::Load_(const std::string& suffix, const std::string& ldif) {
    const pid_t pid =
        Spawn({kSlapadd, "-q", "-f", dir_.file("slapd.conf"), "-b", suffix, "-l", ldif},
              dir_.file("slapd.out"));
    if (pid < 0 || WaitExit(pid) != 0) {
        error_ = "slapadd of " + ldif + " failed: " + ReadFile(dir_.file("slapd.out"));
        return false;
    }
    return true;
}

// Makes up to kLaunchAttempts tries, each on a fresh port. slapd is polled every 5 ms for up to
// kStartLimit, and a try ends early when slapd exits. Any try that does not reach a listening
// server is cleaned up by Stop before the next one.
bool DirectoryServer::Launch_() {
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        port_ = FreePort(address_);
        if (port_ == 0) {
            continue;
        }
        pid_ = Spawn({kSlapd, "-f", dir_.file("slapd.conf"), "-h", Uri() + "/", "-d", "0"},
                     dir_.file("slapd.out"));
        if (pid_ < 0) {
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Accepts(address_, port_)) {
                return true;
            }
            int status = 0;
            // WNOHANG reaps an exited slapd without blocking; after that the pid must not be
            // signalled again, hence -1.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // the port was taken meanwhile, or the configuration is wrong
                break;
            }
            Pause(5);
        }
        // Does nothing when slapd already exited; after a timeout it terminates the server that is
        // still running.
        Stop();
    }
    // slapd.out holds the output of every attempt and of the earlier slapadd runs, because Spawn
    // appends.
    error_ = "slapd did not start: " + ReadFile(dir_.file("slapd.out"));
    return false;
}

bool DirectoryServer::StartGlobalCatalog() {
    return Start_(true, "", "127.0.0.1");
}

bool DirectoryServer::Start(const std::string& extraCorpLdif, const std::string& address) {
    return Start_(false, extraCorpLdif, address);
}

void DirectoryServer::Freeze() {
    // The pid_ > 0 guard matters here: kill with -1 would send the signal to every process the
    // test may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
    }
}

void DirectoryServer::Thaw() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

bool DirectoryServer::Start_(bool globalCatalog, const std::string& extraCorpLdif,
                             const std::string& address) {
    // Stored first because Launch_ and Uri read address_.
    address_ = address;
    if (!DirectoryServerAvailable()) {
        error_ = "slapd is not installed";
        return false;
    }
    // Directories for the two domain databases, named in their directory lines below.
    const std::filesystem::path root = dir_.path();
    std::filesystem::create_directories(root / "corp");
    std::filesystem::create_directories(root / "corp2");
    std::string conf;
    conf += "include " + std::string(kCoreSchema) + "\n";
    conf += "include " + IdentityFixture("directory.schema") + "\n";
    conf += "pidfile " + dir_.file("slapd.pid") + "\n";
    conf += "modulepath " + std::string(kModulePath) + "\n";
    conf += "moduleload back_mdb\n";
    conf += "moduleload rwm\n";
    conf += "rootDSE " + IdentityFixture("rootdse.ldif") + "\n";
    // userPassword can only be used to bind, not read; every other attribute is readable by
    // anyone, anonymous clients included.
    conf += "access to attrs=userPassword by anonymous auth by * none\n";
    conf += "access to * by * read\n";
    // Empty keeps slapd's default limit; SetSizeLimit must be called before Start for the value to
    // take effect.
    if (!sizeLimit_.empty()) {
        conf += "sizelimit " + sizeLimit_ + "\n";
    }
    if (globalCatalog) {
        // Searches from the empty base cover the whole forest, as on a global catalog.
        conf += "defaultsearchbase \"dc=example,dc=com\"\n";
    }
    // One mdb database per domain. In the global-catalog form each one is marked subordinate, so
    // the dc=example,dc=com database added below glues them into one tree. In both forms the rwm
    // overlay maps the fixture's fixtureClassChain attribute to structuralObjectClass.
    for (const char* domain : {"corp", "corp2"}) {
        conf += "database mdb\nmaxsize 67108864\n";
        conf += "suffix \"dc=" + std::string(domain) + ",dc=example,dc=com\"\n";
        if (globalCatalog) {
            conf += "subordinate\n";
        }
        conf += "directory " + (root / domain).string() + "\n";
        conf += "index objectClass,sAMAccountName,objectSid eq\n";
        conf += "overlay rwm\nrwm-map attribute structuralObjectClass fixtureClassChain\n";
    }
    if (globalCatalog) {
        std::filesystem::create_directories(root / "forest");
        conf += "database mdb\nmaxsize 67108864\nsuffix \"dc=example,dc=com\"\n";
        conf += "directory " + (root / "forest").string() + "\n";
        WriteFile(dir_.file("forest.ldif"),
                  "dn: dc=example,dc=com\nobjectClass: domainDNS\ndc: example\n");
    }
    WriteFile(dir_.file("slapd.conf"), conf);
    // Loads run in order and stop at the first failure, whose error_ is kept. The forest root is
    // loaded only for the global catalog.
    if ((globalCatalog && !Load_("dc=example,dc=com", dir_.file("forest.ldif"))) ||
        !Load_("dc=corp,dc=example,dc=com", IdentityFixture("corp.ldif")) ||
        !Load_("dc=corp2,dc=example,dc=com", IdentityFixture("corp2.ldif"))) {
        return false;
    }
    // Loaded after corp.ldif into the same database, so extra entries can sit below the fixture's
    // corp entries.
    if (!extraCorpLdif.empty()) {
        WriteFile(dir_.file("extra.ldif"), extraCorpLdif);
        if (!Load_("dc=corp,dc=example,dc=com", dir_.file("extra.ldif"))) {
            return false;
        }
    }
    return Launch_();
}

// SIGCONT is sent first so a server stopped by Freeze can act on SIGTERM. It then gets 500 checks
// 10 ms apart, about 5 s, before SIGKILL and a blocking wait.
void DirectoryServer::Stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        Pause(10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace testsupport
