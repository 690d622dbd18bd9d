/*
 * Drives the host's iptables to add, check and remove a chain of our own in the security table,
 * holding one NFQUEUE rule reached by a jump from OUTPUT. Each call spawns the program directly,
 * with a fixed PATH, stdin from /dev/null and stdout and stderr sharing one pipe, and returns its
 * exit status. Install first clears any rules left in the mangle table, then creates or empties
 * the chain, appends the rule, and inserts the jump at the top of OUTPUT unless it is already
 * there. The backend answer is cached until the program file changes.
 */
#include "platform/posix/kernelform/KernelRules.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace platform::kernelform {

namespace {

const char* IptablesPath() {
    // The first executable path wins; without one, every Iptables call returns -1.
    for (const char* path : {"/usr/sbin/iptables", "/sbin/iptables"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return nullptr;
}

// Runs iptables with fixed arguments and an environment of our own; its first line of output
// goes to `output`. The exit status, -1 when it could not run.
int Iptables(const std::string& table, const std::vector<std::string>& args,
             std::string* output = nullptr) {
    const char* path = IptablesPath();
    if (path == nullptr) {
        if (output != nullptr) {
            *output = "no iptables program";
        }
        return -1;
    }
    // "-w" makes iptables wait for the xtables lock instead of failing while another instance
    // holds it.
    std::vector<std::string> all{path, "-w", "-t", table};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) {
        // The pointers reach into `all`'s strings, which live until the spawn is done.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    char pathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {pathVariable, nullptr};
    int pipeFds[2];
    // Both ends are close-on-exec; the dup2 actions give the child copies on fds 1 and 2 that stay
    // open across exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, path, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char chunk[512];
    ssize_t got = 0;
    // Reads to end of file even past the cap, so the child never blocks on a full pipe.
    while (spawned == 0 && (got = ::read(pipeFds[0], chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        // Once 4096 bytes or more are kept, later chunks are dropped; one chunk can bring the text
        // up to 4607 bytes.
        if (text.size() < 4096) {
            text.append(chunk, static_cast<size_t>(got));
        }
    }
    ::close(pipeFds[0]);
    // A failed spawn leaves no child to wait for.
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) {
        *output = text.substr(0, text.find('\n'));
    }
    // A child killed by a signal reports -1, the same as one that could not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> QueueRule() {
    return {"-p",
            "tcp",
            "--tcp-flags",
            "SYN,ACK,RST,FIN",
            "SYN",
            "-m",
            "addrtype",
            "!",
            "--dst-type",
            "LOCAL",
            "-m",
            "recent",
            "--name",
            kAliveList,
            "--rcheck",
            "--seconds",
            std::to_string(kAliveSeconds),
            "--mask",
            "0.0.0.0",
            "--rsource",
            "-j",
            "NFQUEUE",
            "--queue-num",
            std::to_string(kQueueNumber),
            "--queue-bypass"};
}

int Iptables(const std::vector<std::string>& args, std::string* output = nullptr) {
    return Iptables(kTable, args, output);
}

// Takes the jump and the chain out of `table`; true when none is left.
bool RemoveFrom(const std::string& table) {
    // One jump per pass; a handful covers jumps added twice by hand.
    int jumps = 0;
    // At most 16 deletions; when all 16 succeed more jumps may remain, so the result below is
    // false.
    while (jumps < 16 && Iptables(table, {"-D", "OUTPUT", "-j", kChain}) == 0) {
        ++jumps;
    }
    if (Iptables(table, {"-S", kChain}) != 0) {
        // A failing -S means no chain exists.
        return jumps < 16;  // no chain (and no jump left)
    }
    // Emptied first, since -X refuses a chain that still has rules.
    Iptables(table, {"-F", kChain});
    // Refused while a jump still names the chain.
    return Iptables(table, {"-X", kChain}) == 0;
}

// Where earlier versions set the rules.
constexpr const char* kFormerTable = "mangle";

}  // namespace

bool HaveIptables() {
    return IptablesPath() != nullptr;
}

bool InstallRules(std::string& error) {
    // The result is ignored: leftovers in the old table do not stop the install.
    RemoveFrom(kFormerTable);
    // The chain may be there from an earlier install: empty it and fill it again.
    if (Iptables({"-N", kChain}) != 0 && Iptables({"-F", kChain}, &error) != 0) {
        return false;
    }
    std::vector<std::string> append{"-A", kChain};
    const auto rule = QueueRule();
    append.insert(append.end(), rule.begin(), rule.end());
    if (Iptables(append, &error) != 0) {
        return false;
    }
    if (Iptables({"-C", "OUTPUT", "-j", kChain}) != 0 &&
        Iptables({"-I", "OUTPUT", "1", "-j", kChain}, &error) != 0) {
        return false;
    }
    return true;
}

bool RemoveRules() {
    // Both tables are always tried: the first result is kept before the second removal runs.
    const bool formerGone = RemoveFrom(kFormerTable);
    return RemoveFrom(kTable) && formerGone;
}

IptablesBackend CurrentIptablesBackend() {
    // These statics are shared by all callers and read or written only under `lock`; the stat
    // itself runs outside it.
    static std::mutex lock;
    static struct stat known {};
    static bool asked = false;
    static IptablesBackend backend = IptablesBackend::Unknown;
    const char* path = IptablesPath();
    struct stat program {};
    if (path == nullptr || ::stat(path, &program) != 0) {
        return IptablesBackend::Unknown;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Asks again on the first call or when device, inode or modification time differ, as after
    // another program is placed at the path.
    if (!asked || program.st_dev != known.st_dev || program.st_ino != known.st_ino ||
        program.st_mtim.tv_sec != known.st_mtim.tv_sec ||
        program.st_mtim.tv_nsec != known.st_mtim.tv_nsec) {
        // "iptables v1.8.9 (nf_tables)" or "iptables v1.8.9 (legacy)"
        std::string version;
        Iptables({"-V"}, &version);
        // Unknown when the output names neither backend, including when iptables could not run.
        backend = version.find("(nf_tables)") != std::string::npos ? IptablesBackend::Nftables
                  : version.find("(legacy)") != std::string::npos  ? IptablesBackend::Legacy
                                                                   : IptablesBackend::Unknown;
        known = program;
        asked = true;
    }
    return backend;
}

bool RulesInstalled() {
    std::vector<std::string> check{"-C", kChain};
    const auto rule = QueueRule();
    check.insert(check.end(), rule.begin(), rule.end());
    // The chain's rule is checked only after the jump is found.
    return Iptables({"-C", "OUTPUT", "-j", kChain}) == 0 && Iptables(check) == 0;
}

}  // namespace platform::kernelform
