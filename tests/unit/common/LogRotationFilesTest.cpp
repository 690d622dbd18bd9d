// The file operations rotation relies on, with the Windows semantics it expects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log/ZLibArchive.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LogRotationFiles, DirectoriesMovesAndDeletes) {
    TempDir dir;
    const std::string sub = dir.file("ts_logs");
    EXPECT_TRUE(platform::CreateDirectory(sub));
    EXPECT_TRUE(platform::CreateDirectory(sub));  // existing is fine
    // No parents are created: a missing intermediate directory makes it fail.
    EXPECT_FALSE(platform::CreateDirectory(dir.file("a/b")));
    WriteFile(dir.file("plain"), "x");
    // A plain file at the path counts as failure, not as an existing directory.
    EXPECT_FALSE(platform::CreateDirectory(dir.file("plain")));

    WriteFile(dir.file("from"), "from");
    WriteFile(dir.file("to"), "to");
    EXPECT_FALSE(platform::MoveFile(dir.file("from"), dir.file("to")));  // never replaces
    EXPECT_EQ(ReadFile(dir.file("to")), "to");
    EXPECT_TRUE(platform::DeleteFile(dir.file("to")));
    // DeleteFile reports false for a file that is already gone.
    EXPECT_FALSE(platform::DeleteFile(dir.file("to")));
    // Once the target is gone the move succeeds and the source name no longer exists.
    EXPECT_TRUE(platform::MoveFile(dir.file("from"), dir.file("to")));
    EXPECT_EQ(ReadFile(dir.file("to")), "from");
    EXPECT_FALSE(fs::exists(dir.file("from")));
}

TEST(LogRotationFiles, AttributesAndReadOnly) {
    TempDir dir;
    const std::string file = dir.file("f");
    WriteFile(file, "x");
    // A missing path yields kInvalidFileAttributes; a regular file reports exactly
    // kFileAttributeNormal, with no other bits set.
    EXPECT_EQ(platform::GetFileAttributes(dir.file("absent")), platform::kInvalidFileAttributes);
    EXPECT_EQ(platform::GetFileAttributes(file), platform::kFileAttributeNormal);
    // Only the directory bit is checked for a directory.
    EXPECT_NE(platform::GetFileAttributes(dir.path().string()) & platform::kFileAttributeDirectory,
              0u);

    // Setting read-only and then normal round-trips, each read back as exactly the value set.
    ASSERT_TRUE(platform::SetFileAttributes(file, platform::kFileAttributeReadOnly));
    EXPECT_EQ(platform::GetFileAttributes(file), platform::kFileAttributeReadOnly);
    ASSERT_TRUE(platform::SetFileAttributes(file, platform::kFileAttributeNormal));
    EXPECT_EQ(platform::GetFileAttributes(file), platform::kFileAttributeNormal);
}

TEST(LogRotationFiles, ListingMatchesPatternWithoutRegardToCase) {
    TempDir dir;
    WriteFile(dir.file("a.log.gz"), "a");
    WriteFile(dir.file("B.LOG.GZ"), "b");
    WriteFile(dir.file("c.log"), "c");
    WriteFile(dir.file(".hidden.gz"), "h");
    fs::create_directory(dir.file("d.gz"));
    // The time set here must come back unchanged in the listing entry.
    ASSERT_TRUE(platform::SetFileLastWriteTime(dir.file("a.log.gz"), 1394208309));

    std::vector<platform::FindData> found;
    // *.gz matches B.LOG.GZ regardless of case, and also the dot file and the directory d.gz, but
    // not c.log.
    ASSERT_TRUE(platform::FindFiles(dir.file("*.gz"), found));
    std::vector<std::string> names;
    for (const auto& entry : found) {
        names.push_back(entry.name);
        if (entry.name == "a.log.gz") {
            EXPECT_EQ(entry.lastWriteTime, 1394208309);
            EXPECT_EQ(entry.size, ReadFile(dir.file("a.log.gz")).size());
        }
        EXPECT_EQ((entry.attributes & platform::kFileAttributeDirectory) != 0,
                  entry.name == "d.gz");
    }
    // std::sort compares bytes, so '.' sorts before 'B' and 'B' before 'a' in the expected list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.gz", "B.LOG.GZ", "a.log.gz", "d.gz"}));

    // No match is success with an empty result, and the earlier entries are gone, so FindFiles
    // replaces the vector's contents.
    ASSERT_TRUE(platform::FindFiles(dir.file("*.zip"), found));
    EXPECT_TRUE(found.empty());
    // A missing directory in the pattern makes the call itself fail.
    EXPECT_FALSE(platform::FindFiles(dir.file("absent/*.gz"), found));
}

