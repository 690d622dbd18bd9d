/*
 * Checks that platform::GetFileIdentity gives one identity for every name of a file, whether a
 * hard link or a symbolic link is followed, and a different identity for a copy. It also checks
 * that GetProcessImageFileIdentity matches the file that /proc/self/exe points at. Failures show
 * in errno: ENOENT for a missing path and ESRCH for a process that does not exist.
 */
#include "platform/FileIdentity.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Text.h"
#include "tests/support/TempDir.h"

namespace {

// A failed lookup marks the calling test as failed without stopping it, and the path is printed
// with the failure.
platform::FileIdentity IdentityOf(const std::string& path) {
    platform::FileIdentity identity;
    EXPECT_TRUE(platform::GetFileIdentity(platform::FromUtf8(path), identity)) << path;
    return identity;
}

TEST(FileIdentityTest, NamesOfOneFileShareItsIdentityACopyHasItsOwn) {
    testsupport::TempDir dir;
    const std::string file = dir.file("program");
    testsupport::WriteFile(file, "text");
    std::filesystem::create_hard_link(file, dir.file("hard link"));
    std::filesystem::create_symlink(file, dir.file("symbolic link"));
    std::filesystem::copy_file(file, dir.file("copy"));
    const platform::FileIdentity identity = IdentityOf(file);
    EXPECT_EQ(IdentityOf(dir.file("hard link")), identity);
    EXPECT_EQ(IdentityOf(dir.file("symbolic link")), identity);
    EXPECT_FALSE(IdentityOf(dir.file("copy")) == identity);

    platform::FileIdentity none;
    // errno is cleared first, so the check below proves that the failing call set ENOENT itself.
    errno = 0;
    EXPECT_FALSE(platform::GetFileIdentity(platform::FromUtf8(dir.file("missing")), none));
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileIdentityTest, AProcessRunsTheFileOfItsProgram) {
    platform::FileIdentity running;
    ASSERT_TRUE(platform::GetProcessImageFileIdentity(static_cast<uint32_t>(getpid()), running));
    EXPECT_EQ(running, IdentityOf(std::filesystem::read_symlink("/proc/self/exe").string()));

    // Cleared for the same reason; the pid passed next belongs to no process, and the call must
    // set ESRCH.
    errno = 0;
    EXPECT_FALSE(platform::GetProcessImageFileIdentity(0x7FFFFFF0u, running));
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
