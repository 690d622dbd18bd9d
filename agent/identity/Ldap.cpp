/*
 * Wraps one directory connection to look up a user account and name the groups in its tokenGroups.
 * OpenLdap must succeed first: it reads the rootDSE, picks the naming context and forest, checks
 * that the context exists, and sets the bound flags. GetUserGroups then finds the user's DN by
 * sAMAccountName through DoSearch_ and ColValue_, and reads the user object's tokenGroups. Each
 * SID is named in the home partition, then through the foreign-SID lookup, and the distinct names
 * are joined. Failures are logged with ADSI-style names and reported as false or empty.
 */
#include "agent/identity/Ldap.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "agent/identity/ForeignSids.h"
#include "agent/identity/LdapFilter.h"
#include "agent/identity/NamingContext.h"
#include "agent/identity/ObjectClass.h"
#include "agent/identity/Sid.h"
#include "agent/identity/SidNames.h"
#include "common/log/Log.h"
#include "common/util/CpuTimer.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/Text.h"

namespace {

// The sizes of the Windows buffers the filter and the object path are formatted into.
constexpr size_t kFilterChars = 300;
constexpr size_t kPathChars = 520;
// A search for one account or one SID needs a row or two; more is never read.
constexpr size_t kSearchRowLimit = 16;
// The size of a GUID's binary form; ValueText prints values of exactly this size as braced GUIDs.
constexpr size_t kGuidBytes = 16;

std::string Narrow(std::u16string_view text) {
    return WideToNarrow(text);
}

std::string Utf8(std::u16string_view text) {
    return platform::ToUtf8(text);
}

// A value's text: strings as they are, a 16-byte binary value as a braced GUID, anything
// else empty.
std::string ValueText(const std::string& value) {
    std::u16string wide;
    uint32_t error = 0;
    // A value is kept as text only when it has no zero byte and decodes as UTF-8.
    if (value.find('\0') == std::string::npos && platform::Utf8ToWide(value, wide, &error)) {
        return value;
    }
    if (value.size() != kGuidBytes) {
        return {};
    }
    // The first three GUID fields are stored little-endian, so their bytes print reversed, while
    // bytes 8 to 15 print in stored order. Bytes 00 01 02 03 04 05 06 07 08 ... print as
    // {03020100-0504-0706-08...}.
    const auto b = [&](size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(value[i]));
    };
    // Braces, 32 hex digits and 4 dashes make 38 characters, plus the terminator, which fits in
    // 40.
    char text[40];
    (void)std::snprintf(text, sizeof text,
                        "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                        b(3), b(2), b(1), b(0), b(5), b(4), b(7), b(6), b(8), b(9), b(10), b(11),
                        b(12), b(13), b(14), b(15));
    return text;
}

}  // namespace

CLdap::CLdap(std::u16string userName, std::u16string password)
    : m_username(std::move(userName)), m_password(std::move(password)) {}

CLdap::~CLdap() {
    Close();
}

void CLdap::Close() {
    // Clears every search and bind flag before closing the connection. After Close, DoSearch_ and
    // ColValue_ refuse until OpenLdap succeeds again.
    m_rows.clear();
    m_searchOpen = false;
    m_row = 0;
    m_searchBound = false;
    m_objectBound = false;
    m_namingContext.clear();
    m_forest.clear();
    m_connection.Close();
}

platform::DirectoryCredentials CLdap::Credentials_() const {
    platform::DirectoryCredentials credentials;
    // Both fields are filled only when user and password are both set; otherwise both stay empty.
    if (!m_username.empty() && !m_password.empty()) {
        credentials.user = Utf8(m_username);
        credentials.password = Utf8(m_password);
    }
    return credentials;
}

uint32_t CLdap::SearchInterfaceValue_() const {
    // Used only in log lines: the connection's address cut to 32 bits when bound, else 0, so a
    // message shows which state it failed in.
    return m_searchBound ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_connection)) : 0;
}

uint32_t CLdap::SearchHandleValue_() const {
    return m_searchOpen ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_rows)) : 0;
}

