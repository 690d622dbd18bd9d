/*
 * Tests the user list, one shared instance that keeps user records in a map keyed by name and
 * mirrors them into the UserList section of an ini file. SetUp points it at a fresh file and loads
 * it, and TearDown closes it; closing empties the map and the section, so each test starts bare.
 * The three service accounts sit in every loaded map and take up file indexes, but they are never
 * changed or written. Names keep their case as keys but are looked up without it, and BsidOf must
 * follow every change.
 */
#include <gtest/gtest.h>

#include "agent/users/UserInfoList.h"
#include "common/util/WideString.h"
#include "platform/ProfileFile.h"
#include "platform/Text.h"
#include "tests/support/TempDir.h"

namespace {

UserInfoRecord User(uint32_t bsid, int32_t wsid, std::u16string domain = u"corp.example.com",
                    std::u16string groups = u"Domain Users,Staff") {
    UserInfoRecord record;
    record.bsid = bsid;
    record.wsid = wsid;
    record.domain = std::move(domain);
    record.groups = std::move(groups);
    return record;
}

class UserInfoListTest : public ::testing::Test {
  protected:
    // setIniFile must come before Init, which loads whatever file is set; a test that writes the
    // file itself calls Init again afterwards.
    void SetUp() override {
        ini_ = platform::FromUtf8(dir_.file("DAZaver.ini"));
        list().setIniFile(ini_);
        list().Init();
    }
    void TearDown() override { list().userInfoClose(); }

    static UserInfoList& list() { return UserInfoList::getInstance(); }
    std::string file() const { return testsupport::ReadFile(dir_.file("DAZaver.ini")); }

