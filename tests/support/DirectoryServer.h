#pragma once
// A throwaway directory server (slapd) for the test that starts it: a private configuration
// and database under a temporary directory, the identity fixture's schema and the two domains
// corp.example.com and corp2.example.com (entries shaped as Active Directory fills them, the
// class chain in structuralObjectClass included), listening on a free loopback port. Stopped and
// removed with the object.
#include <sys/types.h>

#include <string>

#include "tests/support/TempDir.h"

namespace testsupport {

class DirectoryServer {
  public:
    DirectoryServer() = default;
    ~DirectoryServer();
    DirectoryServer(const DirectoryServer&) = delete;
    DirectoryServer& operator=(const DirectoryServer&) = delete;

    // Loads the fixture domains plus `extraCorpLdif` (entries for corp.example.com) and starts
    // the server on `address` (an IPv4 address of this host). False with `error()` telling why.
    bool Start(const std::string& extraCorpLdif = "", const std::string& address = "127.0.0.1");
    // The same domains served as a global catalog of the forest example.com: a search from the
    // empty base covers both.
    bool StartGlobalCatalog();
    void Stop();
    // Stops the server's process where it stands (it answers nothing, connections stay open),
    // as a directory that hangs; Thaw lets it go on.
    void Freeze();
    void Thaw();

    // slapd's "sizelimit" for the next start (empty: slapd's own, 500 entries per search).
    void SetSizeLimit(const std::string& limit) { sizeLimit_ = limit; }

    // "ldap://<address>:<port>"
    std::string Uri() const;
    int Port() const { return port_; }
    const std::string& error() const { return error_; }

  private:
    bool Start_(bool globalCatalog, const std::string& extraCorpLdif, const std::string& address);
    bool Load_(const std::string& suffix, const std::string& ldif);
    bool Launch_();

    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_ = "127.0.0.1";
    int port_ = 0;
    std::string sizeLimit_;
    std::string error_;
};

// True when slapd is installed, so a test can skip when it is not.
bool DirectoryServerAvailable();

}  // namespace testsupport
