#pragma once
// A connection to a directory server over LDAP (what ADsOpenObject binds and IDirectorySearch
// reads): open and bind, search, read the rootDSE. Values are raw bytes, so binary attributes
// (objectSid, tokenGroups) come back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class DirectoryScope { Base, OneLevel, Subtree };

struct DirectoryAttribute {
    std::string name;
    std::vector<std::string> values;
};

struct DirectoryEntry {
    std::string dn;
    std::vector<DirectoryAttribute> attributes;
    // The values of an attribute (name compared ignoring ASCII case); null when absent.
    const std::vector<std::string>* Find(std::string_view name) const;
};

// Empty user and password: bind with the host's own credentials.
struct DirectoryCredentials {
    std::string user;
    std::string password;
};

// Environment variable that sends every connection to one server (an LDAP URI) whatever
// server name is asked for; for tests, ignored by setuid programs.
inline constexpr const char* kDirectoryServerOverride = "KIV_DIRECTORY_URI";
// The same for the global catalog. While only the server above is given, there is no global
// catalog.
inline constexpr const char* kGlobalCatalogOverride = "KIV_GLOBAL_CATALOG_URI";

// The port on which domain controllers serve the global catalog.
inline constexpr int kGlobalCatalogPort = 3268;

class DirectoryConnection {
  public:
    DirectoryConnection() = default;
    ~DirectoryConnection();
    DirectoryConnection(const DirectoryConnection&) = delete;
    DirectoryConnection& operator=(const DirectoryConnection&) = delete;

    // Connects to `server` (a host or DNS domain name; empty: the host's own domain) on `port`
    // (empty: the LDAP port, or the domain's LDAP servers from DNS) and binds: SASL GSSAPI
    // when the client library offers it, else a simple bind when user and password are both
    // given (only over TLS or to a loopback server: the password never crosses the network in
    // clear), else anonymously. The password is never logged.
    bool Open(std::string_view server, std::string_view port,
              const DirectoryCredentials& credentials);
    // The global catalog of the forest whose root domain is `forest` (ADSI's "GC://"): the
    // whole forest, every domain's objects with their most used attributes, searched from the
    // empty base. Binds as Open does.
    bool OpenGlobalCatalog(std::string_view forest, const DirectoryCredentials& credentials);
    void Close();
    bool IsOpen() const { return ldap_ != nullptr; }
    // The URI the connection was opened to.
    const std::string& Uri() const { return uri_; }

    // At most `sizeLimit` entries (0: the server's limit); a search cut at the limit succeeds
    // with the entries it got. Empty `attributes` asks for all user attributes.
    bool Search(std::string_view base, DirectoryScope scope, std::string_view filter,
                const std::vector<std::string>& attributes, std::vector<DirectoryEntry>& entries,
                size_t sizeLimit = 0);
    bool ReadRootDse(const std::vector<std::string>& attributes, DirectoryEntry& entry);

    // The directory result code of the last failure and "[code]text" for it.
    int LastError() const { return error_; }
    std::string LastErrorText() const;

  private:
    bool Connect_(const std::string& uri, const DirectoryCredentials& credentials);
    bool Fail_(int code);

    void* ldap_ = nullptr;  // the client library's handle
    std::string uri_;
    int error_ = 0;
};

// Result codes this interface reports itself.
inline constexpr int kDirectoryNoSuchObject = 32;
inline constexpr int kDirectoryNoSuchAttribute = 16;

// "[code]text" for a directory result code.
std::string DirectoryErrorText(int code);

}  // namespace platform
