// The guard that serialises processings of one user name, with real threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/sessions/AutoEventer.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

const std::string kOngoing = "DEBUG: [AutoEventer::Init] another process for 'alice' is ongoing.";
const std::string kAdded =
    "DEBUG: [AutoEventer::Init] Now add new EVENT for 'alice', result 'success'.";
const std::string kRemoved = "DEBUG: [AutoEventer::Uninit] EVENT for 'alice' is removed.";
const std::string kTimedOut =
    "DEBUG: [AutoEventer::Init] Wait for 6 second timeout, Error: '[258]'.";

// One processing on a thread of its own: it takes the guard, tells that it is in, and holds
// the guard until released.
class Processing {
  public:
    Processing(EventRegistry& registry, std::u16string name, uint32_t waitMs = AutoEventer::kWaitMs)
        : thread_([this, &registry, name = std::move(name), waitMs] {
              AutoEventer guard(name, &registry, waitMs);
              {
                  std::lock_guard<std::mutex> lock(lock_);
                  entered_ = true;
                  initialized_ = guard.IsInitialized();
              }
              changed_.notify_all();
              std::unique_lock<std::mutex> lock(lock_);
              changed_.wait(lock, [this] { return released_; });
          }) {}
    ~Processing() { End(); }

    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, 20s, [this] { return entered_; }) && initialized_;
    }
    bool Entered() {
        std::lock_guard<std::mutex> lock(lock_);
        return entered_;
    }
    // Releases the guard and waits until the processing is over.
    void End() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool initialized_ = false;
    bool released_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

class SessionsAutoEventerTest : public ::testing::Test {
  protected:
    bool WaitForCount(const std::string& line, size_t count) {
        return WaitUntil([&] { return log_.Count(line) >= count; }, 20s);
    }

    testsupport::LogCapture log_;
    EventRegistry registry_;
};

TEST_F(SessionsAutoEventerTest, SecondProcessingOfANameWaitsUntilTheFirstEnds) {
    Processing first(registry_, u"alice");
    ASSERT_TRUE(first.WaitEntered());
    Processing second(registry_, u"alice");
    ASSERT_TRUE(log_.WaitFor(kOngoing));
    EXPECT_FALSE(second.Entered());

    first.End();
    ASSERT_TRUE(second.WaitEntered());
    EXPECT_EQ(registry_.size(), 1u);
    second.End();
    EXPECT_EQ(registry_.size(), 0u);
    // The first's removal line may follow the second's add: the removal wakes the second.
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              (std::vector<std::string>{kAdded, kOngoing}));
    EXPECT_EQ(log_.Count(kAdded), 2u);
    EXPECT_EQ(log_.Count(kRemoved), 2u);
}

TEST_F(SessionsAutoEventerTest, NamesDifferingInCaseDoNotWaitForEachOther) {
    Processing lower(registry_, u"alice");
    ASSERT_TRUE(lower.WaitEntered());
    // A wrong wait would last far beyond the test's patience.
    Processing upper(registry_, u"Alice", 600000);
    ASSERT_TRUE(upper.WaitEntered());
    EXPECT_EQ(registry_.size(), 2u);
    EXPECT_EQ(log_.Count(kOngoing), 0u);
    EXPECT_NE(registry_.find(u"alice"), registry_.find(u"Alice"));
}

TEST_F(SessionsAutoEventerTest, AfterTheTimeOutBothRunAndTheFirstKeepsItsRegistration) {
    Processing first(registry_, u"alice");
    ASSERT_TRUE(first.WaitEntered());
    const EventRegistry::Event firstEvent = registry_.find(u"alice");

    Processing late(registry_, u"alice", 1);
    ASSERT_TRUE(late.WaitEntered());
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kAdded, kOngoing, kTimedOut, kAdded}));

    // The late one ends first: a third processing must still wait for the first.
    late.End();
    EXPECT_EQ(registry_.find(u"alice"), firstEvent);
    first.End();
    EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(SessionsAutoEventerTest, RemovalUnderAWaiterReleasesItAndLeavesItsRegistrationAlone) {
    Processing first(registry_, u"alice");
    ASSERT_TRUE(first.WaitEntered());
    const EventRegistry::Event firstEvent = registry_.find(u"alice");
    Processing second(registry_, u"alice", 600000);
    ASSERT_TRUE(log_.WaitFor(kOngoing));

    // The event goes out of the registry while the second waits on it.
    EXPECT_TRUE(registry_.remove(u"alice"));
    ASSERT_TRUE(second.WaitEntered());
    const EventRegistry::Event secondEvent = registry_.find(u"alice");
    ASSERT_NE(secondEvent, nullptr);
    EXPECT_NE(secondEvent, firstEvent);

    first.End();  // its own registration is gone; the second's stays
    EXPECT_EQ(registry_.find(u"alice"), secondEvent);
    second.End();
    EXPECT_EQ(registry_.size(), 0u);
    EXPECT_FALSE(registry_.remove(u"alice"));
}

TEST_F(SessionsAutoEventerTest, OfSeveralWaitersOnlyOneGoesOnAtATime) {
    Processing first(registry_, u"alice");
    ASSERT_TRUE(first.WaitEntered());
    Processing second(registry_, u"alice", 600000);
    Processing third(registry_, u"alice", 600000);
    ASSERT_TRUE(WaitForCount(kOngoing, 2));

    first.End();
    ASSERT_TRUE(WaitUntil([&] { return second.Entered() || third.Entered(); }, 20s));
    // The other one finds the winner's registration and waits again.
    ASSERT_TRUE(WaitForCount(kOngoing, 3));
    Processing& winner = second.Entered() ? second : third;
    Processing& other = second.Entered() ? third : second;
    EXPECT_FALSE(other.Entered());

    winner.End();
    EXPECT_TRUE(other.WaitEntered());
}

TEST(SessionsEventRegistryTest, AddFindRemove) {
    EventRegistry registry;
    EXPECT_EQ(registry.find(u"bob"), nullptr);
    EXPECT_FALSE(registry.remove(u"bob"));
    EXPECT_TRUE(registry.add(u"bob"));
    const EventRegistry::Event event = registry.find(u"bob");
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(registry.add(u"bob"));  // present: nothing changes
    EXPECT_EQ(registry.find(u"bob"), event);
    EXPECT_FALSE(registry.remove(u"bob", std::make_shared<ManualResetEvent>()));
    EXPECT_FALSE(event->Wait(0));
    EXPECT_TRUE(registry.remove(u"bob"));
    EXPECT_TRUE(event->Wait(0));  // the holder's reference outlives the entry, signalled
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
