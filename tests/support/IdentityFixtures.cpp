#include "tests/support/IdentityFixtures.h"

#include <filesystem>

namespace testsupport {

std::string IdentityFixture(const std::string& name) {
    // This file is tests/support/IdentityFixtures.cpp; the build passes its full path.
    const std::filesystem::path tests = std::filesystem::path(__FILE__).parent_path().parent_path();
    return (tests / "fixtures" / "identity" / name).string();
}

}  // namespace testsupport
