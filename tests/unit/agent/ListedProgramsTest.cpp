// Listed programs recognised by the file a process runs, not the path it shows: a fake of the
// platform's file facts plays processes whose shown path and running file disagree.
#include "agent/resolve/ListedPrograms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/LogCapture.h"

namespace {

using platform::FileIdentity;

// Answers the platform queries from two maps. paths gives the file a listed path names, and
// processes gives each pid the path it shows and the file it runs. Unknown keys return false.
// pathLookups lets a test tell whether the list was looked up again, and now is a clock that moves
// only when a test moves it.
class FakeFiles : public ListedPrograms::Files {
  public:
    // shown and running are set independently, which is how a case makes a process show a listed
    // path while running another file.
    struct Process {
        std::u16string shown;
        FileIdentity running;
    };
    bool PathIdentity(const std::u16string& path, FileIdentity& id) override {
        // Counted before the lookup, so failed lookups such as /opt/gone/app count as well.
        ++pathLookups;
        const auto found = paths.find(path);
        if (found == paths.end()) {
            return false;
        }
        id = found->second;
        return true;
    }
    // Reports the file the process runs, never the file its shown path names.
    bool ProcessImageIdentity(uint32_t pid, FileIdentity& id) override {
        const auto found = processes.find(pid);
        if (found == processes.end()) {
            return false;
        }
        id = found->second.running;
        return true;
    }
    bool ProcessImagePath(uint32_t pid, std::u16string& path) override {
        const auto found = processes.find(pid);
        if (found == processes.end()) {
            return false;
        }
        path = found->second.shown;
        return true;
    }
    // NowMs returns now unchanged, so refresh and per-minute limits move only when a test adds to
    // now.
    int64_t NowMs() override { return now; }

    // Only paths entered here have a file. Any other listed path fails its lookup.
    std::map<std::u16string, FileIdentity> paths;
    std::map<uint32_t, Process> processes;
    int64_t now = 1000;
    int pathLookups = 0;
};

// kTool and kToolLink hold equal values, so they are the same file under two names. kOtherVolume
// differs from kTool only in its first value, which the cases call the volume, and kOwnProgram
// only in its second.
constexpr FileIdentity kTool{1, 100};
constexpr FileIdentity kToolLink{1, 100};  // the same file reached by another path
constexpr FileIdentity kOwnProgram{1, 555};
constexpr FileIdentity kOtherVolume{2, 100};

// The start of every per-process warning. The flood summary begins "WARNING: [Test] '" instead, so
// CountPrefix(kWarning) counts per-process warnings alone.
const std::string kWarning = "WARNING: [Test] PID '";

// The exact per-process warning. For example, WarningFor(101, "/usr/bin/tool") gives "WARNING:
// [Test] PID '101' shows the listed path '/usr/bin/tool' but runs another file: it is not taken
// for the listed program."
std::string WarningFor(uint32_t pid, const std::string& shown) {
    return kWarning + std::to_string(pid) + "' shows the listed path '" + shown +
           "' but runs another file: it is not taken for the listed program.";
}

class ListedProgramsTest : public ::testing::Test {
  protected:
    // Lists /usr/bin/tool, which has a file, and /opt/gone/app, which has none here. tool-link is
    // not listed, but it names the same file as the listed tool.
    ListedProgramsTest() {
        files_.paths[u"/usr/bin/tool"] = kTool;
        files_.paths[u"/usr/local/bin/tool-link"] = kToolLink;
        programs_.SetPaths({u"/usr/bin/tool", u"/opt/gone/app"});
    }

