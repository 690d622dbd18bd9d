/*
 * Tests PrepareRuntimeDirectory, which takes the directory's location from KIV_RUN_DIR. It creates
 * the directory with mode 0755, and RuntimeDirectoryPath and RuntimeFilePath report paths inside
 * it. A second call accepts the directory it made. Anything else found at the path is refused with
 * a set errno: ENOTDIR for a link or a plain file, EACCES for a directory others can write or one
 * owned by another account.
 */
#include "platform/RuntimeDirectory.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

// One thing found at the directory's path: plant creates it, and expectedError is the errno the
// refusal must leave.
struct PlantedCase {
    const char* name;
    std::function<void(const std::string& path)> plant;  // what another account left there
    int expectedError;
};

TEST(RuntimeDirectoryTest, CreatesTheDirectoryOwnerOnly) {
    testsupport::TempDir temp;
    testsupport::ScopedEnvironment env;
    // The variable ends in a slash, yet RuntimeDirectoryPath comes back without it and
    // RuntimeFilePath joins the name with a single slash.
    env.set("KIV_RUN_DIR", temp.file("kiv") + "/");
    // With umask 0 nothing is masked, so 0755 is the mode the code itself chose.
    const mode_t oldMask = ::umask(0);
    ASSERT_TRUE(platform::PrepareRuntimeDirectory());
    ::umask(oldMask);
    EXPECT_EQ(platform::RuntimeDirectoryPath(), temp.file("kiv"));
    EXPECT_EQ(platform::RuntimeFilePath("agent.lock"), temp.file("kiv") + "/agent.lock");
    struct stat status {};
    ASSERT_EQ(::lstat(temp.file("kiv").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // A second start accepts its own directory.
    EXPECT_TRUE(platform::PrepareRuntimeDirectory());
}

TEST(RuntimeDirectoryTest, RefusesWhatItDidNotCreate) {
    const PlantedCase cases[] = {
        {"symbolic link to a directory",
         [](const std::string& path) { ASSERT_EQ(::symlink("/tmp", path.c_str()), 0); }, ENOTDIR},
        {"plain file", [](const std::string& path) { testsupport::WriteFile(path, ""); }, ENOTDIR},
        {"directory writable by others",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
             ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
         },
         EACCES},
        {"directory of another account",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
             // Only root can hand the directory to uid 65534; without root a group-writable
             // directory is planted, and both are refused with EACCES.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             } else {
                 ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
             }
         },
         EACCES},
    };
    for (const PlantedCase& planted : cases) {
        SCOPED_TRACE(planted.name);
        testsupport::TempDir temp;
        testsupport::ScopedEnvironment env;
        env.set("KIV_RUN_DIR", temp.file("kiv"));
        planted.plant(temp.file("kiv"));
        // errno is cleared so that only this call can have set what is checked.
        errno = 0;
        EXPECT_FALSE(platform::PrepareRuntimeDirectory());
        EXPECT_EQ(errno, planted.expectedError);
    }
}

}  // namespace
