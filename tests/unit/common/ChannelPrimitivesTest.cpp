// The named objects under the driver channel: shared memory, auto-reset events and the writer
// mutex, between threads and between real processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/NamedMutexLock.h"
#include "platform/SharedMemory.h"
#include "platform/Thread.h"
#include "tests/support/Pipe.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

using channeltest::FileMode;
using channeltest::Shrink;
using channeltest::TestChannel;
using platform::WAIT_ABANDONED;
using platform::WAIT_FAILED;
using platform::WAIT_OBJECT_0;
using platform::WAIT_TIMEOUT;

constexpr auto kChildLimit = std::chrono::seconds(20);  // only keeps a broken test from hanging

// Puts an object under the name as another program could leave it.
void Plant(const std::u16string& name, const std::string& content, mode_t mode) {
    // O_TRUNC empties any object left by an earlier run, and fchmod then sets the exact mode,
    // because the mode given to shm_open is masked by the umask and has no effect on an existing
    // object.
    int fd = shm_open(platform::KernelObjectPath(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    fchmod(fd, mode);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// Two handles opened by one name share a single auto-reset signal, which a set keeps while nobody
// waits.
TEST(ChannelPrimitivesTest, EventSetWithoutWaiterStaysUntilOneWaitTakesIt) {
    TestChannel channel;
    platform::NamedEvent setter;
    platform::NamedEvent waiter;  // a second handle, as the other side opens it
    ASSERT_TRUE(setter.create(channel.names().readDone));
    ASSERT_TRUE(waiter.create(channel.names().readDone));

    EXPECT_EQ(waiter.wait(0), WAIT_TIMEOUT);  // created not signalled
    ASSERT_TRUE(setter.set());
    ASSERT_TRUE(setter.set());  // a set while signalled changes nothing
    // One wait consumes the signal, and the two sets did not queue two, so the following waits
    // time out.
    EXPECT_EQ(waiter.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(waiter.wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(waiter.wait(20), WAIT_TIMEOUT);
}

TEST(ChannelPrimitivesTest, EventWakesAWaitingThread) {
    TestChannel channel;
    platform::NamedEvent setter;
    ASSERT_TRUE(setter.create(channel.names().writeDone));
    // The set may come before or after the thread starts waiting, and since an unclaimed set
    // persists, both orders must end in WAIT_OBJECT_0; fifty rounds make both orders likely.
    for (int round = 0; round < 50; ++round) {
        uint32_t result = WAIT_FAILED;
        std::thread waiting([&] {
            platform::NamedEvent waiter;
            if (waiter.create(channel.names().writeDone)) {
                // The 20000 ms bound only keeps a lost wake-up from hanging the test.
                result = waiter.wait(20000);
            }
        });
        ASSERT_TRUE(setter.set());
        waiting.join();
        EXPECT_EQ(result, WAIT_OBJECT_0) << "round " << round;
    }
}

TEST(ChannelPrimitivesTest, ObjectsAreOpenToEveryUserWhateverTheUmask) {
    TestChannel channel;
    // A umask of 077 would strip the group and other bits from a plain create, so the 0666 results
    // show the modes are set explicitly; the old umask is restored before the checks.
    const mode_t previous = umask(077);
    platform::SharedMemory mapping;
    platform::NamedEvent event;
    platform::NamedWaitableMutex mutex;
    EXPECT_TRUE(mapping.createFresh(channel.names().mapping, 556));
    EXPECT_TRUE(event.create(channel.names().readDone));
    EXPECT_TRUE(mutex.create(channel.names().writerMutex));
    umask(previous);
    EXPECT_EQ(FileMode(channel.names().mapping), 0666u);
    EXPECT_EQ(FileMode(channel.names().readDone), 0666u);
    EXPECT_EQ(FileMode(channel.names().writerMutex), 0666u);
}

TEST(ChannelPrimitivesTest, FreshMappingReplacesWhateverHadTheName) {
    TestChannel channel;
    const std::u16string& name = channel.names().mapping;
    // Planted as 0600 and full of 'X', so a reused object would show up in the content or mode
    // checks.
    Plant(name, std::string(556, 'X'), 0600);
    platform::SharedMemory earlier;  // a writer that opened the old object
    ASSERT_TRUE(earlier.open(name));
    ASSERT_NE(earlier.mapView(556), nullptr);
    EXPECT_FALSE(earlier.isReplaced());

    platform::SharedMemory fresh;
    ASSERT_TRUE(fresh.createFresh(name, 556));
    ASSERT_NE(fresh.mapView(556), nullptr);
    // createFresh must give a zero-filled object of the new size with mode 0666, not the planted
    // one.
    std::vector<char> content(556, '?');
    ASSERT_TRUE(fresh.read(content.data(), 556));
    EXPECT_EQ(content, std::vector<char>(556, '\0'));
    EXPECT_EQ(FileMode(name), 0666u);

    // The earlier holder notices and moves over to the new object.
    EXPECT_TRUE(earlier.isReplaced());
    // reopen maps the new object, after which a write through earlier appears in fresh's view.
    ASSERT_TRUE(earlier.reopen());
    EXPECT_FALSE(earlier.isReplaced());
    ASSERT_TRUE(earlier.write("moved", 5));
    EXPECT_EQ(std::memcmp(fresh.view(), "moved", 5), 0);
}

TEST(ChannelPrimitivesTest, MappingRefusesWhatItCannotHold) {
    TestChannel channel;
    platform::SharedMemory mapping;
    // Opening a name with no object behind it fails with ENOENT instead of creating one.
    EXPECT_FALSE(mapping.open(channel.names().mapping));
    EXPECT_EQ(errno, ENOENT);

    Plant(channel.names().mapping, "short", 0666);
    ASSERT_TRUE(mapping.open(channel.names().mapping));
    EXPECT_EQ(mapping.mapView(556), nullptr);  // larger than the object
    EXPECT_EQ(errno, EINVAL);

    platform::SharedMemory tooLong;
    // A name of 300 units is refused with ENAMETOOLONG.
    EXPECT_FALSE(tooLong.open(std::u16string(300, u'n')));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(ChannelPrimitivesTest, ShrunkObjectsFailInsteadOfFaulting) {
    TestChannel channel;
    platform::SharedMemory mapping;
    platform::NamedEvent event;
    platform::NamedWaitableMutex mutex;
    ASSERT_TRUE(mapping.createFresh(channel.names().mapping, 556));
    ASSERT_NE(mapping.mapView(556), nullptr);
    ASSERT_TRUE(event.create(channel.names().writeDone));
    ASSERT_TRUE(mutex.create(channel.names().writerMutex));

    // After the three objects shrink under open handles, every call below must return failure, and
    // the test reaching its end shows that none of them faulted on mapped memory.
    ASSERT_TRUE(Shrink(channel.names().mapping));
    ASSERT_TRUE(Shrink(channel.names().writeDone));
    ASSERT_TRUE(Shrink(channel.names().writerMutex));

    char record[556];
    EXPECT_FALSE(mapping.read(record, sizeof record));
    EXPECT_FALSE(mapping.viewIntact());
    EXPECT_FALSE(event.set());
    EXPECT_EQ(event.wait(0), WAIT_FAILED);
    EXPECT_EQ(event.wait(50), WAIT_FAILED);
    EXPECT_EQ(mutex.wait(0), WAIT_FAILED);
    EXPECT_FALSE(mutex.release());
}

TEST(ChannelPrimitivesTest, MutexIsOwnedByAThreadAndRecursive) {
    TestChannel channel;
    platform::NamedWaitableMutex mutex;
    ASSERT_TRUE(mutex.create(channel.names().writerMutex));
    EXPECT_FALSE(mutex.release());  // not owned
    EXPECT_EQ(errno, EPERM);

    // The owner can take the mutex again without blocking, and ownership counts up, so two
    // releases are needed before another thread gets it.
    ASSERT_EQ(mutex.wait(0), WAIT_OBJECT_0);
    ASSERT_EQ(mutex.wait(0), WAIT_OBJECT_0);  // the owner again
    auto otherThreadGets = [&] {
        uint32_t result = WAIT_FAILED;
        bool released = true;
        std::thread other([&] {
            // A separate handle on another thread: its release must fail and its wait(0) must time
            // out while any count is held, and a successful take is given back at once.
            platform::NamedWaitableMutex handle;
            if (handle.create(channel.names().writerMutex)) {
                released = handle.release();
                result = handle.wait(0);
                if (result == WAIT_OBJECT_0) {
                    handle.release();
                }
            }
        });
        other.join();
        EXPECT_FALSE(released);  // another thread cannot release it
        return result;
    };
    EXPECT_EQ(otherThreadGets(), WAIT_TIMEOUT);
    ASSERT_TRUE(mutex.release());
    EXPECT_EQ(otherThreadGets(), WAIT_TIMEOUT);  // still held once
    ASSERT_TRUE(mutex.release());
    EXPECT_EQ(otherThreadGets(), WAIT_OBJECT_0);
}

TEST(ChannelPrimitivesTest, MutexHeldByAnotherProcessTimesOutUntilReleased) {
    TestChannel channel;
    testsupport::PipedProcess holder;
    // Once "holding" is printed the child owns the mutex; closing its stdin lets it finish, and
    // only after it exits with 0 may the wait succeed.
    ASSERT_TRUE(holder.start(channeltest::WriterProgram(), {"hold", channel.prefix()}));
    ASSERT_TRUE(holder.waitForOutput("holding\n", kChildLimit));

    platform::NamedWaitableMutex mutex;
    ASSERT_TRUE(mutex.create(channel.names().writerMutex));
    // While another process holds the mutex, a short wait reports WAIT_TIMEOUT and sets errno to
    // ETIMEDOUT.
    EXPECT_EQ(mutex.wait(30), WAIT_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);

    holder.closeStdin();
    EXPECT_EQ(holder.wait(kChildLimit), 0);
    EXPECT_EQ(mutex.wait(20000), WAIT_OBJECT_0);
    EXPECT_TRUE(mutex.release());
}

TEST(ChannelPrimitivesTest, MutexOfAKilledHolderIsTakenOverOnceThenWorksAsUsual) {
    TestChannel channel;
    testsupport::PipedProcess holder;
    ASSERT_TRUE(holder.start(channeltest::WriterProgram(), {"die-holding", channel.prefix()}));
    ASSERT_TRUE(holder.waitForOutput("holding\n", kChildLimit));
    // Any exit status will do; this only makes sure the child has ended while it still owned the
    // mutex.
    EXPECT_NE(holder.wait(kChildLimit), -1);

    platform::NamedWaitableMutex mutex;
    ASSERT_TRUE(mutex.create(channel.names().writerMutex));
    // The first wait after the owner died returns WAIT_ABANDONED and grants ownership, as the
    // successful release shows; later waits behave as usual.
    EXPECT_EQ(mutex.wait(20000), WAIT_ABANDONED);
    EXPECT_TRUE(mutex.release());
    EXPECT_EQ(mutex.wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(mutex.release());
}

TEST(ChannelPrimitivesTest, MutexRefusesAnObjectThatIsNotOne) {
    TestChannel channel;
    // Plants 64 bytes that are not a mutex object, so create must refuse with EINVAL and keep no
    // handle open.
    Plant(channel.names().writerMutex, std::string(64, '\x7f'), 0666);
    platform::NamedWaitableMutex mutex;
    EXPECT_FALSE(mutex.create(channel.names().writerMutex));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(mutex.isOpen());
}

}  // namespace
