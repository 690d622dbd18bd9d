// Backend-service programs recognised by the file a running process runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/config/BackendList.h"
#include "agent/resolve/BackendServiceApp.h"
#include "agent/resolve/ProcessPath.h"
#include "platform/Text.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// The tests treat this pid as one that no running process has; lookups of it must fail.
constexpr uint32_t kNoSuchPid = 0x7FFFFFF0u;

uint32_t OwnPid() {
    return static_cast<uint32_t>(::getpid());
}

std::string OwnProgram() {
    // The /proc/self/exe link gives the path of the running test binary, which GetProcessFullPath
    // must report for this process.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Every ASCII letter in the other case.
std::string SwapCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

class Port2UsernameBackendTest : public ::testing::Test {
  protected:
    // BackendList is a singleton, so it is cleared here to keep a configured list from reaching
    // other tests.
    ~Port2UsernameBackendTest() override { BackendList::instance().clear(); }

    void configure(const std::vector<std::string>& programs) {
        // For {"/a", "/b"} this writes ProcessNum=2, Path0=/a, Path1=/b. readFromIni then reloads
        // the singleton from that file.
        std::string text = "[Backend]\nProcessNum=" + std::to_string(programs.size()) + "\n";
        for (size_t i = 0; i < programs.size(); ++i) {
            text += "Path" + std::to_string(i) + "=" + programs[i] + "\n";
        }
        const std::string file = dir_.file("DAZaver.ini");
        testsupport::WriteFile(file, text);
        BackendList::instance().readFromIni(platform::FromUtf8(file));
    }

    testsupport::TempDir dir_;
};

TEST_F(Port2UsernameBackendTest, ProcessFullPathIsTheRunningProgram) {
    // The path starts non-empty so the failing lookup below is seen to clear it.
    std::u16string path = u"stale";
    ASSERT_TRUE(process::GetProcessFullPath(OwnPid(), path));
    EXPECT_EQ(platform::ToUtf8(path), OwnProgram());
    EXPECT_FALSE(process::GetProcessFullPath(kNoSuchPid, path));
    EXPECT_TRUE(path.empty());
}

TEST_F(Port2UsernameBackendTest, AListedProgramIsTheFileItsPathNames) {
    const std::string program = OwnProgram();
    ASSERT_NE(SwapCase(program), program);
    const std::string link = dir_.file("link-to-program");
    // The symlink is a second name for the same file. The case listing it second expects a match,
    // so the comparison is by file rather than by path text, and any listed entry can match.
    std::filesystem::create_symlink(program, link);
    // Dropping the path's last character gives a prefix. It must not match, so a partial path is
    // no match.
    const struct {
        const char* what;
        std::vector<std::string> list;
        bool backend;
    } cases[] = {
        {"same path", {program}, true},
        {"another name of the same file", {"/usr/bin/other", link}, true},
        // Here letter case makes another path, which names no file.
        {"other letter case", {SwapCase(program)}, false},
        {"other program", {"/usr/bin/other"}, false},
        {"a prefix of the path", {program.substr(0, program.size() - 1)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.list);
        EXPECT_EQ(IsBackendServiceApp(OwnPid()), c.backend);
        // With any configured list, a pid that no process has is never a backend.
        EXPECT_FALSE(IsBackendServiceApp(kNoSuchPid));
    }
}

TEST_F(Port2UsernameBackendTest, AnEmptyListAnswersWithoutLookingAtTheProcess) {
    testsupport::LogCapture log;
    configure({});
    EXPECT_FALSE(IsBackendServiceApp(OwnPid()));
    // With an empty list, no "PID" debug line is logged, so the process path is not looked up at
    // all.
    EXPECT_EQ(log.CountPrefix("DEBUG: [IsBackendServiceApp] PID '"), 0u);

    configure({"/usr/bin/other"});
    EXPECT_FALSE(IsBackendServiceApp(OwnPid()));
    // Once a list has an entry, the process path is resolved and logged exactly once per call,
    // even when nothing matches.
    EXPECT_EQ(log.Count("DEBUG: [IsBackendServiceApp] PID '" + std::to_string(OwnPid()) +
                        "' is process '" + OwnProgram() + "'."),
              1u);
}

}  // namespace
