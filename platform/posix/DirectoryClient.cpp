// The directory connection over OpenLDAP's client library.
#include "platform/DirectoryClient.h"

#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sasl/sasl.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

#include "platform/DirectoryText.h"
#include "platform/Log.h"
#include "platform/Module.h"
#include "platform/posix/HostDomainFacts.h"

namespace platform {
namespace {

// A server that does not answer must not hold a logon up for long.
constexpr int kConnectTimeoutSeconds = 10;
// Bounds each synchronous operation through LDAP_OPT_TIMEOUT in Connect_; the connect limit above
// goes to LDAP_OPT_NETWORK_TIMEOUT instead.
constexpr int kOperationTimeoutSeconds = 30;

// The connection keeps its handle untyped; this turns it back into the library's type for each
// call.
LDAP* Handle(void* handle) {
    return static_cast<LDAP*>(handle);
}

bool IsAddressLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string HostForUri(const std::string& host) {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? "[" + host + "]" : host;
}

// The domain's LDAP servers from its DNS service records; the name itself when there are none
// (an Active Directory domain name also resolves to its domain controllers).
std::string DomainUri(const std::string& domain) {
    // The list starts null; the single ldap_memfree after the lookup runs on every path, including
    // when the lookup is skipped.
    char* list = nullptr;
    std::string uri;
    // Only a dotted name that is not an address is looked up; a single label such as "CORP", or an
    // address, goes straight to the fallback URI.
    if (domain.find('.') != std::string::npos && !IsAddressLiteral(domain) &&
        ::ldap_domain2hostlist(domain.c_str(), &list) == LDAP_SUCCESS && list != nullptr) {
        std::string_view hosts = list;
        while (!hosts.empty()) {
            const size_t blank = hosts.find(' ');
            const std::string_view host = hosts.substr(0, blank);
            if (!host.empty()) {
                uri += (uri.empty() ? "ldap://" : " ldap://") + std::string(host);
            }
            // The view moves past the blank, or becomes empty after the last item; doubled blanks
            // leave empty items, which the check above skips.
            hosts = blank == std::string_view::npos ? std::string_view() : hosts.substr(blank + 1);
        }
    }
    ::ldap_memfree(list);
    // Without service records the name itself is the server, bracketed when it is IPv6.
    return uri.empty() ? "ldap://" + HostForUri(domain) : uri;
}

bool IsLoopbackPeer(LDAP* ldap) {
    int fd = -1;
    if (::ldap_get_option(ldap, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return peer.ss_family == AF_UNIX;
    }
    if (peer.ss_family == AF_UNIX) {
        return true;
    }
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// GSSAPI asks nothing of a user: every prompt takes its default.
int AnswerSaslDefaults(LDAP* /*ldap*/, unsigned /*flags*/, void* /*defaults*/, void* prompts) {
    // The prompt array ends at an entry whose id is SASL_CB_LIST_END; each prompt gets its default
    // answer, or an empty string, with a matching length, so the bind never waits for input.
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts);
         prompt != nullptr && prompt->id != SASL_CB_LIST_END; ++prompt) {
        const char* value = prompt->defresult != nullptr ? prompt->defresult : "";
        prompt->result = value;
        prompt->len = static_cast<unsigned>(std::strlen(value));
    }
    return LDAP_SUCCESS;
}

// Reads the SASL mechanisms the client library has; no list, or a list without GSSAPI, makes
// Connect_ skip the Kerberos bind and go straight to the anonymous or simple path.
bool ClientOffersGssapi(LDAP* ldap) {
    char** mechanisms = nullptr;
    if (::ldap_get_option(ldap, LDAP_OPT_X_SASL_MECHLIST, &mechanisms) != LDAP_OPT_SUCCESS ||
        mechanisms == nullptr) {
        return false;
    }
    // The list belongs to the SASL library.
    for (char** mechanism = mechanisms; *mechanism != nullptr; ++mechanism) {
        if (std::strcmp(*mechanism, "GSSAPI") == 0) {
            return true;
        }
    }
    return false;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The numeric code in brackets, followed directly by the library's message, as the text logged for
// a failed bind.
std::string DirectoryErrorText(int code) {
    return "[" + std::to_string(code) + "]" + ::ldap_err2string(code);
}

DirectoryConnection::~DirectoryConnection() {
    Close();
}

// The handle is nulled after the unbind, so a second Close, as from the destructor after an
// earlier Close, does nothing more than clear the URI.
void DirectoryConnection::Close() {
    if (ldap_ != nullptr) {
        (void)::ldap_unbind_ext_s(Handle(ldap_), nullptr, nullptr);
        ldap_ = nullptr;
    }
    uri_.clear();
}

// The URI comes from the override environment value when that is set and non-empty; otherwise from
// the given server, or from the joined domain's DNS name when none is given. A port pins one host,
// while without a port the domain's service records choose the servers. Host and port text are
// validated before either goes into a URI.
bool DirectoryConnection::Open(std::string_view server, std::string_view port,
                               const DirectoryCredentials& credentials) {
    // Any earlier connection is dropped first, so a failed Open always leaves the object closed.
    Close();
    try {
        std::string uri;
        if (!GetSecureEnvironment(kDirectoryServerOverride, uri) || uri.empty()) {
            std::string host(server);
            if (host.empty()) {
                HostDomainFacts facts;
                ReadHostDomainFacts(facts);
                host = DecideJoin(facts).dns;
            }
            if (!IsValidHostText(host) || !IsValidHostText(port) ||
                port.find_first_not_of("0123456789") != std::string_view::npos) {
                return Fail_(LDAP_PARAM_ERROR);
            }
            if (!host.empty()) {
                uri = port.empty() ? DomainUri(host)
                                   : "ldap://" + HostForUri(host) + ":" + std::string(port);
            }
            // No domain at all: the client library's own default server (ldap.conf).
        }
        return Connect_(uri, credentials);
    } catch (const std::bad_alloc&) {
        Close();
        return Fail_(LDAP_NO_MEMORY);
    }
}

// Connects to the global catalog port on the forest root's name unless the catalog override
// supplies a URI. An empty forest fails, since unlike Open there is no fallback to the library's
// default server.
bool DirectoryConnection::OpenGlobalCatalog(std::string_view forest,
                                            const DirectoryCredentials& credentials) {
    Close();
    try {
        std::string uri;
        if (!GetSecureEnvironment(kGlobalCatalogOverride, uri) || uri.empty()) {
            std::string other;
            if (GetSecureEnvironment(kDirectoryServerOverride, other) && !other.empty()) {
                return Fail_(LDAP_SERVER_DOWN);  // the one test server is no global catalog
            }
            const std::string host(forest);
            if (host.empty() || !IsValidHostText(host)) {
                return Fail_(LDAP_PARAM_ERROR);
            }
            // The forest root's name resolves to its domain controllers, which serve the
            // catalog on their own port.
            uri = "ldap://" + HostForUri(host) + ":" + std::to_string(kGlobalCatalogPort);
        }
        return Connect_(uri, credentials);
    } catch (const std::bad_alloc&) {
        Close();
        return Fail_(LDAP_NO_MEMORY);
    }
}

// Creates the handle and then tries binds in turn: GSSAPI when the client offers it, success
// without any bind when either credential is empty, and otherwise a simple bind sent only over
// ldaps, ldapi, StartTLS or a loopback peer. A failed GSSAPI bind is logged and falls through to
// the next step instead of failing Open.
bool DirectoryConnection::Connect_(const std::string& uri,
                                   const DirectoryCredentials& credentials) {
    static constexpr const char* kFunction = "platform::DirectoryConnection::Open";
    try {
        LDAP* ldap = nullptr;
        // An empty URI passes null, which leaves the choice of server to the library's
        // configuration.
        int rc = ::ldap_initialize(&ldap, uri.empty() ? nullptr : uri.c_str());
        if (rc != LDAP_SUCCESS || ldap == nullptr) {
            return Fail_(rc != LDAP_SUCCESS ? rc : LDAP_LOCAL_ERROR);
        }
        // The handle is stored before any option or bind, so every later failure can release it
        // through Close.
        ldap_ = ldap;
        uri_ = uri;
        const int version = LDAP_VERSION3;
        timeval connectTimeout{kConnectTimeoutSeconds, 0};
        timeval operationTimeout{kOperationTimeoutSeconds, 0};
        (void)::ldap_set_option(ldap, LDAP_OPT_PROTOCOL_VERSION, &version);
        (void)::ldap_set_option(ldap, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
        (void)::ldap_set_option(ldap, LDAP_OPT_RESTART, LDAP_OPT_ON);
        (void)::ldap_set_option(ldap, LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout);
        (void)::ldap_set_option(ldap, LDAP_OPT_TIMEOUT, &operationTimeout);

        // No DN or credentials are passed: the identity comes from the GSSAPI mechanism, and
        // LDAP_SASL_QUIET together with the defaults callback keeps the bind from prompting.
        if (ClientOffersGssapi(ldap)) {
            rc = ::ldap_sasl_interactive_bind_s(ldap, nullptr, "GSSAPI", nullptr, nullptr,
                                                LDAP_SASL_QUIET, AnswerSaslDefaults, nullptr);
            if (rc == LDAP_SUCCESS) {
                return true;
            }
            Log(2, "[%s] GSSAPI bind to '%s' failed, reason: '%s'.", kFunction, uri.c_str(),
                DirectoryErrorText(rc).c_str());
        }
        // Without both a user and a password the open but unauthenticated connection is returned
        // as a success.
        if (credentials.user.empty() || credentials.password.empty()) {
            return true;  // anonymous
        }
        bool protectedChannel = StartsWith(uri, "ldaps://") || StartsWith(uri, "ldapi://");
        if (!protectedChannel) {
            rc = ::ldap_start_tls_s(ldap, nullptr, nullptr);
            // A loopback peer counts as protected even when StartTLS fails, since the password
            // then never leaves the machine.
            protectedChannel = rc == LDAP_SUCCESS || IsLoopbackPeer(ldap);
            if (!protectedChannel) {
                Log(1,
                    "[%s] no TLS to '%s' (reason: '%s'), refusing to send the password in clear "
                    "text.",
                    kFunction, uri.c_str(), DirectoryErrorText(rc).c_str());
                Close();
                return Fail_(LDAP_CONFIDENTIALITY_REQUIRED);
            }
        }
        berval password{};
        // The password is passed by pointer and length; the cast is needed only because berval's
        // field is not const.
        password.bv_val = const_cast<char*>(credentials.password.data());
        password.bv_len = credentials.password.size();
        rc = ::ldap_sasl_bind_s(ldap, credentials.user.c_str(), LDAP_SASL_SIMPLE, &password,
                                nullptr, nullptr, nullptr);
        // On failure the handle is closed, so a caller never keeps a connection whose simple bind
        // was refused.
        if (rc != LDAP_SUCCESS) {
            Close();
            return Fail_(rc);
        }
        return true;
    } catch (const std::bad_alloc&) {
        Close();
        return Fail_(LDAP_NO_MEMORY);
    }
}

// Runs one synchronous search and copies each returned entry, its DN and every attribute's values
// into entries. A size-limit result still counts as success with the entries received; on every
// failure entries ends up empty.
bool DirectoryConnection::Search(std::string_view base, DirectoryScope scope,
                                 std::string_view filter,
                                 const std::vector<std::string>& attributes,
                                 std::vector<DirectoryEntry>& entries, size_t sizeLimit) {
    entries.clear();
    if (ldap_ == nullptr) {
        return Fail_(LDAP_PARAM_ERROR);
    }
    // An embedded NUL would silently cut the C string handed to the library, running the search on
    // a shorter base or filter, so such input is refused.
    if (base.find('\0') != std::string_view::npos || filter.find('\0') != std::string_view::npos) {
        return Fail_(LDAP_FILTER_ERROR);
    }
    LDAPMessage* result = nullptr;
    try {
        const std::string baseText(base);
        const std::string filterText(filter);
        // The library takes a null-terminated array of char*; the pointers point into attributes,
        // which outlives the call.
        std::vector<char*> names;
        for (const std::string& attribute : attributes) {
            names.push_back(const_cast<char*>(attribute.c_str()));
        }
        names.push_back(nullptr);
        const int ldapScope = scope == DirectoryScope::Base       ? LDAP_SCOPE_BASE
                              : scope == DirectoryScope::OneLevel ? LDAP_SCOPE_ONELEVEL
                                                                  : LDAP_SCOPE_SUBTREE;
        // The library takes the size limit as an int, so larger values are clamped to 0x7FFFFFFF;
        // 0 passes through, which for LDAP means no client-side limit.
        const int limit = sizeLimit > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(sizeLimit);
        // An empty attribute list passes null, which asks the server for all user attributes.
        const int rc =
            ::ldap_search_ext_s(Handle(ldap_), baseText.c_str(), ldapScope, filterText.c_str(),
                                attributes.empty() ? nullptr : names.data(), 0, nullptr, nullptr,
                                nullptr, limit, &result);
        if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
            ::ldap_msgfree(result);
            return Fail_(rc);
        }
        // Each library-allocated piece (DN, attribute name, value array, position) is freed as
        // soon as it has been copied, leaving only result for the final free.
        for (LDAPMessage* message = ::ldap_first_entry(Handle(ldap_), result); message != nullptr;
             message = ::ldap_next_entry(Handle(ldap_), message)) {
            DirectoryEntry entry;
            char* dn = ::ldap_get_dn(Handle(ldap_), message);
            if (dn != nullptr) {
                entry.dn = dn;
                ::ldap_memfree(dn);
            }
            BerElement* position = nullptr;
            for (char* name = ::ldap_first_attribute(Handle(ldap_), message, &position);
                 name != nullptr; name = ::ldap_next_attribute(Handle(ldap_), message, position)) {
                DirectoryAttribute attribute;
                attribute.name = name;
                berval** values = ::ldap_get_values_len(Handle(ldap_), message, name);
                for (berval** value = values; value != nullptr && *value != nullptr; ++value) {
                    // Values are copied by pointer and length, so binary values keep any embedded
                    // zero bytes.
                    attribute.values.emplace_back((*value)->bv_val, (*value)->bv_len);
                }
                ::ldap_value_free_len(values);
                ::ldap_memfree(name);
                entry.attributes.push_back(std::move(attribute));
            }
            ::ber_free(position, 0);
            entries.push_back(std::move(entry));
        }
        ::ldap_msgfree(result);
        return true;
    } catch (const std::bad_alloc&) {
        ::ldap_msgfree(result);
        entries.clear();
        return Fail_(LDAP_NO_MEMORY);
    }
}

}  // namespace platform
