#pragma once
// A host root of the test's own (KIV_HOST_ROOT): etc/samba/smb.conf, etc/krb5.conf,
// etc/sssd/sssd.conf, etc/login.defs, ... written by the test or copied from the identity
// fixture. The variable is set for the object's life.
#include <string>

#include "tests/support/TempDir.h"

namespace testsupport {

class HostFiles {
  public:
    HostFiles();
    ~HostFiles();
    HostFiles(const HostFiles&) = delete;
    HostFiles& operator=(const HostFiles&) = delete;

    // Writes `content` at `relativePath` ("etc/krb5.conf"); nullptr removes the file.
    void Write(const std::string& relativePath, const char* content);
    // Copies the fixture's host files (tests/fixtures/identity/host).
    void CopyFixtureHost();
    std::string Root() const { return dir_.path().string(); }
    // "KIV_HOST_ROOT=<root>", for a child's environment.
    std::string Variable() const { return "KIV_HOST_ROOT=" + Root(); }

  private:
    TempDir dir_;
};

}  // namespace testsupport
