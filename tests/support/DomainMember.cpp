/*
 * Sets up the domain-member host for one test. The fixture host tree is copied into a private
 * root, the fixture passwd and group files are served through nss_wrapper, and the variables that
 * point programs at both are set for the object's life.
 */
#include "tests/support/DomainMember.h"

#include <filesystem>

#include "tests/support/IdentityFixtures.h"

namespace testsupport {

namespace fs = std::filesystem;

DomainMember::DomainMember() {
    fs::copy(IdentityFixture("host"), hostRoot_.path(), fs::copy_options::recursive);
    users_ = std::make_unique<NssWrapperFiles>(ReadFile(IdentityFixture("passwd")),
                                               ReadFile(IdentityFixture("group")));
    // alice's programs read the user database and the host files too.
    for (const fs::path& dir :
         {hostRoot_.path(), fs::path(users_->PasswdPath()).parent_path(), scratch_.path()}) {
        // Owner-all plus read and enter for group and others, so processes running as alice can
        // reach these directories.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    for (const std::string& variable :
         users_->Environment({"KIV_HOST_ROOT=" + hostRoot_.path().string()})) {
        // Each variable is split at its first '=', so a value may itself contain '='.
        const size_t equals = variable.find('=');
        environment_.set(variable.substr(0, equals), variable.substr(equals + 1));
    }
    fs::create_directories(hostRoot_.path() / "var/run");
}

std::vector<std::string> DomainMember::AsAlice() const {
    // The caller appends its program after "--". The uid 10001 and the groups 10000,10010 are
    // alice's.
    return {std::string(KIV_TEST_BIN_DIR) + "/login_session",
            scratch_.file("utmp"),
            "10001",
            "10000,10010",
            "CORP\\alice",
            "--"};
}

}  // namespace testsupport
