/*
 * Writes passwd and group files into a temporary directory and builds the environment that points
 * nss_wrapper at them. RunProgram runs a program with a merged environment, collecting its stdout
 * and stderr together until a deadline. Environment()'s entries can be passed as RunProgram's
 * `environment`, where each replaces any inherited variable of the same name.
 */
#include "tests/support/NssWrapper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* kLibrary = "libnss_wrapper.so";

// An entry without '=' counts as a name in full.
std::string VariableName(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

NssWrapperFiles::NssWrapperFiles(const std::string& passwd, const std::string& group) {
    WriteFile(PasswdPath(), passwd);
    WriteFile(GroupPath(), group);
}

std::vector<std::string> NssWrapperFiles::Environment(const std::vector<std::string>& extra) const {
    // Passed to RunProgram, this LD_PRELOAD replaces an inherited one rather than extending it.
    std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + kLibrary,
        "NSS_WRAPPER_PASSWD=" + PasswdPath(),
        "NSS_WRAPPER_GROUP=" + GroupPath(),
        // A sanitizer build's runtime insists on coming first; the wrapper comes before it.
        "ASAN_OPTIONS=verify_asan_link_order=0",
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

// Checks the usual library directories in order and returns true at the first that holds the file;
// the library is not loaded.
bool NssWrapperAvailable() {
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / kLibrary)) {
            return true;
        }
    }
    return false;
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::chrono::milliseconds limit) {
    ProgramRun run;
    std::vector<std::string> variables;
    // Each inherited variable whose name matches any entry of `environment` is dropped before all
    // entries are appended: inherited PATH=/bin with the entry PATH=/x leaves only PATH=/x.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& change : environment) {
            replaced = replaced || VariableName(change) == VariableName(text);
        }
        if (!replaced) {
            variables.push_back(text);
        }
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    // envp and argv point into variables and argStrings, which stay unchanged from here until
    // execve.
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    const pid_t pid = ::fork();
    // Stdout and stderr share one pipe, so output holds both interleaved; 127 is the exit code
    // when execve fails.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is already closed, so read reaches end of file once the child's
    // copies close.
    if (pid < 0) {
        ::close(out[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads until end of file or the deadline; after a poll time-out or EINTR the remaining time
    // is recomputed, and a reached deadline kills the child so the waitpid below cannot block.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t length = ::read(out[0], buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<size_t>(length));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The status counts only when the deadline has not passed by now; otherwise it becomes -1 even
    // if the child had just exited on its own.
    run.status = std::chrono::steady_clock::now() < deadline ? status : -1;
    return run;
}

}  // namespace testsupport
