// The directory connection over wldap32: a negotiate (Kerberos) bind with the service's own
// account or the configured credentials, paged searches, the rootDSE.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <winldap.h>
// (after winldap.h, which defines the types it uses)
#include <winber.h>

#include <new>

#include "platform/DirectoryClient.h"
#include "platform/DirectoryText.h"
#include "platform/Log.h"
#include "platform/Module.h"
#include "platform/win32/WideText.h"

namespace platform {
namespace {

constexpr const char* kFunction = "platform::DirectoryConnection::Open";
constexpr ULONG kLdapPort = 389;
constexpr ULONG kLdapsPort = 636;
// A server that does not answer must not hold a logon up for long.
constexpr LONG kConnectTimeoutSeconds = 10;
constexpr LONG kOperationTimeoutSeconds = 30;
// Entries asked for per page: below the 1000 an Active Directory server hands out at most per
// search, so a group or user set of any size comes back whole.
constexpr ULONG kPageSize = 500;

LDAP* Handle(void* handle) {
    return static_cast<LDAP*>(handle);
}

bool ParsePort(std::string_view text, ULONG& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return false;
    }
    port = static_cast<ULONG>(std::stoul(std::string(text)));
    return port > 0 && port <= 0xFFFF;
}

// Where to connect: a host (empty: the domain controller the system's locator picks for the
// host's own domain), a port, and whether the connection is TLS from its start.
struct Target {
    std::string host;
    ULONG port = kLdapPort;
    bool tls = false;
};

// "ldap://HOST[:PORT][/]" or "ldaps://..." (one server; IPv6 literals in brackets).
bool ParseUri(std::string_view uri, Target& target) {
    if (uri.starts_with("ldaps://")) {
        target.tls = true;
        target.port = kLdapsPort;
        uri.remove_prefix(8);
    } else if (uri.starts_with("ldap://")) {
        uri.remove_prefix(7);
    } else {
        return false;
    }
    if (!uri.empty() && uri.back() == '/') {
        uri.remove_suffix(1);
    }
    std::string_view host = uri;
    std::string_view port;
    if (uri.starts_with("[")) {
        const size_t close = uri.find(']');
        if (close == uri.npos) {
            return false;
        }
        host = uri.substr(1, close - 1);
        const std::string_view rest = uri.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else if (const size_t colon = uri.rfind(':'); colon != uri.npos) {
        host = uri.substr(0, colon);
        port = uri.substr(colon + 1);
    }
    if (host.empty() || !IsValidHostText(host) ||
        (!port.empty() && !ParsePort(port, target.port))) {
        return false;
    }
    target.host = std::string(host);
    return true;
}

// Whether the server is this host, named by a loopback address: a password sent there does not
// cross the network.
bool IsLoopbackHost(const std::string& host) {
    return host == "::1" || host.starts_with("127.");
}

ULONG SetOption(LDAP* ldap, int option, const void* value) {
    return ::ldap_set_optionW(ldap, option, value);
}

// "DOMAIN\user" names the domain apart; "user@domain" and a bare name are passed whole.
void SplitAccount(const std::wstring& account, std::wstring& user, std::wstring& domain) {
    const size_t separator = account.find(L'\\');
    if (separator == std::wstring::npos) {
        user = account;
        domain.clear();
        return;
    }
    domain = account.substr(0, separator);
    user = account.substr(separator + 1);
}

// Negotiate picks Kerberos with a domain controller. Without credentials it binds as the
// process's own account (the computer's account for a service running as LocalSystem).
ULONG BindNegotiate(LDAP* ldap, const DirectoryCredentials& credentials) {
    if (credentials.user.empty() || credentials.password.empty()) {
        return ::ldap_bind_sW(ldap, nullptr, nullptr, LDAP_AUTH_NEGOTIATE);
    }
    std::wstring user;
    std::wstring domain;
    SplitAccount(win32::Wide(credentials.user), user, domain);
    std::wstring password = win32::Wide(credentials.password);
    SEC_WINNT_AUTH_IDENTITY_W identity{};
    identity.User = reinterpret_cast<unsigned short*>(user.data());
    identity.UserLength = static_cast<unsigned long>(user.size());
    identity.Domain = reinterpret_cast<unsigned short*>(domain.data());
    identity.DomainLength = static_cast<unsigned long>(domain.size());
    identity.Password = reinterpret_cast<unsigned short*>(password.data());
    identity.PasswordLength = static_cast<unsigned long>(password.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    const ULONG rc =
        ::ldap_bind_sW(ldap, nullptr, reinterpret_cast<PWCHAR>(&identity), LDAP_AUTH_NEGOTIATE);
    ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    return rc;
}

// Releases what the server keeps for a paged search left before its last page.
void AbandonPages(LDAP* ldap, const std::wstring& base, ULONG scope, const std::wstring& filter,
                  berval* cookie) {
    PLDAPControlW control = nullptr;
    if (::ldap_create_page_controlW(ldap, 0, cookie, FALSE, &control) != LDAP_SUCCESS) {
        return;
    }
    PLDAPControlW controls[] = {control, nullptr};
    LDAPMessage* result = nullptr;
    l_timeval timeout{kOperationTimeoutSeconds, 0};
    PWCHAR noAttributes[] = {const_cast<PWCHAR>(L"1.1"), nullptr};
    (void)::ldap_search_ext_sW(ldap, const_cast<PWCHAR>(base.c_str()), scope,
                               const_cast<PWCHAR>(filter.c_str()), noAttributes, 0, controls,
                               nullptr, &timeout, 0, &result);
    ::ldap_msgfree(result);
    ::ldap_control_freeW(control);
}

// Appends the entries of one result message.
void ReadEntries(LDAP* ldap, LDAPMessage* result, std::vector<DirectoryEntry>& entries,
                 size_t sizeLimit) {
    for (LDAPMessage* message = ::ldap_first_entry(ldap, result); message != nullptr;
         message = ::ldap_next_entry(ldap, message)) {
        if (sizeLimit > 0 && entries.size() >= sizeLimit) {
            return;
        }
        DirectoryEntry entry;
        if (PWCHAR dn = ::ldap_get_dnW(ldap, message); dn != nullptr) {
            entry.dn = win32::Narrow(dn);
            ::ldap_memfreeW(dn);
        }
        BerElement* position = nullptr;
        for (PWCHAR name = ::ldap_first_attributeW(ldap, message, &position); name != nullptr;
             name = ::ldap_next_attributeW(ldap, message, position)) {
            DirectoryAttribute attribute;
            attribute.name = win32::Narrow(name);
            berval** values = ::ldap_get_values_lenW(ldap, message, name);
            for (berval** value = values; value != nullptr && *value != nullptr; ++value) {
                attribute.values.emplace_back((*value)->bv_val, (*value)->bv_len);
            }
            ::ldap_value_free_len(values);
            ::ldap_memfreeW(name);
            entry.attributes.push_back(std::move(attribute));
        }
        if (position != nullptr) {
            ::ber_free(position, 0);
        }
        entries.push_back(std::move(entry));
    }
}

}  // namespace

std::string DirectoryErrorText(int code) {
    const PWCHAR text = ::ldap_err2stringW(static_cast<ULONG>(code));
    return "[" + std::to_string(code) + "]" + (text != nullptr ? win32::Narrow(text) : "");
}

DirectoryConnection::~DirectoryConnection() {
    Close();
}

void DirectoryConnection::Close() {
    if (ldap_ != nullptr) {
        (void)::ldap_unbind_s(Handle(ldap_));
        ldap_ = nullptr;
    }
    uri_.clear();
}

bool DirectoryConnection::Open(std::string_view server, std::string_view port,
                               const DirectoryCredentials& credentials) {
    Close();
    try {
        std::string uri;
        if (GetSecureEnvironment(kDirectoryServerOverride, uri) && !uri.empty()) {
            return Connect_(uri, credentials);
        }
        ULONG number = kLdapPort;
        if (!IsValidHostText(server) || (!port.empty() && !ParsePort(port, number))) {
            return Fail_(LDAP_PARAM_ERROR);
        }
        // An empty server leaves the choice to the system's domain controller locator; a DNS
        // domain name is located the same way.
        uri = server.empty() ? std::string("ldap://") : "ldap://" + std::string(server);
        if (!port.empty()) {
            uri += ":" + std::string(port);
        }
        return Connect_(uri, credentials);
    } catch (const std::bad_alloc&) {
        Close();
        return Fail_(LDAP_NO_MEMORY);
    }
}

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
            if (forest.empty() || !IsValidHostText(forest)) {
                return Fail_(LDAP_PARAM_ERROR);
            }
            uri = "ldap://" + std::string(forest) + ":" + std::to_string(kGlobalCatalogPort);
        }
        return Connect_(uri, credentials);
    } catch (const std::bad_alloc&) {
        Close();
        return Fail_(LDAP_NO_MEMORY);
    }
}

