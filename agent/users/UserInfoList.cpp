/*
 * Keeps the list of known users, keyed by name, behind a recursive mutex. A second index maps each
 * case-folded user name to the keys that carry it, so lookups by name ignore case. Init seeds
 * three service accounts with bsid 1 and then loads the entries saved in an INI section. Every
 * successful add, update or delete rewrites that whole section through WriteAllBsid. The private
 * methods ending in an underscore expect the lock to be held, keep users_ and byFoldedName_ in
 * step, and call Changed_. BsidOf's per-thread cache is dropped whenever version_ no longer
 * matches what it saw. Public methods call WriteAllBsid while already holding the lock, which the
 * recursive mutex allows.
 */
#include "agent/users/UserInfoList.h"

#include "agent/config/ConfigFile.h"
#include "common/log/Log.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

namespace {

constexpr char16_t kSection[] = u"UserList";
constexpr const char16_t* kServiceAccounts[] = {u"LOCAL SERVICE", u"SYSTEM", u"NETWORK SERVICE"};

std::string N(const std::u16string& text) {
    return WideToNarrow(text);
}

}  // namespace

// An empty name never counts as a service account. Other names are compared with the three
// accounts ignoring case, so "system" matches.
bool IsServiceAccount(const std::u16string& name) {
    if (name.empty()) {
        return false;
    }
    for (const char16_t* account : kServiceAccounts) {
        if (EqualsIgnoreCase(name, account)) {
            return true;
        }
    }
    return false;
}

void UserInfoList::setIniFile(std::u16string path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    iniFile_ = std::move(path);
}

// Init clears the list, so a second call drops every user before reloading. It returns true even
// when nothing can be loaded.
bool UserInfoList::Init() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        Clear_();
        for (const char16_t* account : kServiceAccounts) {
            UserInfoRecord record;
            record.bsid = 1;
            record.userName = account;
            Insert_(account, record);
        }
        if (iniFile_.empty()) {
            // An explicitly set path is kept; GetIniFilePath is consulted only when none was set.
            iniFile_ = GetIniFilePath();
        }
    }
    // Called after the lock is released, because GetAllBsid reads the file unlocked and locks once
    // per insert.
    GetAllBsid();
    return true;
}

size_t UserInfoList::size() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return users_.size();
}

UserInfoMap::iterator UserInfoList::findByName_(const std::u16string& name) {
    const auto found = byFoldedName_.find(FoldCase(name));
    // When several keys share one folded name, for example "Alice" and "ALICE", the first key in
    // the set is the one returned.
    return found == byFoldedName_.end() ? users_.end() : users_.find(*found->second.begin());
}

bool UserInfoList::Insert_(const std::u16string& key, const UserInfoRecord& record) {
    // A key that is already present is rejected without touching the folded index or calling
    // Changed_.
    if (!users_.emplace(key, record).second) {
        return false;
    }
    byFoldedName_[FoldCase(record.userName)].insert(key);
    Changed_();
    return true;
}

void UserInfoList::Assign_(UserInfoMap::iterator it, const UserInfoRecord& record) {
    // The comparison is exact, so even a case-only rename goes through erase and insert. That
    // moves the key to the index entry of the new name while the map key stays the same.
    if (it->second.userName == record.userName) {
        it->second = record;
        Changed_();
        return;
    }
    const std::u16string key = it->first;
    Erase_(it);
    Insert_(key, record);
}

void UserInfoList::Erase_(UserInfoMap::iterator it) {
    const auto found = byFoldedName_.find(FoldCase(it->second.userName));
    if (found != byFoldedName_.end()) {
        found->second.erase(it->first);
        // An emptied set is removed so that findByName_ never dereferences begin() of an empty
        // set.
        if (found->second.empty()) {
            byFoldedName_.erase(found);
        }
    }
    users_.erase(it);
    Changed_();
}

void UserInfoList::Clear_() {
    users_.clear();
    byFoldedName_.clear();
    Changed_();
}

void UserInfoList::userInfoClose() {
    printlog(LOG_DEBUG, "[%s] erase all users from map.", "UserInfoList::userInfoClose");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Clear_();
    if (!iniFile_.empty()) {
        // With a null key, the whole section is deleted from the file. The service accounts are
        // cleared from memory too, so Init must run again before use.
        platform::WritePrivateProfileStringW(kSection, nullptr, nullptr, iniFile_.c_str());
    }
}

