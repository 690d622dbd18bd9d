/*
 * These tests start the kivconfig binary from a temporary install directory as a child process
 * with piped output. Each test checks its exit code, its stdout and stderr, and the DAZaver.ini
 * left behind. Refused input exits 1 and leaves the file untouched. Read-only commands create no
 * file. A change that is saved but not delivered exits 3, and a change that is saved and delivered
 * exits 0. The change tests run inside a network namespace, so a CommandListener can be the agent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CommandListener.h"
#include "setting_tool/core/ToolStrings.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Pipe.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

// code stays -1 when the process could not start or did not exit normally.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

Outcome RunKivConfig(const testsupport::InstallDir& dir, const std::vector<std::string>& args) {
    testsupport::PipedProcess process;
    Outcome run;
    if (!process.start(dir.path("kivconfig"), args)) {
        return run;
    }
    // Closing stdin means a child that reads input meets end of file instead of waiting.
    process.closeStdin();
    // Waits up to 20 seconds for the child.
    const int status = process.wait(std::chrono::seconds(20));
    // Decodes the POSIX wait status. Zero in the low 7 bits means a normal exit, and the exit code
    // sits in bits 8 to 15: status 0x0300 gives 3. A signal death or a negative status gives -1.
    run.code = status >= 0 && (status & 0x7F) == 0 ? (status >> 8) & 0xFF : -1;
    run.out = process.output();
    run.err = process.errorOutput();
    return run;
}

// Expectations use the tool's own string table, so they follow any change to the message text.
std::string Text(uint32_t id) {
    return LoadToolString(id);
}

TEST(KivConfig, RefusesWhatTheDialogsRefuse) {
    const std::string ini = "[Exception]\nHostIpNum=1\nHostIp0=10.0.0.1\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case pairs arguments with text expected in stderr. Incomplete addresses, duplicates, a
    // mask that does not fit, absent entries, relative paths, an out-of-range level and missing
    // arguments must all be refused.
    const Case cases[] = {
        {{"exception", "add", "host", "10.0.0.255"}, Text(IDS_INVALID_IP)},
        {{"exception", "add", "host", "10.0.0.1"}, Text(IDS_HOST_DUPLICATE)},
        {{"exception", "add", "host", "10.0.0"}, Text(IDS_INVALID_IP)},
        {{"exception", "add", "network", "192.168.1.0", "255.0.0.0"}, Text(IDS_INVALID_MASK)},
        {{"exception", "delete", "host", "10.0.0.2"}, "no host entry '10.0.0.2'"},
        {{"backend", "add", "relative/path"}, "not the full path of a program file"},
        {{"level", "agent", "5"}, "is not a log level"},
        {{"exception", "add", "host"}, "usage: kivconfig"},
        {{"box", "10.0.0.255"}, Text(IDS_INVALID_IP)},
        {{"box", "box.example.com"}, Text(IDS_INVALID_IP)},
        {{"box"}, "usage: kivconfig"},
    };
    testsupport::InstallDir dir({"kivconfig"});
    for (const Case& c : cases) {
        // The file is rewritten before every case, so a case that wrongly wrote is caught by its
        // own comparison and cannot affect the next.
        dir.writeIni(ini);
        // --no-notify comes first, so no case contacts an agent.
        std::vector<std::string> args = {"--no-notify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = RunKivConfig(dir, args);
        EXPECT_EQ(run.code, 1) << c.args.back();
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(testsupport::ReadFile(dir.path("DAZaver.ini")), ini) << c.args.back();
    }
}

// Collects the relative path of every file and directory below a directory, so that any file
// created anywhere in the tree changes the set.
std::set<std::string> Entries(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        names.insert(entry.path().lexically_relative(directory).string());
    }
    return names;
}

TEST(KivConfig, ReadOnlyCommandsWriteNothing) {
    testsupport::InstallDir dir({"kivconfig"});
    dir.writeIni("[Logger]\nKivSetTool=4\n");
    testsupport::TempDir runtime;  // no agent has written a status here
    testsupport::ScopedEnvironment environment;
    // Points the status lookup at an empty directory, so status finds no agent.
    environment.set("KIV_RUN_DIR", runtime.path().string());
    const std::set<std::string> before = Entries(dir.root());
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // status exits 4 when no agent status exists; --help exits 0.
    const Case cases[] = {{{"status"}, 4}, {{"--help"}, 0}};
    for (const Case& c : cases) {
        const Outcome run = RunKivConfig(dir, c.args);
        EXPECT_EQ(run.code, c.code) << c.args[0] << run.out << run.err;
        EXPECT_EQ(Entries(dir.root()), before) << c.args[0];
        EXPECT_TRUE(Entries(runtime.path()).empty()) << c.args[0];
    }
    // A change at the same level does log (and so creates the log directory).
    EXPECT_EQ(RunKivConfig(dir, {"--no-notify", "level", "agent", "1"}).code, 0);
    // The log file is created under LOG in the install root.
    EXPECT_TRUE(std::filesystem::exists(dir.root() / "LOG" / "kivconfig.log"));
}

TEST(KivConfig, ChangesTheFileAndNotifiesTheAgent) {
    // The whole scenario runs in a child process with its own network namespace.
    const testsupport::ChildResult result = testsupport::RunInNetNamespace([] {
        testsupport::InstallDir dir({"kivconfig"});
        Outcome run = RunKivConfig(dir, {"exception", "add", "host", "10.0.0.1"});
        // The file is saved but no agent answers, so both messages go to stderr and the exit code
        // is 3.
        EXPECT_EQ(run.code, 3) << "nothing listens";
        EXPECT_EQ(run.err, Text(IDS_SAVE_SUCCESS) + Text(IDS_NOTIFY_FAILED));

        CommandListener agent;
        ASSERT_TRUE(agent.listening());
        // Replaces the host entry with a range. After this the file has no host keys left.
        run = RunKivConfig(
            dir, {"exception", "edit", "host", "10.0.0.1", "range", "10.0.0.1", "10.0.0.9"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, Text(IDS_SAVE_SUCCESS) + Text(IDS_NOTIFY_SUCCESS));
        run = RunKivConfig(dir, {"level", "agent", "Debug"});
        EXPECT_EQ(run.code, 0) << run.err;
        run = RunKivConfig(dir, {"box", "192.168.1.1"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, Text(IDS_SAVE_SUCCESS) + Text(IDS_NOTIFY_SUCCESS));
        // Sections appear in the order they were first written, separated by blank lines. The
        // level name Debug is stored as 4.
        EXPECT_EQ(testsupport::ReadFile(dir.path("DAZaver.ini")),
                  "[Exception]\nRangeIpNum=1\nRangeIp0=10.0.0.1-10.0.0.9\n\n[Logger]\nKivAgent=4\n"
                  "\n[Device]\nKestrixIp=192.168.1.1\n");
        const std::vector<CommandListener::Delivery> deliveries = agent.deliveries();
        // Three records, one per change made after the listener started. The first add came before
        // it and was not delivered.
        ASSERT_EQ(deliveries.size(), 3u);
        // Only the first byte of the IP list record is checked.
        EXPECT_EQ(deliveries[0].bytes[0], 3);
        EXPECT_EQ(deliveries[1].bytes,
                  std::string("\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x04\0\0\0", 20));
        // Command 4 with flag 1 and the address as it goes on the wire.
        EXPECT_EQ(deliveries[2].bytes,
                  std::string("\x04\0\0\0\x01\0\0\0\xC0\xA8\x01\x01\0\0\0\0\0\0\0\0", 20));

        // show prints every page. KivSetTool is absent from the file and is listed as Error (1).
        run = RunKivConfig(dir, {"show"});
        EXPECT_EQ(run.out,
                  "Destination Exception List\n"
                  "  IP Address Range     10.0.0.1-10.0.0.9\n"
                  "Backend-Service\n"
                  "  (none)\n"
                  "Box Address\n"
                  "  192.168.1.1\n"
                  "Diagnostic Log Level\n"
                  "  KivAgent             Debug (4)\n"
                  "  Kiv Set Tool         Error (1)\n");
    });
    // Without namespaces the test is skipped; otherwise the child must have passed.
    if (result == testsupport::ChildResult::Unavailable) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    EXPECT_EQ(result, testsupport::ChildResult::Passed);
}

}  // namespace