bool DirectoryConnection::Connect_(const std::string& uri,
                                   const DirectoryCredentials& credentials) {
    Target target;
    if (uri == "ldap://") {
        target.host.clear();
    } else if (!ParseUri(uri, target)) {
        return Fail_(LDAP_PARAM_ERROR);
    }
    std::wstring host = win32::Wide(target.host);
    LDAP* ldap = target.tls
                     ? ::ldap_sslinitW(target.host.empty() ? nullptr : host.data(), target.port, 1)
                     : ::ldap_initW(target.host.empty() ? nullptr : host.data(), target.port);
    if (ldap == nullptr) {
        return Fail_(static_cast<int>(::LdapGetLastError()));
    }
    ldap_ = ldap;
    uri_ = uri;
    const ULONG version = LDAP_VERSION3;
    (void)SetOption(ldap, LDAP_OPT_PROTOCOL_VERSION, &version);
    (void)SetOption(ldap, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // Sign and seal what the negotiate bind sets up (domain controllers may demand signing);
    // a client library without them binds without.
    (void)SetOption(ldap, LDAP_OPT_SIGN, LDAP_OPT_ON);
    (void)SetOption(ldap, LDAP_OPT_ENCRYPT, LDAP_OPT_ON);
    l_timeval connectTimeout{kConnectTimeoutSeconds, 0};
    ULONG rc = ::ldap_connect(ldap, &connectTimeout);
    if (rc != LDAP_SUCCESS) {
        Close();
        return Fail_(static_cast<int>(rc));
    }

    // Negotiate only where the server offers Kerberos (a domain controller does): a SASL
    // mechanism that asks for a name and password would have nothing to take them from.
    std::vector<DirectoryEntry> root;
    if (!Search("", DirectoryScope::Base, "(objectClass=*)", {"supportedSASLMechanisms"}, root,
                1)) {
        const int failed = error_;
        Close();
        return Fail_(failed);
    }
    const std::vector<std::string>* mechanisms =
        root.empty() ? nullptr : root.front().Find("supportedSASLMechanisms");
    bool kerberos = false;
    for (size_t i = 0; mechanisms != nullptr && i < mechanisms->size(); ++i) {
        kerberos = kerberos || EqualsAsciiIgnoreCase((*mechanisms)[i], "GSS-SPNEGO") ||
                   EqualsAsciiIgnoreCase((*mechanisms)[i], "GSSAPI");
    }
    if (kerberos) {
        // A server that offers it (a domain controller) is bound only this way, as ADSI's
        // secure authentication does: a failure is the bind's failure.
        rc = BindNegotiate(ldap, credentials);
        if (rc != LDAP_SUCCESS) {
            Log(2, "[%s] negotiate bind to '%s' failed, reason: '%s'.", kFunction, uri.c_str(),
                DirectoryErrorText(static_cast<int>(rc)).c_str());
            Close();
            return Fail_(static_cast<int>(rc));
        }
        return true;
    }
    Log(2, "[%s] '%s' offers no negotiate bind (neither GSS-SPNEGO nor GSSAPI).", kFunction,
        uri.c_str());
    if (credentials.user.empty() || credentials.password.empty()) {
        return true;  // anonymous
    }
    if (!target.tls && !IsLoopbackHost(target.host)) {
        Log(1, "[%s] no TLS to '%s', refusing to send the password in clear text.", kFunction,
            uri.c_str());
        Close();
        return Fail_(LDAP_CONFIDENTIALITY_REQUIRED);
    }
    std::wstring user = win32::Wide(credentials.user);
    std::wstring password = win32::Wide(credentials.password);
    rc = ::ldap_simple_bind_sW(ldap, user.data(), password.data());
    ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    if (rc != LDAP_SUCCESS) {
        Close();
        return Fail_(static_cast<int>(rc));
    }
    return true;
}

bool DirectoryConnection::Search(std::string_view base, DirectoryScope scope,
                                 std::string_view filter,
                                 const std::vector<std::string>& attributes,
                                 std::vector<DirectoryEntry>& entries, size_t sizeLimit) {
    entries.clear();
    if (ldap_ == nullptr) {
        return Fail_(LDAP_PARAM_ERROR);
    }
    if (base.find('\0') != std::string_view::npos || filter.find('\0') != std::string_view::npos) {
        return Fail_(LDAP_FILTER_ERROR);
    }
    LDAP* ldap = Handle(ldap_);
    try {
        const std::wstring baseText = win32::Wide(base);
        const std::wstring filterText = win32::Wide(filter);
        std::vector<std::wstring> names;
        for (const std::string& attribute : attributes) {
            names.push_back(win32::Wide(attribute));
        }
        std::vector<PWCHAR> nameList;
        for (std::wstring& name : names) {
            nameList.push_back(name.data());
        }
        nameList.push_back(nullptr);
        const ULONG ldapScope = scope == DirectoryScope::Base       ? LDAP_SCOPE_BASE
                                : scope == DirectoryScope::OneLevel ? LDAP_SCOPE_ONELEVEL
                                                                    : LDAP_SCOPE_SUBTREE;
        // One entry needs no pages (the rootDSE, an object read by its name).
        const bool paged = scope != DirectoryScope::Base;
        berval* cookie = nullptr;
        for (;;) {
            const size_t left = sizeLimit > 0 ? sizeLimit - entries.size() : 0;
            PLDAPControlW pageControl = nullptr;
            if (paged) {
                const ULONG pageSize =
                    left > 0 && left < kPageSize ? static_cast<ULONG>(left) : kPageSize;
                const ULONG created =
                    ::ldap_create_page_controlW(ldap, pageSize, cookie, FALSE, &pageControl);
                if (created != LDAP_SUCCESS) {
                    ::ber_bvfree(cookie);
                    entries.clear();
                    return Fail_(static_cast<int>(created));
                }
            }
            PLDAPControlW controls[] = {pageControl, nullptr};
            LDAPMessage* result = nullptr;
            l_timeval timeout{kOperationTimeoutSeconds, 0};
            const ULONG limit = left > 0xFFFFFFFFu ? 0 : static_cast<ULONG>(left);
            const ULONG rc = ::ldap_search_ext_sW(ldap, const_cast<PWCHAR>(baseText.c_str()),
                                                  ldapScope, const_cast<PWCHAR>(filterText.c_str()),
                                                  attributes.empty() ? nullptr : nameList.data(), 0,
                                                  pageControl != nullptr ? controls : nullptr,
                                                  nullptr, &timeout, limit, &result);
            if (pageControl != nullptr) {
                ::ldap_control_freeW(pageControl);
            }
            if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
                ::ldap_msgfree(result);
                ::ber_bvfree(cookie);
                entries.clear();
                return Fail_(static_cast<int>(rc));
            }
            ReadEntries(ldap, result, entries, sizeLimit);
            // The server's cookie for the next page; none (or an empty one) after the last.
            berval* next = nullptr;
            if (paged && rc == LDAP_SUCCESS && result != nullptr) {
                PLDAPControlW* serverControls = nullptr;
                ULONG code = 0;
                if (::ldap_parse_resultW(ldap, result, &code, nullptr, nullptr, nullptr,
                                         &serverControls, FALSE) == LDAP_SUCCESS &&
                    serverControls != nullptr) {
                    ULONG total = 0;
                    if (::ldap_parse_page_controlW(ldap, serverControls, &total, &next) !=
                        LDAP_SUCCESS) {
                        next = nullptr;  // a server without paging sent everything at once
                    }
                }
                if (serverControls != nullptr) {
                    ::ldap_controls_freeW(serverControls);
                }
            }
            ::ldap_msgfree(result);
            ::ber_bvfree(cookie);
            cookie = next;
            const bool more = cookie != nullptr && cookie->bv_len > 0;
            const bool full = sizeLimit > 0 && entries.size() >= sizeLimit;
            if (!more || full || rc == LDAP_SIZELIMIT_EXCEEDED) {
                if (more) {
                    AbandonPages(ldap, baseText, ldapScope, filterText, cookie);
                }
                ::ber_bvfree(cookie);
                return true;
            }
        }
    } catch (const std::bad_alloc&) {
        entries.clear();
        return Fail_(LDAP_NO_MEMORY);
    }
}

}  // namespace platform
