// The provider's crash dump inside real programs: the loader loads KivDriver at the first
// connect, and the provider hooks only the fault signals the program left alone. A crash still
// ends as the program's own: the fault happens again under the default action, so whoever
// looks (here a tracing parent) sees the program's faulting address.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MonitoredHost.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::MonitoredHost;

const std::string kFaultProbe = std::string(KIV_TEST_BIN_DIR) + "/fault_probe";

// A traced run: the record of every SIGSEGV the program received, its end and its output.
struct TracedRun {
    std::vector<siginfo_t> faults;
    int status = -1;
    std::string out;
};

class DriverCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network, routes and /dev/shm";
        }
        ASSERT_TRUE(host_.SetUp());
        // The dump lies next to the program: a copy in a directory of its own.
        chmod(dir_.path().c_str(), 0755);
        program_ = dir_.file("fault_probe");
        fs::copy_file(kFaultProbe, program_);
        chmod(program_.c_str(), 0755);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> all;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            all.emplace_back(*entry);
        }
        const char* asan = getenv("ASAN_OPTIONS");
        all.push_back("LD_PRELOAD=" + std::string(KIV_BIN_DIR) + "/libkivws2.so");
        all.push_back("KIV_SYSTEM_DIR=" + host_.systemDir().path().string());
        all.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                      ":verify_asan_link_order=0");
        return all;
    }
    std::vector<std::string> arguments(const std::string& mode) const {
        return {program_, MonitoredHost::kRemote, std::to_string(host_.listenerPort()), mode};
    }

    // Starts the program with the loader preloaded.
    bool start(testsupport::PipedProcess& probe, const std::string& mode) const {
        const std::vector<std::string> args = arguments(mode);
        testsupport::ScopedEnvironment environment;
        environment.set("LD_PRELOAD", std::string(KIV_BIN_DIR) + "/libkivws2.so");
        environment.set("KIV_SYSTEM_DIR", host_.systemDir().path().string());
        return probe.start(args[0], {args.begin() + 1, args.end()});
    }

    // Runs the program under ptrace (no other tracer can be in the way of a child that asks to
    // be traced) and records each SIGSEGV as the kernel delivered it, passing every signal on.
    TracedRun runTraced(const std::string& mode) const {
        TracedRun run;
        std::vector<std::string> args = arguments(mode);
        std::vector<std::string> env = environment();
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        for (std::string& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            return run;
        }
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool first = true;
        for (;;) {
            int status = 0;
            const pid_t ended = waitpid(child, &status, WNOHANG);
            if (ended == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    ADD_FAILURE() << "the traced program did not end";
                    break;
                }
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (ended < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
                run.status = status;
                break;
            }
            int deliver = WSTOPSIG(status);
            if (first && deliver == SIGTRAP) {
                first = false;  // the stop at exec
                ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_EXITKILL);
                deliver = 0;
            } else if (deliver == SIGSEGV) {
                siginfo_t info{};
                ptrace(PTRACE_GETSIGINFO, child, nullptr, &info);
                run.faults.push_back(info);
            }
            ptrace(PTRACE_CONT, child, nullptr,
                   reinterpret_cast<void*>(static_cast<long>(deliver)));
        }
        char buffer[4096];
        ssize_t length;
        while ((length = read(out[0], buffer, sizeof buffer)) > 0) {
            run.out.append(buffer, static_cast<size_t>(length));
        }
        close(out[0]);
        return run;
    }

    std::vector<std::string> dumps() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().extension() == ".dmp") {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    MonitoredHost host_;
    testsupport::TempDir dir_;
    std::string program_;
};

TEST_F(DriverCrash, AProgramsOwnBusHandlerStaysWhileTheFaultItLeftAloneIsHooked) {
    testsupport::PipedProcess probe;
    ASSERT_TRUE(start(probe, "own-sigbus"));
    probe.closeStdin();
    const int status = probe.wait(20s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe.errorOutput();
    EXPECT_NE(probe.output().find("sigbus=own"), std::string::npos) << probe.output();
    // SIGSEGV was at its default: the provider took it, so it was loaded and looked.
    EXPECT_NE(probe.output().find("sigsegv=other"), std::string::npos) << probe.output();
}

TEST_F(DriverCrash, ACrashEndsWithTheProgramsOwnFaultAfterTheDump) {
    const TracedRun run = runTraced("segv");
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV)
        << "status " << run.status << ": " << run.out;
    const size_t at = run.out.find("fault_address=");
    ASSERT_NE(at, std::string::npos) << run.out;
    const auto address =
        static_cast<uintptr_t>(std::strtoull(run.out.c_str() + at + 14, nullptr, 16));
    // Once into the provider's handler, once more after it returned, each time the program's
    // own fault: never a signal raised by the handler.
    ASSERT_EQ(run.faults.size(), 2u);
    for (const siginfo_t& info : run.faults) {
        EXPECT_EQ(info.si_code, SEGV_ACCERR);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(info.si_addr), address);
    }
    EXPECT_EQ(dumps().size(), 1u);
}

TEST_F(DriverCrash, ADumpNeverReplacesAFileOfItsName) {
    // Files under every name the dump could take in the next seconds.
    std::vector<std::string> planted;
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t <= now + 20; ++t) {
        tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y.%m.%d-%H.%M.%S", &local);
        planted.push_back(program_ + "-" + stamp + ".dmp");
        std::ofstream(planted.back()) << "planted";
    }
    const TracedRun run = runTraced("segv");
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << run.out;
    EXPECT_EQ(run.faults.size(), 2u);
    EXPECT_EQ(dumps().size(), planted.size());
    for (const std::string& path : planted) {
        EXPECT_EQ(testsupport::ReadFile(path), "planted") << path;
    }
}

TEST_F(DriverCrash, AFaultSignalSentByAnotherProcessWritesNoDump) {
    testsupport::PipedProcess probe;
    ASSERT_TRUE(start(probe, "wait"));
    ASSERT_TRUE(probe.waitForOutput("ready", 20s)) << probe.errorOutput();
    ASSERT_EQ(kill(probe.pid(), SIGSEGV), 0);
    const int status = probe.wait(20s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_TRUE(dumps().empty());
}

}  // namespace