bool CLdap::OpenLdap(const std::u16string& server, const std::u16string& port) {
    static constexpr const char* kFunction = "CLdap::OpenLdap";
    try {
        m_server = server;
        Close();
        m_ldapprefix = u"LDAP://";
        if (!server.empty()) {
            m_ldapprefix += server;
            if (!port.empty()) {
                m_ldapprefix += u":" + port;
            }
            m_ldapprefix += u"/";
        }

        // Built only for the log text; the connection is opened from the server and port
        // themselves.
        const std::u16string rootPath = m_ldapprefix + u"rootDSE";
        platform::DirectoryEntry root;
        if (!m_connection.Open(Utf8(server), Utf8(port), Credentials_()) ||
            !m_connection.ReadRootDse(
                {"defaultNamingContext", "namingContexts", "rootDomainNamingContext"}, root)) {
            printlog(LOG_ERROR, "[%s] ADsOpenObject on path '%s' failed, reason: '%s'.", kFunction,
                     Narrow(rootPath).c_str(), m_connection.LastErrorText().c_str());
            m_connection.Close();
            return false;
        }
        // Set as soon as the rootDSE is read, even when a later check fails; m_searchBound is set
        // only once every check has passed.
        m_objectBound = true;

        // A server holding several domains (a global catalog) serves the one asked for by
        // name; otherwise its own domain.
        m_namingContext = ChooseNamingContext(root, server);
        // The forest's global catalog names the groups of other domains.
        const auto* forestRoot = root.Find("rootDomainNamingContext");
        // Without rootDomainNamingContext the chosen naming context is used, so m_forest is then
        // the home domain's DNS name.
        m_forest = DnsNameOfDn(forestRoot != nullptr && !forestRoot->empty() ? forestRoot->front()
                                                                             : m_namingContext);
        if (m_namingContext.empty()) {
            printlog(LOG_ERROR, "[%s] m_pobject->Get failed, m_pobject = '0x%08X', reason: '%s'.",
                     kFunction, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_connection)),
                     platform::DirectoryErrorText(platform::kDirectoryNoSuchAttribute).c_str());
            return false;
        }

        const std::u16string contextPath = m_ldapprefix + platform::FromUtf8(m_namingContext);
        std::vector<platform::DirectoryEntry> context;
        // A base-scope search that asks only for "1.1", meaning no attributes, proves the chosen
        // context exists and is readable without fetching anything from it.
        if (!m_connection.Search(m_namingContext, platform::DirectoryScope::Base, "(objectClass=*)",
                                 {"1.1"}, context, 1) ||
            context.empty()) {
            printlog(LOG_ERROR, "[%s] ADsOpenObject on path '%s' failed, reason: '%s'.", kFunction,
                     Narrow(contextPath).c_str(),
                     context.empty() && m_connection.LastError() == 0
                         ? platform::DirectoryErrorText(platform::kDirectoryNoSuchObject).c_str()
                         : m_connection.LastErrorText().c_str());
            return false;
        }
        m_searchBound = true;
        printlog(LOG_DEBUG, "[%s] try to open object '%s' success.", kFunction,
                 Narrow(contextPath).c_str());
        return true;
    } catch (const std::bad_alloc&) {
        printlog(LOG_ERROR, "[%s] ADsOpenObject on path '%s' failed, reason: '%s'.", kFunction, "",
                 platform::DirectoryErrorText(-10).c_str());
        Close();
        return false;
    }
}

bool CLdap::DoSearch_(const std::u16string& filter) {
    static constexpr const char* kFunction = "CLdap::DoSearch_";
    // Refused until OpenLdap has passed every check, and refused for an empty filter.
    if (!m_searchBound || filter.empty()) {
        printlog(LOG_ERROR,
                 "[%s] invalid parameters. m_pdirsearch = '0x%08X', ldappath.length() = '%d'.",
                 kFunction, SearchInterfaceValue_(), static_cast<int>(filter.size()));
        return false;
    }
    // The previous result is dropped first, so a failed search leaves no stale rows for ColValue_.
    m_rows.clear();
    m_searchOpen = false;
    m_row = 0;
    if (!m_connection.Search(m_namingContext, platform::DirectoryScope::Subtree, Utf8(filter), {},
                             m_rows, kSearchRowLimit)) {
        printlog(LOG_ERROR, "[%s] ExecuteSearch on path '%s' failed, reason: '%s'.", kFunction,
                 Narrow(filter).c_str(), m_connection.LastErrorText().c_str());
        return false;
    }
    // An empty result is a search like any other: reading its first row's columns fails.
    m_searchOpen = true;
    return true;
}