    testsupport::TempDir dir_;
    std::u16string ini_;
};

// Index i is the record's place in the map, service accounts included, so they leave gaps.
// Uppercase sorts before lowercase, which puts Administrator at 0 and alice at 4; BsidNum=5 counts
// all five entries.
TEST_F(UserInfoListTest, SectionLayoutSkipsServiceAccountIndexesAndReadsBack) {
    UserInfoRecord admin = User(5, 2);
    UserInfoRecord alice = User(0, 3);
    ASSERT_TRUE(list().userInfoAdd(u"Administrator", admin));
    ASSERT_TRUE(list().userInfoAdd(u"alice", alice));

    // Map order: Administrator, LOCAL SERVICE, NETWORK SERVICE, SYSTEM, alice.
    EXPECT_EQ(file(),
              "[UserList]\n"
              "INIUser0=Administrator\nBsid0=5\nWsid0=2\nINIDomain0=corp.example.com\n"
              "INIGroups0=Domain Users,Staff\n"
              "INIUser4=alice\nBsid4=0\nWsid4=3\nINIDomain4=corp.example.com\n"
              "INIGroups4=Domain Users,Staff\n"
              "BsidNum=5\n");

    // Reloading the section yields the service accounts once plus the two users. The lowercase
    // query still finds the record stored as Administrator and returns its stored name.
    list().Init();  // as after an unclean end
    EXPECT_EQ(list().size(), 5u);
    UserInfoRecord found;
    ASSERT_TRUE(list().userInfoFind(u"administrator", found));
    EXPECT_EQ(found,
              (UserInfoRecord{5, 2, u"Administrator", u"corp.example.com", u"Domain Users,Staff"}));
    ASSERT_TRUE(list().userInfoFind(3, found));
    EXPECT_EQ(found.userName, u"alice");
}

TEST_F(UserInfoListTest, LongGroupListsSurviveARestartWhole) {
    std::u16string groups;
    // Group0 to Group199 joined by commas make 1689 characters, far over the 259 asserted below;
    // pop_back then drops the trailing comma.
    for (int i = 0; i < 200; ++i) {
        groups += u"Group" + platform::FromUtf8(std::to_string(i)) + u",";
    }
    groups.pop_back();
    ASSERT_GT(groups.size(), 259u);
    UserInfoRecord bob = User(9, 4, u"corp.example.com", groups);
    ASSERT_TRUE(list().userInfoAdd(u"bob", bob));
    list().Init();
    UserInfoRecord found;
    ASSERT_TRUE(list().userInfoFind(u"bob", found));
    EXPECT_EQ(found.groups, groups);
}

TEST_F(UserInfoListTest, NamesAreKeyedWithCaseButFoundWithout) {
    UserInfoRecord a = User(7, 1), b = User(8, 2);
    ASSERT_TRUE(list().userInfoAdd(u"Alice", a));
    ASSERT_TRUE(list().userInfoAdd(u"alice", b));  // a second entry: keys differ in case
    EXPECT_EQ(list().size(), 5u);
    UserInfoRecord found;
    ASSERT_TRUE(list().userInfoFind(u"ALICE", found));
    EXPECT_EQ(found.bsid, 7u);                      // "Alice" comes first in key order
    EXPECT_FALSE(list().userInfoAdd(u"Alice", a));  // same key: refused
}

// The lookup by name keeps its index through every change: the first of two names that differ
// only in case until it goes, a renamed record under its new name only, and a server's worth of
// users found each by its own name.
TEST_F(UserInfoListTest, LookupByNameFollowsAddsRenamesAndDeletes) {
    UserInfoRecord first = User(11, 1), second = User(12, 2);
    ASSERT_TRUE(list().userInfoAdd(u"Bob", first));
    ASSERT_TRUE(list().userInfoAdd(u"bob", second));
    EXPECT_EQ(list().BsidOf(u"BOB"), 11u);
    // A delete by a name without case removes only the first match, Bob with bsid 11, so the same
    // query then finds bob with 12.
    list().userInfoDelete(u"BOB");          // the first of them
    EXPECT_EQ(list().BsidOf(u"BOB"), 12u);  // the same name as before the change
    EXPECT_EQ(list().BsidOf(u"Bob"), 12u);

    EXPECT_EQ(list().BsidOf(u"bob"), 12u);  // asked before each change: no stale answer after
    UserInfoRecord renamed = User(13, 2);
    renamed.userName = u"Robert";
    // The update moves the record under its new name: the old name then gives DEFAULT_BSID, and
    // any casing of Robert gives 13.
    ASSERT_TRUE(list().userInfoUpdate(u"bob", renamed));
    EXPECT_EQ(list().BsidOf(u"bob"), static_cast<uint32_t>(DEFAULT_BSID));
    EXPECT_EQ(list().BsidOf(u"ROBERT"), 13u);

    // User i gets bsid 100 + i, so user517 gives 617 and user999 gives 1099; user1000 was never
    // added.
    for (uint32_t i = 0; i < 1000; ++i) {
        UserInfoRecord user = User(100 + i, static_cast<int32_t>(i));
        ASSERT_TRUE(list().userInfoAdd(u"user" + ToWideDecimal(i), user));
    }
    EXPECT_EQ(list().BsidOf(u"USER517"), 617u);
    EXPECT_EQ(list().BsidOf(u"User999"), 1099u);
    EXPECT_EQ(list().BsidOf(u"user1000"), static_cast<uint32_t>(DEFAULT_BSID));
    EXPECT_EQ(list().BsidOf(u"system"), 1u);  // the service accounts stay
    list().userInfoClose();
    EXPECT_EQ(list().BsidOf(u"USER517"), static_cast<uint32_t>(DEFAULT_BSID));
    EXPECT_EQ(list().BsidOf(u"user517"), static_cast<uint32_t>(DEFAULT_BSID));
}

// For service account names in any casing, add and update report success with no effect and delete
// does nothing. The map keeps its three entries, SYSTEM keeps bsid 1, and the file stays empty.
TEST_F(UserInfoListTest, ServiceAccountsNeverChangeOrReachTheFile) {
    UserInfoRecord record = User(42, 1);
    for (const char16_t* name : {u"system", u"System", u"LOCAL service"}) {
        EXPECT_TRUE(list().userInfoAdd(name, record));
        EXPECT_TRUE(list().userInfoUpdate(name, record));
        list().userInfoDelete(name);
    }
    EXPECT_EQ(list().size(), 3u);
    UserInfoRecord found;
    ASSERT_TRUE(list().userInfoFind(u"SYSTEM", found));
    EXPECT_EQ(found.bsid, 1u);
    EXPECT_EQ(file(), "");
}

TEST_F(UserInfoListTest, BsidUpdatesChangeEveryMatchAndResetAllKeepsServiceAccounts) {
    UserInfoRecord a = User(7, 1), b = User(7, 2), c = User(8, 3);
    list().userInfoAdd(u"a", a);
    list().userInfoAdd(u"b", b);
    list().userInfoAdd(u"c", c);
    EXPECT_EQ(list().BsidOf(u"a"), 7u);  // each thread's answers must follow the changes below
    EXPECT_EQ(list().BsidOf(u"c"), 8u);

    // This form changes every record that holds bsid 7, here a and b, and returns false when no
    // record holds the old value.
    EXPECT_TRUE(list().userInfoUpdate(7, 0));
    UserInfoRecord found;
    list().userInfoFind(u"a", found);
    EXPECT_EQ(found.bsid, 0u);
    EXPECT_EQ(list().BsidOf(u"a"), 0u);
    list().userInfoFind(u"b", found);
    EXPECT_EQ(found.bsid, 0u);
    list().userInfoFind(u"c", found);
    EXPECT_EQ(found.bsid, 8u);
    EXPECT_FALSE(list().userInfoUpdate(99, 5));  // nothing matched

    // userInfoUpdate(0, 0) also moves c from 8 to 0, so it matches more than records already at 0;
    // the service accounts keep bsid 1.
    EXPECT_TRUE(list().userInfoUpdate(0, 0));
    list().userInfoFind(u"c", found);
    EXPECT_EQ(found.bsid, 0u);
    EXPECT_EQ(list().BsidOf(u"c"), 0u);
    list().userInfoFind(u"NETWORK SERVICE", found);
    EXPECT_EQ(found.bsid, 1u);
}

TEST_F(UserInfoListTest, SessionsAndDeletes) {
    UserInfoRecord withSession = User(5, 2), noBsid = User(0, 3), noSession = User(6, -1);
    list().userInfoAdd(u"withSession", withSession);
    list().userInfoAdd(u"noBsid", noBsid);
    list().userInfoAdd(u"noSession", noSession);

    UserInfoMap valid;
    // Only a record with a nonzero bsid and a wsid other than -1 counts: noBsid has bsid 0, while
    // noSession and the service accounts have wsid -1.
    list().getValidSessionList(valid);
    ASSERT_EQ(valid.size(), 1u);
    EXPECT_EQ(valid.begin()->first, u"withSession");

    UserInfoRecord found;
    EXPECT_FALSE(list().userInfoFind(-1, found));  // although the service accounts carry -1

    list().userInfoDelete(u"WITHSESSION");
    EXPECT_FALSE(list().userInfoFind(u"withSession", found));
    EXPECT_EQ(file().find("withSession"), std::string::npos);
}

TEST_F(UserInfoListTest, CloseEmptiesMapAndSectionButLaterAddsStillWork) {
    testsupport::WriteFile(dir_.file("DAZaver.ini"), "[Logger]\nKivAgent=3\n");
    UserInfoRecord a = User(5, 2);
    list().userInfoAdd(u"a", a);
    // Close drops the UserList section but keeps [Logger]. A second Init, add and close cycle
    // leaves the file byte for byte as after the first.
    list().userInfoClose();
    const std::string afterFirstClose = file();
    list().Init();
    list().userInfoAdd(u"a", a);
    list().userInfoClose();  // start/stop cycles leave the rest of the file as it was
    EXPECT_EQ(list().size(), 0u);
    EXPECT_EQ(file(), afterFirstClose);
    EXPECT_EQ(file().rfind("[Logger]\nKivAgent=3\n", 0), 0u);
    EXPECT_EQ(file().find("UserList"), std::string::npos);
    // With the map empty this update still returns true, whereas one that matched nothing in a
    // filled map returned false.
    EXPECT_TRUE(list().userInfoUpdate(3, 4));  // empty map

    UserInfoRecord b = User(6, 1);
    ASSERT_TRUE(list().userInfoAdd(u"b", b));
    // Without the service accounts, b is index 0 and the count is 1.
    EXPECT_NE(file().find("INIUser0=b\n"), std::string::npos);
    EXPECT_NE(file().find("BsidNum=1\n"), std::string::npos);
}

TEST_F(UserInfoListTest, ZeroOrMissingCountLoadsNothing) {
    testsupport::WriteFile(dir_.file("DAZaver.ini"),
                           "[UserList]\nINIUser0=ghost\nBsid0=3\nWsid0=1\nBsidNum=0\n");
    // BsidNum=0 makes Init load no user although INIUser0 is present, so only the service accounts
    // remain and GetAllBsid returns false.
    list().Init();
    EXPECT_EQ(list().size(), 3u);
    EXPECT_FALSE(list().GetAllBsid());
}

}  // namespace