TEST(LogRotationFiles, DiskSpaceOfTheFileSystemOfAPath) {
    TempDir dir;
    WriteFile(dir.file("f"), "x");
    // Both a directory and a file inside it are accepted as the path that names the file system.
    for (const std::string& path : {dir.path().string(), dir.file("f")}) {
        uint64_t total = 0;
        uint64_t available = 0;
        ASSERT_TRUE(platform::GetDiskSpace(path, total, available)) << path;
        EXPECT_GT(total, 0u) << path;
        EXPECT_LE(available, total) << path;
    }
    uint64_t total = 0;
    uint64_t available = 0;
    // A path whose parent directory does not exist fails.
    EXPECT_FALSE(platform::GetDiskSpace(dir.file("absent/f"), total, available));
}

TEST(LogRotationFiles, CreationAndLastWriteTimes) {
    TempDir dir;
    const std::string file = dir.file("f");
    const int64_t before = platform::CurrentUnixTime();
    WriteFile(file, "x");
    const int64_t after = platform::CurrentUnixTime();
    // Moving the write time an hour past the creation window keeps the two times apart, so the
    // check below can tell a real birth time from the fallback.
    ASSERT_TRUE(platform::SetFileLastWriteTime(file, before + 3600));

    int64_t creation = 0;
    int64_t lastWrite = 0;
    ASSERT_TRUE(platform::GetFileTimes(file, creation, lastWrite));
    EXPECT_EQ(lastWrite, before + 3600);
    // Birth time where the file system keeps one, else the last-write time.
    EXPECT_TRUE((creation >= before && creation <= after) || creation == lastWrite) << creation;
    EXPECT_FALSE(platform::GetFileTimes(dir.file("absent"), creation, lastWrite));
}

TEST(LogRotationFiles, SharedStreamAppends) {
    TempDir dir;
    const std::string file = dir.file("f");
    WriteFile(file, "one\n");
    // "a+" appends: the earlier line stays and the new one follows it.
    std::FILE* stream = platform::OpenFileShared(file, "a+");
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(std::fputs("two\n", stream), 0);
    EXPECT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(ReadFile(file), "one\ntwo\n");
    // A missing parent directory is not created; the call returns nullptr.
    EXPECT_EQ(platform::OpenFileShared(dir.file("absent/f"), "a+"), nullptr);
}

TEST(LogRotationFiles, LogsAndArchivesAreMadeForTheOwnerAndGroupOnlyAndNeverThroughALink) {
    TempDir dir;
    const std::string log = dir.file("KivAgent.log");
    std::FILE* stream = platform::OpenFileShared(log, "a+");
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    struct stat status {};
    ASSERT_EQ(::stat(log.c_str(), &status), 0);
    // Mode bits only: a new log gets 0640, read and write for the owner and read for the group.
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    // A file that everyone could read is brought down to the same mode when written.
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    stream = platform::OpenFileShared(log, "a+");
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    ASSERT_EQ(::stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    const std::string data = "archived line\n";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    CGZibArchive gz;
    // Archive returns 1 on success and 0 on failure; both archive kinds create their files with
    // the same 0640 mode.
    ASSERT_EQ(gz.Archive(bytes, data.size(), dir.file("a.gz")), 1);
    CZLibArchive plain;
    ASSERT_EQ(plain.Archive(bytes, data.size(), dir.file("a.z")), 1);
    for (const char* name : {"a.gz", "a.z"}) {
        ASSERT_EQ(::stat(dir.file(name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u) << name;
    }

    // A link in a log's or an archive's place is refused, its target left alone.
    const std::string target = dir.file("target");
    WriteFile(target, "kept\n");
    for (const char* name : {"link.log", "link.gz"}) {
        ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0);
    }
    EXPECT_EQ(platform::OpenFileShared(dir.file("link.log"), "a+"), nullptr);
    // Both the open and the archive fail on the link, and the target's text stays "kept".
    EXPECT_EQ(gz.Archive(bytes, data.size(), dir.file("link.gz")), 0);
    EXPECT_EQ(ReadFile(target), "kept\n");
}

}  // namespace