std::u16string CLdap::ColValue_(const std::u16string& column) {
    static constexpr const char* kFunction = "CLdap::ColValue_";
    if (!m_searchBound || !m_searchOpen) {
        printlog(LOG_ERROR,
                 "[%s] parameter invalid. m_pdirsearch = '0x%08X', m_hsearchhandle = '0x%08X'.",
                 kFunction, SearchInterfaceValue_(), SearchHandleValue_());
        return {};
    }
    const std::string name = Utf8(column);
    std::vector<std::string> dnValue;
    const std::vector<std::string>* values = nullptr;
    // No row at all is reported as no-such-object; a row without the column is reported as
    // no-such-attribute.
    int missing = platform::kDirectoryNoSuchObject;
    if (m_row < m_rows.size()) {
        const platform::DirectoryEntry& row = m_rows[m_row];
        values = row.Find(name);
        // Servers other than Active Directory do not store the entry's name as an attribute.
        if (values == nullptr && EqualsIgnoreCase(column, u"distinguishedName")) {
            // The row's dn is used as the value, so GetUserDN also works against such servers.
            dnValue.push_back(row.dn);
            values = &dnValue;
        }
        missing = platform::kDirectoryNoSuchAttribute;
    }
    if (values == nullptr || values->empty()) {
        printlog(LOG_ERROR, "[%s] GetColumn from '%s' failed, reason: '%s'.", kFunction,
                 name.c_str(), platform::DirectoryErrorText(missing).c_str());
        return {};
    }
    // Several values are joined with ';', each passed through ValueText. A value that is neither
    // text nor a 16-byte binary value adds an empty piece between separators.
    std::string joined;
    for (const std::string& value : *values) {
        // Compared by address, so only the first element skips the separator, even when a later
        // value is equal to it.
        if (&value != &values->front()) {
            joined += ';';
        }
        joined += ValueText(value);
    }
    printlog(LOG_DEBUG, "[%s] '%s' result string is '%s'.", kFunction, name.c_str(),
             joined.c_str());
    return platform::FromUtf8(joined);
}

std::u16string CLdap::GetUserDN(const std::u16string& accountName) {
    // The name is escaped: inserted as it is, "*" or ")" would let it match other objects.
    const std::string filter = "(&(objectClass=user)(objectCategory=person)(sAMAccountName=" +
                               EscapeLdapFilterValue(Utf8(accountName)) + "))";
    // Checked after escaping, since escaping turns one character such as "*" into three.
    if (filter.size() >= kFilterChars) {
        printlog(LOG_ERROR, "[%s] account name '%s' is too long for the search filter.",
                 "CLdap::GetUserDN", Narrow(accountName).c_str());
        return {};
    }
    if (!DoSearch_(platform::FromUtf8(filter))) {
        return {};
    }
    // Only the first row is read. A name that matches no user leaves no row, so ColValue_ logs
    // no-such-object and returns empty.
    return ColValue_(u"distinguishedName");
}

bool CLdap::GetTokenGroupList4User_(const std::u16string& accountName, GroupSet& groups) {
    static constexpr const char* kFunction = "CLdap::GetTokenGroupList4User_";
    printlog(LOG_DEBUG, "[%s] enter function.", kFunction);
    const std::u16string dn = GetUserDN(accountName);
    if (dn.empty()) {
        printlog(LOG_DEBUG, "[%s] Get DN format user name failed.", kFunction);
        return false;
    }
    // The full path is built only for the length check and the log; the search itself goes to the
    // bare DN.
    const std::u16string path = m_ldapprefix + dn;
    printlog(LOG_DEBUG, "[%s] User to query path is '%s'.", kFunction, Narrow(path).c_str());
    std::vector<platform::DirectoryEntry> objects;
    const bool read =
        path.size() < kPathChars &&
        m_connection.Search(Utf8(dn), platform::DirectoryScope::Base, "(objectClass=*)",
                            {"objectClass", "structuralObjectClass", "tokenGroups"}, objects, 1);
    if (!read || objects.empty()) {
        // -9 marks a path too long for the buffer, no-such-object a search that returned no entry,
        // and anything else is the connection's own error.
        const int code = path.size() >= kPathChars ? -9
                         : read                    ? platform::kDirectoryNoSuchObject
                                                   : m_connection.LastError();
        printlog(LOG_ERROR, "[%s] ADsGetObject on path '%s' failed, reason: '%s'.", kFunction,
                 Narrow(path).c_str(), platform::DirectoryErrorText(code).c_str());
        return false;
    }
    const platform::DirectoryEntry& user = objects.front();

    // An unreadable class is only logged and the lookup goes on; only a readable class other than
    // "user" stops it.
    const std::string objectClass = MostSpecificObjectClass(user);
    if (objectClass.empty()) {
        printlog(LOG_ERROR, "[%s] get_Class failed, reason: '%s'.", kFunction,
                 platform::DirectoryErrorText(platform::kDirectoryNoSuchAttribute).c_str());
    } else if (!EqualsIgnoreCase(platform::FromUtf8(objectClass), u"user")) {
        printlog(LOG_ERROR, "[%s] The object is NOT a user object, ignore it.", kFunction);
        return false;
    }

    const auto* tokenGroups = user.Find("tokenGroups");
    if (tokenGroups == nullptr) {
        printlog(LOG_ERROR, "[%s] spUser->GetEx(TokenGroups, &vTokenGroups) failed.", kFunction);
        return false;
    }
    if (!ProcessTokenGroupsProperty_(*tokenGroups, groups)) {
        printlog(LOG_ERROR, "[%s] Process TokenGroups Property failed.", kFunction);
        return false;
    }
    return true;
}

