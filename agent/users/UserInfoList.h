#pragma once
// The users the agent knows, by account name, mirrored into [UserList] of DAZaver.ini.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/protocol/UserInfoRecord.h"
#include "common/util/Singleton.h"

using UserInfoMap = std::map<std::u16string, UserInfoRecord>;

// SYSTEM, LOCAL SERVICE and NETWORK SERVICE in any letter case.
bool IsServiceAccount(const std::u16string& name);

class UserInfoList : public singleton<UserInfoList> {
  public:
    static constexpr size_t kMaxEntries = 65536;

    // Start-up: the three service accounts, then the users persisted by an unclean end.
    bool Init() override;
    void Uninit() override { userInfoClose(); }
    // Points the list at another configuration file (tests, tools); Init uses the module's.
    void setIniFile(std::u16string path);

    void userInfoClose();
    bool userInfoAdd(const std::u16string& name, UserInfoRecord& record);
    bool userInfoUpdate(const std::u16string& name, const UserInfoRecord& record);
    bool userInfoUpdate(uint32_t oldBsid, uint32_t newBsid);
    bool userInfoFind(const std::u16string& name, UserInfoRecord& record);
    // The user's bsid, DEFAULT_BSID when she is not listed (no copy, no log line: per connect).
    // Each thread keeps its answers while the list is unchanged, so a repeated name costs one
    // look in a small table and no lock.
    uint32_t BsidOf(const std::u16string& name);
    bool userInfoFind(int32_t wsid, UserInfoRecord& record);
    void userInfoDelete(const std::u16string& name);
    void getValidSessionList(UserInfoMap& out);
    // The users with a bsid other than 0, at most `limit` of them (the first by key); returns
    // how many there are in all.
    size_t getBsidList(UserInfoMap& out, size_t limit);
    void userInfoDump();
    size_t size();

    // Rewrite the section from the map (inside the caller's lock) and load it back.
    bool WriteAllBsid();
    bool GetAllBsid();

  private:
    friend class singleton<UserInfoList>;
    UserInfoList() = default;

    // The first entry, in key order, whose user name matches ignoring case: one look in the
    // index, however many users there are (a flow's lookup on a server of hundreds of users).
    UserInfoMap::iterator findByName_(const std::u16string& name);
    // Every change of users_ goes through these, which keep the index.
    bool Insert_(const std::u16string& key, const UserInfoRecord& record);  // false: key taken
    void Assign_(UserInfoMap::iterator it, const UserInfoRecord& record);
    void Erase_(UserInfoMap::iterator it);
    void Clear_();
    // Moves with every change of a user's entry (under lock_): the threads' answers of BsidOf
    // from before it are not used again.
    void Changed_() { version_.fetch_add(1, std::memory_order_release); }

    std::recursive_mutex lock_;
    std::atomic<uint64_t> version_{1};
    UserInfoMap users_;
    // The keys of the entries by their user name with its case folded, in key order.
    std::unordered_map<std::u16string, std::set<std::u16string>> byFoldedName_;
    std::u16string iniFile_;
};
