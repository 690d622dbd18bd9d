/*
 * Maps account ids, which hold a uid's or gid's 4 bytes, to names in the host's passwd and group
 * databases and back, using the reentrant *_r calls through LookupWithBuffer. Open stores the
 * computer name and the list of trusted domains, and Split later reads both to give each database
 * name a domain. So the id lookups depend on Open having run first. Every public method returns
 * false with errno set through Fail, and a failed allocation becomes ENOMEM.
 */
#include "platform/AccountNames.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/Text.h"
#include "platform/posix/AccountUid.h"
#include "platform/posix/AsciiText.h"
#include "platform/posix/HostDomainFacts.h"

namespace platform {
namespace {

// Entries of large directory groups carry their members: the buffer grows up to this size.
constexpr size_t kMaxEntryBuffer = 1u << 22;
// A user in more groups than this is cut here rather than growing memory without bound.
constexpr int kMaxAccountGroups = 65536;

// Every bit set, passed as the filter when Open lists domain trusts.
constexpr uint32_t kAllDomains = 0xFFFFFFFFu;

// sysconf gives -1 when the system suggests no size, so 1024 is used then, and also for 0.
size_t FirstBufferSize(int which) {
    const long suggested = ::sysconf(which);
    return suggested > 0 ? static_cast<size_t>(suggested) : 1024;
}

// Calls `lookup(buffer, size)` (a *_r function's error number; it sets its own found flag)
// with a buffer that grows while the entry does not fit.
template <typename Lookup>
int LookupWithBuffer(int sizeHint, Lookup lookup) {
    std::vector<char> buffer(FirstBufferSize(sizeHint));
    for (;;) {
        const int error = lookup(buffer.data(), buffer.size());
        // The cap is checked before doubling. From 1024 the buffer doubles twelve times to exactly
        // 4 MiB, and the caller then sees ERANGE if the entry still does not fit.
        if (error != ERANGE || buffer.size() >= kMaxEntryBuffer) {
            return error;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The database name and primary gid of a uid.
int FindUser(uint32_t uid, std::string& name, uint32_t& gid) {
    bool found = false;
    const int error = LookupWithBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer, size, &result);
        // An entry with a null or empty name counts as not found.
        found = rc == 0 && result != nullptr && result->pw_name != nullptr &&
                result->pw_name[0] != '\0';
        if (found) {
            name = result->pw_name;
            gid = result->pw_gid;
        }
        return rc;
    });
    // A call error wins over the found flag, and a clean call with no usable entry becomes ENOENT.
    return error != 0 ? error : (found ? 0 : ENOENT);
}

// Compares ASCII only, so "Corp.Example" equals "corp.example" whatever the locale.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Sets errno and returns false, so callers can end with `return Fail(...)`.
bool Fail(int error) {
    errno = error;
    return false;
}

}  // namespace

bool AccountNames::Open() {
    try {
        // If the computer name query fails, Open ends before the domain list is cleared or
        // refilled.
        if (!GetComputerNameW(computerName_)) {
            return false;
        }
        domains_.clear();
        // A host that knows no domain has local accounts only.
        (void)DsEnumerateDomainTrustsW(kAllDomains, domains_);
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

namespace {

// A database name split into name and domain; `id` places a plain name in a domain whose id
// range holds it.
TranslatedName Split(const AccountNames& names, std::string_view databaseName, uint32_t id,
                     SidNameUse use) {
    TranslatedName out;
    out.use = use;
    // Text is needed on both sides of the backslash: "CORP\alice" gives domain CORP and name
    // alice, while "\alice" and "CORP\" fall through to the later forms.
    const size_t backslash = databaseName.find('\\');
    if (backslash != std::string_view::npos && backslash > 0 &&
        backslash + 1 < databaseName.size()) {
        out.domain = FromUtf8(databaseName.substr(0, backslash));
        out.name = FromUtf8(databaseName.substr(backslash + 1));
        return out;
    }
    const size_t at = databaseName.rfind('@');
    if (at != std::string_view::npos && at > 0 && at + 1 < databaseName.size()) {
        const std::string_view suffix = databaseName.substr(at + 1);
        out.name = FromUtf8(databaseName.substr(0, at));
        for (const DomainTrust& domain : names.Domains()) {
            if (EqualsIgnoreAsciiCase(ToUtf8(domain.dnsDomainName), suffix) ||
                EqualsIgnoreAsciiCase(ToUtf8(domain.netbiosDomainName), suffix)) {
                // A suffix that matches a trust's DNS or NetBIOS name yields that trust's NetBIOS
                // name.
                out.domain = domain.netbiosDomainName;
                return out;
            }
        }
        // For an unknown suffix, "alice@corp" gets the domain "CORP", and a dotted suffix goes
        // through DefaultNetbiosName instead.
        out.domain =
            FromUtf8(suffix.find('.') != std::string_view::npos ? DefaultNetbiosName(suffix)
                                                                : UpperAscii(suffix));
        return out;
    }
    out.name = FromUtf8(databaseName);
    for (const DomainTrust& domain : names.Domains()) {
        // A trust whose lastId is 0 has no id range and is skipped. For example, with firstId
        // 200000 and lastId 299999, id 200512 lands in that domain.
        if (domain.lastId != 0 && id >= domain.firstId && id <= domain.lastId) {
            out.domain = domain.netbiosDomainName;
            return out;
        }
    }
    // A plain name outside every range belongs to the local computer.
    out.domain = names.ComputerName();
    return out;
}

}  // namespace

bool AccountNames::LookupUserId(const AccountId& user, TranslatedName& name) const {
    uint32_t uid = 0;
    // An id that is not 4 bytes long cannot be a uid, so it fails with ENOENT.
    if (!UidOfAccount(user, uid)) {
        return Fail(ENOENT);
    }
    try {
        std::string databaseName;
        uint32_t gid = 0;
        const int error = FindUser(uid, databaseName, gid);
        if (error != 0) {
            return Fail(error);
        }
        name = Split(*this, databaseName, uid, SidTypeUser);
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

bool AccountNames::LookupGroupId(const AccountId& group, TranslatedName& name) const {
    uint32_t gid = 0;
    if (!UidOfAccount(group, gid)) {
        return Fail(ENOENT);
    }
    try {
        std::string databaseName;
        bool found = false;
        const int error = LookupWithBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buffer, size_t size) {
            struct group entry {};
            struct group* result = nullptr;
            const int rc = ::getgrgid_r(gid, &entry, buffer, size, &result);
            found = rc == 0 && result != nullptr && result->gr_name != nullptr &&
                    result->gr_name[0] != '\0';
            if (found) {
                databaseName = result->gr_name;
            }
            return rc;
        });
        if (error != 0 || !found) {
            return Fail(error != 0 ? error : ENOENT);
        }
        name = Split(*this, databaseName, gid, SidTypeGroup);
        // A group that resolves to the computer's own name is reported as an alias, not a group.
        // The comparison is exact.
        if (name.domain == computerName_) {
            name.use = SidTypeAlias;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

bool AccountNames::LookupAccountName(std::u16string_view accountName, AccountId& account) const {
    try {
        const std::string text = ToUtf8(accountName);
        // An embedded NUL would cut c_str short and look up a different name, so such names are
        // rejected.
        if (text.empty() || text.find('\0') != std::string::npos) {
            return Fail(ENOENT);
        }
        bool found = false;
        const int error = LookupWithBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size) {
            passwd entry{};
            passwd* result = nullptr;
            const int rc = ::getpwnam_r(text.c_str(), &entry, buffer, size, &result);
            // Unlike the id lookups, any entry is accepted here, even a nameless one. The text is
            // passed whole, domain part included.
            found = rc == 0 && result != nullptr;
            if (found) {
                account = AccountOfUid(result->pw_uid);
            }
            return rc;
        });
        return error == 0 && found ? true : Fail(error != 0 ? error : ENOENT);
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

bool AccountNames::LookupGroupName(std::u16string_view groupName, AccountId& group) const {
    try {
        const std::string text = ToUtf8(groupName);
        if (text.empty() || text.find('\0') != std::string::npos) {
            return Fail(ENOENT);
        }
        bool found = false;
        const int error = LookupWithBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buffer, size_t size) {
            struct group entry {};
            struct group* result = nullptr;
            const int rc = ::getgrnam_r(text.c_str(), &entry, buffer, size, &result);
            found = rc == 0 && result != nullptr;
            if (found) {
                group = AccountOfUid(result->gr_gid);
            }
            return rc;
        });
        return error == 0 && found ? true : Fail(error != 0 ? error : ENOENT);
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

bool AccountNames::GetAccountGroups(const AccountId& user, std::vector<AccountId>& groups) const {
    uint32_t uid = 0;
    if (!UidOfAccount(user, uid)) {
        return Fail(ENOENT);
    }
    try {
        std::string databaseName;
        uint32_t primary = 0;
        const int error = FindUser(uid, databaseName, primary);
        if (error != 0) {
            return Fail(error);
        }
        std::vector<gid_t> list(64);
        for (;;) {
            int count = static_cast<int>(list.size());
            // getgrouplist includes the primary gid. On success, count holds the real number, and
            // the list shrinks to it.
            if (::getgrouplist(databaseName.c_str(), primary, list.data(), &count) >= 0) {
                list.resize(static_cast<size_t>(count));
                break;
            }
            // -1 with the count needed: a member of more groups than the cap keeps the first
            // ones; a count that does not grow would loop forever.
            if (list.size() >= kMaxAccountGroups) {
                break;
            }
            // A failure with a count that does not exceed the current size cannot be helped by
            // retrying, so it fails with EPROTO.
            if (count <= static_cast<int>(list.size())) {
                return Fail(EPROTO);
            }
            // Example: 64 slots and a needed count of 70 resize to 70 and retry, while a count of
            // 100000 is capped at 65536.
            list.resize(static_cast<size_t>(std::min(count, kMaxAccountGroups)));
        }
        groups.clear();
        groups.reserve(list.size());
        // Each gid becomes a 4-byte account id, in the order getgrouplist gave them.
        for (gid_t gid : list) {
            groups.push_back(AccountOfUid(gid));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

}  // namespace platform
