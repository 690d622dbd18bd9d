/*
 * Supplies the test-side process handling: InstallDir copies the built programs into a temporary
 * directory, which also holds the ini and the LOG directory. ChildProcess forks and execs a
 * program, waits for it with a time-out, and kills it if it is still running when the object goes.
 */
#include "tests/support/AgentProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

InstallDir::InstallDir(const std::vector<std::string>& programs) {
    for (const std::string& program : programs) {
        // copy_file throws std::filesystem::filesystem_error when a program is missing.
        std::filesystem::copy_file(std::filesystem::path(KIV_BIN_DIR) / program,
                                   dir_.path() / program,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

void InstallDir::writeIni(const std::string& content) const {
    WriteFile(dir_.file("DAZaver.ini"), content);
}

std::string InstallDir::log(const std::string& name) const {
    return ReadFile(dir_.file("LOG/" + name));
}

// pid_ stays positive only while a started child has not been reaped, so the kill and waitpid here
// leave no process or zombie behind after a test.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // _exit with 127 when exec fails, so the child runs none of the parent's exit handlers.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid_ > 0;
}

bool ChildProcess::signal(int signo) const {
    return pid_ > 0 && kill(pid_, signo) == 0;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    int status = -1;
    bool ended = WaitUntil(
        [&] {
            pid_t done = waitpid(pid_, &status, WNOHANG);
            // A waitpid error also ends the wait; status is then still -1.
            return done == pid_ || done < 0;
        },
        timeout);
    if (!ended) {
        return -1;
    }
    // Clearing pid_ keeps the destructor from killing a reaped pid; on a time-out pid_ is kept, so
    // the process is killed later.
    pid_ = -1;
    return status;
}

}  // namespace testsupport