bool UserInfoList::userInfoAdd(const std::u16string& name, UserInfoRecord& record) {
    static const char* const kName = "UserInfoList::userInfoAdd";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The list counts as full once it holds kMaxEntries entries.
    if (users_.size() > kMaxEntries - 1 || name.empty()) {
        printlog(LOG_WARNING, "[%s] failed, too many ports > 65535 or name empty.", kName);
        return false;
    }
    // Service accounts report success without being added or changed, because Init already holds
    // them with bsid 1.
    if (IsServiceAccount(name)) {
        return true;
    }
    // The caller's record gets its userName set to the key, so added entries always have key and
    // name equal.
    record.userName = name;
    printlog(LOG_DEBUG,
             "[%s] get ready to INSERT sid<%d>, wsid<%d>, username<%s>, domain<%s>, group<%s> to "
             "map via key '%s'.",
             kName, static_cast<int>(record.bsid), record.wsid, N(record.userName).c_str(),
             N(record.domain).c_str(), N(record.groups).c_str(), N(name).c_str());
    const bool inserted = Insert_(name, record);
    if (inserted) {
        printlog(LOG_DEBUG, "[%s] result is '%s'.", kName, "success");
        WriteAllBsid();
    } else {
        printlog(LOG_ERROR, "[%s] result is '%s'.", kName, "failed.");
    }
    return inserted;
}

bool UserInfoList::userInfoUpdate(const std::u16string& name, const UserInfoRecord& record) {
    static const char* const kName = "UserInfoList::userInfoUpdate";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // An empty list makes any update fail, since no name can be found in it.
    if (name.empty() || users_.empty() || users_.size() > kMaxEntries - 1) {
        printlog(LOG_WARNING, "[%s] empty map key name or empty map or too many port > 65535.",
                 kName);
        return false;
    }
    if (IsServiceAccount(name)) {
        return true;
    }
    printlog(LOG_DEBUG,
             "[%s] get ready to UPDATE TO sid<%d>, wsid<%d>, username<%s>, domain<%s>, group<%s> "
             "to map via key '%s'.",
             kName, static_cast<int>(record.bsid), record.wsid, N(record.userName).c_str(),
             N(record.domain).c_str(), N(record.groups).c_str(), N(name).c_str());
    // The lookup ignores case, but the record is stored under the existing key.
    auto it = findByName_(name);
    if (it == users_.end()) {
        printlog(LOG_ERROR, "[%s] result is '%s'.", kName, "failed: user not found.");
        return false;
    }
    Assign_(it, record);
    printlog(LOG_DEBUG, "[%s] result is '%s'.", kName, "success");
    WriteAllBsid();
    return true;
}

bool UserInfoList::userInfoUpdate(uint32_t oldBsid, uint32_t newBsid) {
    static const char* const kName = "UserInfoList::userInfoUpdate";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (users_.empty()) {
        printlog(LOG_WARNING, "[%s] empty map.", kName);
        return true;
    }
    // 0 and 0 together mean "reset every non-service user to bsid 0" and count as success even if
    // no user is changed. Otherwise, for example 5 and 7 moves every bsid 5 to 7.
    const bool resetAll = oldBsid == 0 && newBsid == 0;
    if (resetAll) {
        printlog(LOG_WARNING, "[%s] !!!!!!!!!!! set all bsid to 0 !!!!!!!!!", kName);
    }
    bool changed = false;
    for (auto& [key, user] : users_) {
        if (IsServiceAccount(user.userName)) {
            continue;
        }
        if (resetAll) {
            user.bsid = 0;
        } else if (user.bsid == oldBsid) {
            user.bsid = newBsid;
            changed = true;
        }
    }
    bool result = resetAll || changed;
    if (result) {
        // Changed_ is called here because the loop edits fields directly instead of going through
        // Assign_.
        Changed_();
        printlog(LOG_DEBUG, "[%s] bsid update result: '%s'.", kName, "ok.");
        WriteAllBsid();
    } else {
        printlog(LOG_WARNING, "[%s] bsid update result: '%s'.", kName, "NOT found!!!!");
    }
    return result;
}

bool UserInfoList::userInfoFind(const std::u16string& name, UserInfoRecord& record) {
    static const char* const kName = "UserInfoList::userInfoFind";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (name.empty() || users_.empty()) {
        printlog(LOG_WARNING, "[%s] empty map key name or empty map.", kName);
        return false;
    }
    // The check avoids the narrow-string conversion when debug logging is off.
    if (LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG, "[%s] get ready to FIND info from map via key '%s'.", kName,
                 N(name).c_str());
    }
    auto it = findByName_(name);
    if (it == users_.end()) {
        printlog(LOG_ERROR, "[%s] result is '%s'.", kName, "not found.");
        return false;
    }
    record = it->second;
    printlog(LOG_DEBUG, "[%s] result is '%s'.", kName, "find ok");
    return true;
}

