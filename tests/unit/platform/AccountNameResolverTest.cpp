// Account names for the thread that holds connects: never a wait, a pending answer while the
// lookup thread asks, and a cache that a flood of unnamed uids cannot empty for everyone else.
#include "platform/posix/kernelform/AccountNameResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/posix/SubordinateIds.h"
#include "platform/posix/kernelform/FlowQueueSocket.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using platform::kernelform::AccountNameResolver;
using Answer = AccountNameResolver::Answer;

// Shared by every test below: while set, FakeLookup blocks, so a test can hold the resolver's
// lookup in progress and must clear it before ending.
std::atomic<bool> g_hang{false};
std::atomic<int> g_lookups{0};

// Uids below 100000 are named "u<uid>"; others have no name. Hangs while g_hang is set.
bool FakeLookup(uint32_t uid, std::u16string& name) {
    // Polls the flag instead of waiting on a condition, so a test releases the lookup just by
    // clearing it.
    while (g_hang) {
        std::this_thread::sleep_for(1ms);
    }
    ++g_lookups;
    // A uid of 100000 or above has no name, which the flood test uses to fill the cache with
    // unnamed entries.
    if (uid >= 100000) {
        return false;
    }
    // The name is plain ASCII, so widening each char to char16_t gives the same text.
    for (char c : "u" + std::to_string(uid)) {
        name.push_back(static_cast<char16_t>(c));
    }
    return true;
}

// Calls Find every 50 microseconds until the answer is no longer Pending or five seconds pass, and
// returns the last answer, which is still Pending on timeout.
Answer FindWithin(AccountNameResolver& resolver, uint32_t uid, std::u16string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Answer answer = resolver.Find(uid, name);
    while (answer == Answer::Pending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50us);
        answer = resolver.Find(uid, name);
    }
    return answer;
}

TEST(AccountNameResolver, AnswersPendingAtOnceWhileTheLookupHangsThenTheName) {
    g_hang = true;
    AccountNameResolver resolver(FakeLookup);
    std::u16string name;
    // The first Find for a uid starts the lookup and returns at once instead of blocking on it.
    EXPECT_EQ(resolver.Find(1001, name), Answer::Pending);
    // Still pending, and asking again never waits for the hung lookup.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(resolver.Find(1001, name), Answer::Pending);
    }
    // A hundred calls within a second shows none of them waited for the hung lookup.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    g_hang = false;
    // Once the lookup is released, a later Find is expected to deliver the name.
    EXPECT_EQ(FindWithin(resolver, 1001, name), Answer::Named);
    EXPECT_EQ(name, u"u1001");
}

TEST(AccountNameResolver, AFloodOfUnnamedUidsKeepsOthersNamesAndIsCounted) {
    AccountNameResolver resolver(FakeLookup);
    std::u16string name;
    ASSERT_EQ(FindWithin(resolver, 1001, name), Answer::Named);
    // More unnamed uids than the cache holds, while 1001 keeps connecting.
    const uint32_t flood = AccountNameResolver::kMaxEntries + 500;
    for (uint32_t uid = 100000; uid < 100000 + flood; ++uid) {
        FindWithin(resolver, uid, name);
        if (uid % 64 == 0) {
            // Asserts Named straight away rather than through FindWithin, so a Pending here would
            // mean the entry for 1001 had been evicted and looked up again.
            ASSERT_EQ(resolver.Find(1001, name), Answer::Named) << uid;
        }
    }
    EXPECT_EQ(resolver.Find(1001, name), Answer::Named);
    // Unnamed counts each uid whose lookup found no name, here one per flooded uid.
    EXPECT_EQ(resolver.Unnamed(), flood);
}

TEST(AccountNameResolver, HungLookupDoesNotHoldUpItsOwnersEnd) {
    g_hang = true;
    {
        AccountNameResolver resolver(FakeLookup);
        std::u16string name;
        EXPECT_EQ(resolver.Find(7, name), Answer::Pending);
        std::this_thread::sleep_for(10ms);
    }  // ends while the lookup still hangs
    // Cleared only after the resolver has been destroyed, so reaching this line shows destruction
    // did not wait for the hung lookup; clearing it lets the blocked FakeLookup call return before
    // later tests run.
    g_hang = false;
}

TEST(SubordinateIds, ParsesRangesAndSkipsWhatIsNotOne) {
    // Each line is owner:first:count; lines with a non-numeric start, an empty owner, a zero count
    // or a missing field are skipped, the comment line is ignored and a trailing carriage return
    // is tolerated.
    const auto ranges = platform::ParseSubordinateIds(
        "alice:100000:65536\n"
        "# comment\n"
        "1002:165536:65536\r\n"
        "bob:x:1\n"
        ":5:5\n"
        "carol:231072:0\n"
        "dave:296608\n");
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].owner, "alice");
    EXPECT_EQ(ranges[0].first, 100000u);
    EXPECT_EQ(ranges[0].count, 65536u);
    // An owner that is itself numeric is kept as text.
    EXPECT_EQ(ranges[1].owner, "1002");
    EXPECT_EQ(ranges[1].first, 165536u);
}

TEST(SubordinateIds, AUidInsideARangeIsItsOwners) {
    testsupport::TempDir root;
    std::filesystem::create_directories(root.path() / "etc");
    testsupport::WriteFile((root.path() / "etc/subuid").string(),
                           "alice:100000:65536\nCORP\\bob:165536:10\n");
    testsupport::ScopedEnvironment environment;
    environment.set("KIV_HOST_ROOT", root.path().string());
    struct Case {
        uint32_t uid;
        bool owned;
        std::u16string owner;
    };
    // Each range covers first to first+count-1: 100000+65536-1 = 165535 is the last uid of the
    // first range, 165536+10-1 = 165545 the last of the second, and 165546 lies outside both.
    const Case cases[] = {{100000, true, u"alice"}, {165535, true, u"alice"},
                          {165536, true, u"bob"},   {165545, true, u"bob"},
                          {165546, false, u""},     {99999, false, u""}};
    for (const Case& c : cases) {
        std::u16string name;
        EXPECT_EQ(platform::SubordinateOwnerName(c.uid, name), c.owned) << c.uid;
        if (c.owned) {
            EXPECT_EQ(name, c.owner) << c.uid;
        }
    }
    // The file changes: read again.
    testsupport::WriteFile((root.path() / "etc/subuid").string(), "carol:165546:5\n");
    std::u16string name;
    EXPECT_TRUE(platform::SubordinateOwnerName(165546, name));
    EXPECT_EQ(name, u"carol");
    EXPECT_FALSE(platform::SubordinateOwnerName(100000, name));
}

TEST(PacketIds, ComeAfterEachOtherAcrossTheWrap) {
    using platform::kernelform::IdAfter;
    struct Case {
        uint32_t id, than;
        bool after;
    };
    // Ids compare as if they wrap at 2^32: 0 follows 0xffffffff, and 3 follows 0xfffffff0 because
    // 3 - 0xfffffff0 wraps to 19, a small forward step, while the reverse difference is huge; an
    // id is never after itself.
    const Case cases[] = {{2, 1, true},          {1, 2, false},         {5, 5, false},
                          {0, 0xffffffff, true}, {3, 0xfffffff0, true}, {0xfffffff0, 3, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IdAfter(c.id, c.than), c.after) << c.id << " " << c.than;
    }
}

}  // namespace
