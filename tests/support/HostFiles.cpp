/*
 * Keeps a temporary host root and points KIV_HOST_ROOT at it from construction on. The destructor
 * removes the variable.
 */
#include "tests/support/HostFiles.h"

#include <cstdlib>
#include <filesystem>

#include "tests/support/IdentityFixtures.h"

namespace testsupport {

namespace fs = std::filesystem;

HostFiles::HostFiles() {
    ::setenv("KIV_HOST_ROOT", Root().c_str(), 1);
}

HostFiles::~HostFiles() {
    ::unsetenv("KIV_HOST_ROOT");
}

void HostFiles::Write(const std::string& relativePath, const char* content) {
    const fs::path file = dir_.path() / relativePath;
    std::error_code ignored;
    if (content == nullptr) {
        fs::remove_all(file, ignored);
        return;
    }
    fs::create_directories(file.parent_path());
    // Removing first lets a file replace a directory at the same path.
    fs::remove_all(file, ignored);
    WriteFile(file.string(), content);
}

void HostFiles::CopyFixtureHost() {
    fs::copy(IdentityFixture("host"), dir_.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace testsupport