uint32_t UserInfoList::BsidOf(const std::u16string& name) {
    struct Answers {
        const UserInfoList* list = nullptr;
        uint64_t version = 0;
        std::unordered_map<std::u16string, uint32_t> bsids;
    };
    constexpr size_t kAnswersKept = 256;
    thread_local Answers answers;
    const uint64_t version = version_.load(std::memory_order_acquire);
    // The cache belongs to one list and one version; a different list or any change clears it, and
    // only a match can answer without the lock. Names are cached exactly as given, so "alice" and
    // "Alice" are separate entries.
    if (answers.list != this || answers.version != version) {
        answers.list = this;
        answers.version = version;
        answers.bsids.clear();
    } else if (const auto known = answers.bsids.find(name); known != answers.bsids.end()) {
        return known->second;
    }
    // An empty or unknown name gets DEFAULT_BSID, and that answer is cached like any other.
    uint32_t bsid = static_cast<uint32_t>(DEFAULT_BSID);
    uint64_t answeredAt = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const auto it = name.empty() ? users_.end() : findByName_(name);
        if (it != users_.end()) {
            bsid = it->second.bsid;
        }
        answeredAt = version_.load(std::memory_order_relaxed);
    }
    // Kept only when no change came between the first look at the version and the answer.
    if (answeredAt == answers.version) {
        if (answers.bsids.size() >= kAnswersKept) {
            // When the cache is full it is emptied completely rather than trimmed one entry at a
            // time.
            answers.bsids.clear();
        }
        answers.bsids.emplace(name, bsid);
    }
    return bsid;
}

bool UserInfoList::userInfoFind(int32_t wsid, UserInfoRecord& record) {
    static const char* const kName = "UserInfoList::userInfoFind";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (wsid < 0 || users_.empty()) {
        printlog(LOG_WARNING, "[%s] invalid window session ID or empty map.", kName);
        return false;
    }
    // The scan returns the first match in map order, so two users sharing a wsid always give the
    // same one.
    for (const auto& [key, user] : users_) {
        if (user.wsid == wsid) {
            record = user;
            printlog(LOG_DEBUG, "[%s] try to use wsid '%d' to find user '%s'.", kName, wsid,
                     "found ok.");
            return true;
        }
    }
    printlog(LOG_DEBUG, "[%s] try to use wsid '%d' to find user '%s'.", kName, wsid,
             "NOT found!!!!");
    return false;
}

void UserInfoList::userInfoDelete(const std::u16string& name) {
    static const char* const kName = "UserInfoList::userInfoDelete";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (name.empty() || users_.empty()) {
        printlog(LOG_WARNING, "[%s] empty name or empty map.", kName);
        return;
    }
    // Service accounts cannot be deleted, and the call is silent for them.
    if (IsServiceAccount(name)) {
        return;
    }
    auto it = findByName_(name);
    if (it == users_.end()) {
        printlog(LOG_WARNING, "[%s] user '%s' not found ", kName, N(name).c_str());
        return;
    }
    Erase_(it);
    printlog(LOG_DEBUG, "[%s] user '%s' find and delete ok, user count decrease by 1.", kName,
             N(name).c_str());
    WriteAllBsid();
}

void UserInfoList::getValidSessionList(UserInfoMap& out) {
    out.clear();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (users_.empty()) {
        printlog(LOG_WARNING, "[%s] appliance Map is empty.", "UserInfoList::getValidSessionList");
        return;
    }
    for (const auto& [key, user] : users_) {
        if (user.bsid != 0 && user.wsid >= 0) {
            // Entries are re-keyed by userName, and a user needs both a non-zero bsid and a
            // non-negative wsid to be included.
            out.emplace(user.userName, user);
        }
    }
}

size_t UserInfoList::getBsidList(UserInfoMap& out, size_t limit) {
    out.clear();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    size_t count = 0;
    for (const auto& [key, user] : users_) {
        if (user.bsid != 0) {
            // The return value counts every entry with a non-zero bsid, service accounts included.
            // For example, with 5 matches and a limit of 3, out gets 3 entries and the call
            // returns 5.
            if (++count <= limit) {
                out.emplace(key, user);
            }
        }
    }
    return count;
}