bool CLdap::ProcessTokenGroupsProperty_(const std::vector<std::string>& tokenGroups,
                                        GroupSet& groups) {
    static constexpr const char* kFunction = "CLdap::ProcessTokenGroupsProperty_";
    std::vector<std::string> sids;
    // Each value is expected to be one binary SID. Empty values and values failing IsValidSid are
    // dropped before any lookup, so one bad value does not fail the user.
    for (const std::string& value : tokenGroups) {
        std::string sid;
        if (!VariantArrayToBytes_(value, sid)) {
            continue;
        }
        if (!IsValidSid(sid)) {
            printlog(LOG_WARNING, "[%s] a tokenGroups value of %d bytes is not a SID, passed over.",
                     kFunction, static_cast<int>(sid.size()));
            continue;
        }
        sids.push_back(std::move(sid));
    }
    SidNames lookup(std::move(sids));
    // Names come from the home partition first, then from the global catalog and the trusted
    // domains for what is left.
    LookupAccountSids_(lookup);
    for (size_t i = 0; i < lookup.sids.size(); ++i) {
        if (!lookup.names[i].empty()) {
            // Moved out of lookup, which is not used afterwards. The set drops repeats, so two
            // SIDs with the same name count as one group.
            groups.insert(std::move(lookup.names[i]));
        } else {
            // A SID no directory names (a deleted group's, one of an untrusted domain) is
            // common on real hosts: passed over without failing the lookup.
            printlog(LOG_DEBUG, "[%s] LookupAccountSid failed. reason: %s", kFunction,
                     lookup.reasons[i].c_str());
        }
    }
    // Always true: unnamed SIDs are only logged, and an empty set is caught by GetUserGroups.
    return true;
}

bool CLdap::VariantArrayToBytes_(const std::string& value, std::string& bytes) {
    static constexpr const char* kFunction = "CLdap::VariantArrayToBytes_";
    // An empty value is the only failure besides running out of memory; any other value is copied
    // unchanged.
    if (value.empty()) {
        printlog(LOG_ERROR, "[%s] Variant.parray is NULL.", kFunction);
        return false;
    }
    try {
        bytes = value;
        return true;
    } catch (const std::bad_alloc&) {
        printlog(LOG_ERROR, "[%s] allocate memory for array values failed.", kFunction);
        return false;
    }
}

void CLdap::LookupAccountSids_(SidNames& lookup) {
    NameSidsUnder(m_connection, m_namingContext, lookup);
    NameForeignSids(m_connection, m_namingContext, m_forest, Credentials_(), lookup);
}

bool CLdap::GetUserGroups(const std::u16string& accountName, std::u16string& groups) {
    GroupSet set;
    // Both a lookup error and a user with no nameable groups count as failure.
    if (!GetTokenGroupList4User_(accountName, set) || set.empty()) {
        return false;
    }
    groups.clear();
    groups = JoinGroupNames(set);
    return !groups.empty();
}

bool LDAPGetUserGroups(const std::u16string& accountName, std::u16string& groups,
                       const std::u16string& dnsDomainName) {
    static constexpr const char* kFunction = "LDAPGetUserGroups";
    // With an empty user and password, Credentials_ leaves both credential fields empty.
    CLdap ldap(u"", u"");
    if (!ldap.OpenLdap(dnsDomainName, u"")) {
        printlog(LOG_ERROR, "[%s] OpenLdap failed.", kFunction);
        return false;
    }
    KIV_CPU_TIMER(kFunction);
    groups.clear();
    const bool ok = ldap.GetUserGroups(accountName, groups);
    printlog(LOG_DEBUG, "[%s] groups get result, '%s'.", kFunction, Narrow(groups).c_str());
    // groups.empty() repeats GetUserGroups' own check, so either condition logs the same failure.
    if (!ok || groups.empty()) {
        printlog(LOG_ERROR, "[%s] GetUserGroups failed.", kFunction);
        return false;
    }
    return true;
}
