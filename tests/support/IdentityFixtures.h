#pragma once
// Where the identity tests' fixture files are (schema, directory LDIF, host files, user
// database files), found next to this source tree.
#include <string>

namespace testsupport {

// tests/fixtures/identity/<name>
std::string IdentityFixture(const std::string& name);

}  // namespace testsupport