void UserInfoList::userInfoDump() {
    static const char* const kName = "UserInfoList::userInfoDump";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (users_.empty()) {
        // The empty-list warning is logged even when debug output is off.
        printlog(LOG_WARNING, "[%s] appliance Map is empty.", kName);
        return;
    }
    if (!LogEnabled(LOG_DEBUG)) {
        return;
    }
    printlog(LOG_DEBUG, "[%s] ########## Start dump ##########", kName);
    for (const auto& [key, user] : users_) {
        printlog(LOG_DEBUG,
                 "[%s] Dump user<'%s'>, info: sid<%d>, wsid<%d>, username<%s>, domain<%s>, "
                 "group<%s>.",
                 kName, N(key).c_str(), static_cast<int>(user.bsid), user.wsid,
                 N(user.userName).c_str(), N(user.domain).c_str(), N(user.groups).c_str());
    }
    printlog(LOG_DEBUG, "[%s] ########## End of dump ##########", kName);
}

bool UserInfoList::WriteAllBsid() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (users_.empty()) {
        printlog(LOG_ERROR, "[%s] empty bsid map.", "UserInfoList::WriteAllBsid");
        return false;
    }
    // One rewrite of the file for the whole section, not one per key.
    platform::ProfileBatch batch(iniFile_);
    // The section is deleted first, so keys left over from a longer earlier list do not survive
    // the rewrite.
    batch.writeString(kSection, nullptr, nullptr);
    int index = 0;
    for (const auto& [key, user] : users_) {
        if (!IsServiceAccount(user.userName)) {
            batch.writeString(kSection, IndexedKey(u"INIUser", index).c_str(),
                              user.userName.c_str());
            batch.writeString(kSection, IndexedKey(u"Bsid", index).c_str(),
                              ToWideDecimal(static_cast<int32_t>(user.bsid)).c_str());
            batch.writeString(kSection, IndexedKey(u"Wsid", index).c_str(),
                              ToWideDecimal(user.wsid).c_str());
            batch.writeString(kSection, IndexedKey(u"INIDomain", index).c_str(),
                              user.domain.c_str());
            batch.writeString(kSection, IndexedKey(u"INIGroups", index).c_str(),
                              user.groups.c_str());
        }
        // The index also advances past service accounts, leaving gaps. BsidNum is the full map
        // size, so GetAllBsid reads every index and skips those that have no name.
        ++index;
    }
    batch.writeString(kSection, u"BsidNum",
                      ToWideDecimal(static_cast<long long>(users_.size())).c_str());
    batch.commit();
    return true;
}

bool UserInfoList::GetAllBsid() {
    static const char* const kName = "UserInfoList::GetAllBsid";
    std::u16string file;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        file = iniFile_;
    }
    if (file.empty() || platform::GetFileAttributes(N(file)) == platform::kInvalidFileAttributes) {
        printlog(LOG_WARNING, "[%s] INI file path '%s' is invalid or file not exist.", kName,
                 N(file).c_str());
        return false;
    }
    // A missing or unreadable count makes the loop read nothing, depending on what ReadIniCount
    // returns.
    int count = ReadIniCount(file, kSection, u"BsidNum");
    bool found = false;
    for (int i = 0; i < count; ++i) {
        UserInfoRecord record;
        // Values are read whole: a group list cut to a buffer size would reach the box as
        // wrong group names after a restart.
        std::u16string name =
            platform::GetProfileString(file, kSection, IndexedKey(u"INIUser", i), u"");
        if (name.empty()) {
            continue;
        }
        found = true;
        record.userName = name;
        std::u16string bsid =
            platform::GetProfileString(file, kSection, IndexedKey(u"Bsid", i), u"");
        std::u16string wsid =
            platform::GetProfileString(file, kSection, IndexedKey(u"Wsid", i), u"");
        std::u16string domain =
            platform::GetProfileString(file, kSection, IndexedKey(u"INIDomain", i), u"");
        std::u16string groups =
            platform::GetProfileString(file, kSection, IndexedKey(u"INIGroups", i), u"");
        // Fields that are empty or missing keep the defaults of a fresh UserInfoRecord.
        if (!bsid.empty()) {
            record.bsid = static_cast<uint32_t>(ParseWideDecimal(bsid));
        }
        if (!wsid.empty()) {
            record.wsid = static_cast<int32_t>(ParseWideDecimal(wsid));
        }
        if (!domain.empty()) {
            record.domain = domain;
        }
        if (!groups.empty()) {
            record.groups = groups;
        }
        printlog(LOG_DEBUG, "bsid<%d>, wsid<%d>, domain<%s>, group<%s>, name<%s>",
                 static_cast<int>(record.bsid), record.wsid, N(record.domain).c_str(),
                 N(record.groups).c_str(), N(record.userName).c_str());
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // A name that is already in the list, such as one loaded earlier, is ignored by Insert_.
        // Loading does not write the file back.
        Insert_(name, record);
    }
    return found;
}
