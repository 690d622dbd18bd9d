// The crash handler's Windows form: a fatal error of any kind leaves one minidump beside the
// program, named as on every platform, and the process ends with exit code 1.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "tests/support/TempDir.h"
#include "tests/windows/ChildProcess.h"

namespace {

std::vector<std::filesystem::path> DumpsIn(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".dmp") {
            dumps.push_back(entry.path());
        }
    }
    return dumps;
}

// A copy of the crash program in a directory of its own, where its dumps go.
struct CrashRun {
    const char16_t* kind;
    testsupport::TempDir dir;
    testsupport::ChildProcess child;

    bool Start() {
        const std::filesystem::path program = dir.path() / "crash_child.exe";
        return std::filesystem::copy_file(std::filesystem::path(platform::ToUtf8(
                                              testsupport::TestProgram(u"crash_child.exe"))),
                                          program) &&
               child.Start(platform::FromUtf8(program.string()), kind);
    }
};

TEST(WindowsCrashHandler, FatalErrorsLeaveOneMinidumpBesideTheProgram) {
    // All at once: starting a program under Wine takes seconds.
    CrashRun runs[] = {{u"access", {}, {}},    {u"divide", {}, {}}, {u"abort", {}, {}},
                       {u"terminate", {}, {}}, {u"thread", {}, {}}, {u"overflow", {}, {}}};
    for (CrashRun& run : runs) {
        ASSERT_TRUE(run.Start()) << platform::ToUtf8(run.kind);
    }
    for (CrashRun& run : runs) {
        SCOPED_TRACE(platform::ToUtf8(run.kind));
        EXPECT_EQ(run.child.Wait(120000), 1);
        const auto dumps = DumpsIn(run.dir.path());
        ASSERT_EQ(dumps.size(), 1u);
        const std::string name = dumps[0].filename().string();
        EXPECT_EQ(name.rfind("crash_child.exe-1234-", 0), 0u) << name;
        EXPECT_EQ(name.size(), std::string("crash_child.exe-1234-2014.03.07-16.05.09.dmp").size())
            << name;
        EXPECT_EQ(testsupport::ReadFile(dumps[0].string()).substr(0, 4), "MDMP");
    }
}

TEST(WindowsCrashHandler, ProgramThatDoesNotCrashLeavesNoDump) {
    CrashRun run{u"none", {}, {}};
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(run.child.Wait(60000), 0);
    EXPECT_TRUE(DumpsIn(run.dir.path()).empty());
}

}  // namespace
