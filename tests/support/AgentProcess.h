#pragma once
// Runs a real program (KivAgent, ...) copied into a temporary install directory.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

class InstallDir {
  public:
    // Copies the named programs from build/bin into a fresh directory.
    explicit InstallDir(const std::vector<std::string>& programs = {"KivAgent"});
    std::string path(const std::string& name) const { return dir_.file(name); }
    const std::filesystem::path& root() const { return dir_.path(); }
    void writeIni(const std::string& content) const;
    std::string log(const std::string& name = "KivAgent.log") const;

  private:
    TempDir dir_;
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args = {});
    pid_t pid() const { return pid_; }
    bool signal(int signo) const;
    // The exit status as from waitpid (-1 on time-out, leaving the process running).
    int wait(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
};

// Polls until the predicate holds or the time-out passes.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        struct timespec pause {
            0, 10 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
    }
    return true;
}

}  // namespace testsupport