    // Declared first, so the capture already exists when programs_ is constructed.
    testsupport::LogCapture log_;
    FakeFiles files_;
    // Constructed after files_, which it takes by reference, so the declaration order matters.
    // "Test" is the tag inside every line it logs.
    ListedPrograms programs_{"Test", files_};
};

TEST_F(ListedProgramsTest, TheFileARunsDecidesNotThePathItShows) {
    const struct {
        const char* what;
        FakeFiles::Process process;
        bool listed;
        bool warned;
    } cases[] = {
        {"the listed file at its path", {u"/usr/bin/tool", kTool}, true, false},
        {"the listed file by another name", {u"/usr/local/bin/tool-link", kToolLink}, true, false},
        {"another file bound over the listed path", {u"/usr/bin/tool", kOwnProgram}, false, true},
        {"the listed path in another letter case", {u"/USR/BIN/TOOL", kOwnProgram}, false, true},
        {"the same index on another volume", {u"/usr/bin/tool", kOtherVolume}, false, true},
        {"a listed path that names no file here", {u"/opt/gone/app", kTool}, true, false},
        {"a listed path that names no file here, another file",
         {u"/opt/gone/app", kOwnProgram},
         false,
         true},
        {"an unlisted program", {u"/usr/bin/other", kOwnProgram}, false, false},
    };
    // Pre-incremented in the loop, so the first case runs as pid 101. The refresh check below
    // reuses that pid.
    uint32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pid per case, so the one-warning-per-process rule cannot hide a later case's
        // warning.
        files_.processes[++pid] = c.process;
        EXPECT_EQ(programs_.Runs(pid), c.listed);
        // Narrows each char16_t to char. This suits these paths, which are all ASCII.
        std::string shown(c.process.shown.begin(), c.process.shown.end());
        EXPECT_EQ(log_.Count(WarningFor(pid, shown)), c.warned ? 1u : 0u);
    }
    // The fake knows neither pid, so both process queries fail and nothing is taken for a listed
    // program.
    EXPECT_FALSE(programs_.Runs(99999)) << "no such process";
    EXPECT_FALSE(programs_.Runs(0));
    // The listed path without a file is named once, not at every refresh.
    files_.now += 10 * ListedPrograms::kRefreshMs;
    EXPECT_TRUE(programs_.Runs(101));
    EXPECT_EQ(log_.Count("WARNING: [Test] listed path '/opt/gone/app' names no file the agent can "
                         "see: no process is taken for that program."),
              1u);
    // A single listed-path warning over all cases and the refresh.
    EXPECT_EQ(log_.CountPrefix("WARNING: [Test] listed path '"), 1u);
}

TEST_F(ListedProgramsTest, AProcessIsWarnedAboutOnceAndAFloodInAFewLines) {
    // Shows the listed path but runs kOwnProgram, so every check of pid 7 refuses it.
    files_.processes[7] = {u"/usr/bin/tool", kOwnProgram};
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(programs_.Runs(7));
    }
    // Five refusals of pid 7, one warning.
    EXPECT_EQ(log_.CountPrefix(kWarning), 1u);
    // A thousand processes within the minute: a few lines, then the count with the next minute.
    for (uint32_t pid = 1000; pid < 2000; ++pid) {
        files_.processes[pid] = {u"/usr/bin/tool", kOwnProgram};
        EXPECT_FALSE(programs_.Runs(pid));
    }
    EXPECT_EQ(log_.CountPrefix(kWarning), ListedPrograms::kWarningsPerMinute);
    // A minute later the next warning brings the summary of the suppressed count, followed by its
    // own line.
    files_.now += 60000;
    files_.processes[5000] = {u"/usr/bin/tool", kOwnProgram};
    EXPECT_FALSE(programs_.Runs(5000));
    EXPECT_EQ(log_.Count("WARNING: [Test] '991' more processes showed a listed path while "
                         "running another file."),
              1u);
    EXPECT_EQ(log_.Count(WarningFor(5000, "/usr/bin/tool")), 1u);
}

TEST_F(ListedProgramsTest, AReplacedListedFileIsTakenAfterTheNextRefresh) {
    files_.processes[1] = {u"/usr/bin/tool", kTool};
    ASSERT_TRUE(programs_.Runs(1));
    // Snapshot after the first check has looked the list up.
    const int lookups = files_.pathLookups;
    // Within the refresh time the listed files are not looked up again.
    files_.now += ListedPrograms::kRefreshMs - 1;
    EXPECT_TRUE(programs_.Runs(1));
    EXPECT_EQ(files_.pathLookups, lookups);

    // The program installed anew: the new file is the listed one, the old file no longer.
    constexpr FileIdentity kNewTool{1, 101};
    files_.paths[u"/usr/bin/tool"] = kNewTool;
    files_.processes[2] = {u"/usr/bin/tool", kNewTool};
    // Brings the time since the last lookup to exactly kRefreshMs, so the next check looks the
    // list up again.
    files_.now += 1;
    EXPECT_TRUE(programs_.Runs(2));
    // Pid 1 still runs kTool, which the listed path no longer names, so it is no longer taken.
    EXPECT_FALSE(programs_.Runs(1));
    EXPECT_GT(files_.pathLookups, lookups);
}

TEST_F(ListedProgramsTest, AnEmptyListLooksAtNoProcess) {
    // Replaces the constructor's two-path list with nothing.
    programs_.SetPaths({});
    files_.processes[3] = {u"/usr/bin/tool", kTool};
    EXPECT_TRUE(programs_.Empty());
    EXPECT_FALSE(programs_.Runs(3));
    // No path is looked up at all, even though a process shows a path that was listed before.
    EXPECT_EQ(files_.pathLookups, 0);
    // A new list is looked up at the next check.
    programs_.SetPaths({u"/usr/bin/tool"});
    EXPECT_TRUE(programs_.Runs(3));
}

}  // namespace
