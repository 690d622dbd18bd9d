/*
 * Tests that WriteFileReplacing puts a whole new file at the path and that ReadSmallFile reads it
 * back under a size limit. The mode is the one given whatever the umask, a reader of the old file
 * keeps the old contents, and a symbolic link at the path is replaced rather than followed. The
 * replaced path holds a new inode, and the directory holds no extra entry afterwards.
 * ReadSmallFile refuses oversized files, directories and missing paths, each with its own errno.
 */
#include "platform/ReplaceFile.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TempDir.h"

namespace {

TEST(ReplaceFileTest, WritesWithTheModeGivenWhateverTheUmask) {
    testsupport::TempDir temp;
    const std::string path = temp.file("status");
    // A umask of 077 would strip the group and other bits from a plainly created file, so getting
    // 0644 back shows the given mode is applied whatever the umask.
    const mode_t oldMask = ::umask(077);
    ASSERT_TRUE(platform::WriteFileReplacing(path, "one\n", 0644));
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string text;
    ASSERT_TRUE(platform::ReadSmallFile(path, 100, text));
    EXPECT_EQ(text, "one\n");
}

TEST(ReplaceFileTest, ReplacesByRenameAndLeavesNoTemporary) {
    testsupport::TempDir temp;
    const std::string path = temp.file("status");
    ASSERT_TRUE(platform::WriteFileReplacing(path, "first version\n", 0644));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // A reader holding the old file keeps reading it whole.
    FILE* reader = std::fopen(path.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(platform::WriteFileReplacing(path, "second\n", 0644));
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, reader), nullptr);
    std::fclose(reader);
    EXPECT_STREQ(line, "first version\n");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    std::string text;
    ASSERT_TRUE(platform::ReadSmallFile(path, 100, text));
    EXPECT_EQ(text, "second\n");
    // Exactly one entry means the replacement left no temporary file in the directory.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(ReplaceFileTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    testsupport::TempDir temp;
    const std::string target = temp.file("elsewhere");
    ASSERT_TRUE(platform::WriteFileReplacing(target, "keep\n", 0644));
    const std::string path = temp.file("status");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_TRUE(platform::WriteFileReplacing(path, "new\n", 0644));
    std::string text;
    ASSERT_TRUE(platform::ReadSmallFile(target, 100, text));
    EXPECT_EQ(text, "keep\n");
    struct stat st {};
    // lstat looks at the path itself, not at the link target: the path is now a regular file,
    // while the target kept "keep\n".
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ReplaceFileTest, ReadingRefusesLargeFilesDirectoriesAndMissingFiles) {
    testsupport::TempDir temp;
    const std::string path = temp.file("big");
    // With 101 bytes and a limit of 100, one byte over is refused with EFBIG, and a limit of 101
    // then accepts the same file.
    ASSERT_TRUE(platform::WriteFileReplacing(path, std::string(101, 'x'), 0644));
    std::string text = "untouched";
    EXPECT_FALSE(platform::ReadSmallFile(path, 100, text));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(platform::ReadSmallFile(path, 101, text));
    EXPECT_FALSE(platform::ReadSmallFile(temp.path().string(), 100, text));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(platform::ReadSmallFile(temp.file("missing"), 100, text));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ReplaceFileTest, FailsWhenTheDirectoryIsMissing) {
    testsupport::TempDir temp;
    // The parent directory "none" was never made, so the write fails with ENOENT.
    EXPECT_FALSE(platform::WriteFileReplacing(temp.file("none/status"), "x", 0644));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
