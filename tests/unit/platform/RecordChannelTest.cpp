// The driver channel's transport between real processes and threads: what the reader learns
// from the kernel about a record's writer and socket, the answers, and a writer that must
// never harm the program it lives in.
#include "platform/RecordChannel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TempDir.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

using platform::ChannelDelivery;
using platform::HandoverResult;
using platform::RecordChannelReceiver;
using platform::RecordChannelSender;
using namespace std::chrono_literals;

constexpr uint32_t kWaitMs = 250;
constexpr uint32_t kReceiveMs = 5000;  // only keeps a broken test from hanging

struct Record {
    uint32_t index;
    char text[28];
};

// A TCP (or UDP) socket bound to `address` and an ephemeral port.
int BoundSocket(uint32_t address, int type = SOCK_STREAM) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) {
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in name{};
    socklen_t length = sizeof name;
    getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length);
    return name.sin_port;
}

size_t OpenDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

class RecordChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(receiver_.Create()) << std::strerror(errno); }

    // Hands one record over from another thread while this one receives it; the answer is
    // given when `answer` says so.
    HandoverResult RoundTrip(int socket, uint32_t index, ChannelDelivery& delivery,
                             bool answer = true) {
        auto handover = std::async(std::launch::async, [&] {
            Record record{index, "payload"};
            uint32_t error = 0;
            return sender_.Handover(&record, sizeof record, index, socket, kWaitMs, kWaitMs, error);
        });
        EXPECT_EQ(receiver_.Next(kReceiveMs, delivery), RecordChannelReceiver::NextResult::Record);
        if (answer) {
            receiver_.Answer(delivery, index);
        }
        return handover.get();
    }

    channeltest::TestChannel channel_;
    RecordChannelReceiver receiver_{channel_.prefix()};
    RecordChannelSender sender_{channel_.prefix()};
};

TEST_F(RecordChannelTest, RecordComesWithTheKernelsViewOfItsWriterAndSocket) {
    std::u16string account;
    ASSERT_TRUE(platform::GetUserNameW(account));
    ASSERT_TRUE(sender_.Open());
    struct Case {
        const char* name;
        std::function<int()> socket;
        bool tcp, listening, connected;
        uint32_t address;
    };
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const Case cases[] = {
        {"bound to the wildcard", [] { return BoundSocket(0); }, true, false, false, 0},
        {"bound to loopback", [&] { return BoundSocket(loopback); }, true, false, false, loopback},
        {"listening",
         [] {
             const int fd = BoundSocket(0);
             listen(fd, 1);
             return fd;
         },
         true, true, false, 0},
        {"connected",
         [&] {
             const int listener = BoundSocket(loopback);
             listen(listener, 1);
             const int fd = BoundSocket(0);
             sockaddr_in target{};
             target.sin_family = AF_INET;
             target.sin_addr.s_addr = loopback;
             target.sin_port = PortOf(listener);
             connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
             return fd;  // the listener stays open until the test ends
         },
         true, false, true, loopback},
        {"datagram", [] { return BoundSocket(0, SOCK_DGRAM); }, false, false, false, 0},
        {"local stream",
         [] {
             int pair[2] = {-1, -1};
             socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
             return pair[0];  // the other end stays open until the test ends
         },
         false, false, false, 0},
    };
    uint32_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.socket();
        ASSERT_GE(fd, 0);
        ChannelDelivery delivery;
        EXPECT_EQ(RoundTrip(fd, ++index, delivery), HandoverResult::Delivered);
        EXPECT_EQ(delivery.size, sizeof(Record));
        EXPECT_EQ(std::memcmp(delivery.record, &index, sizeof index), 0);
        EXPECT_EQ(delivery.senderPid, static_cast<uint32_t>(getpid()));
        EXPECT_TRUE(delivery.senderKnown);
        EXPECT_EQ(delivery.senderAccount, account);
        EXPECT_TRUE(delivery.socketPassed);
        EXPECT_TRUE(delivery.socketOwnedBySender);
        EXPECT_EQ(delivery.socketIsTcp, c.tcp);
        if (c.tcp) {
            EXPECT_EQ(delivery.socketListening, c.listening);
            EXPECT_EQ(delivery.socketConnected, c.connected);
            EXPECT_EQ(delivery.socketAddress, c.address);
            EXPECT_EQ(delivery.socketPort, PortOf(fd));
        }
        close(fd);
    }
}

TEST_F(RecordChannelTest, AnAnswerAcknowledgesOnlyItsOwnRecord) {
    const int fd = BoundSocket(0);
    ChannelDelivery first;
    EXPECT_EQ(RoundTrip(fd, 1, first, false), HandoverResult::Unacknowledged);
    // The late answer to record 1 waits in the writer's queue: it must not pass for record 2's.
    receiver_.Answer(first, 1);
    ChannelDelivery second;
    EXPECT_EQ(RoundTrip(fd, 2, second, false), HandoverResult::Unacknowledged);
    ChannelDelivery third;
    EXPECT_EQ(RoundTrip(fd, 3, third), HandoverResult::Delivered);
    close(fd);
}

TEST_F(RecordChannelTest, WriterStartedBeforeTheReaderCostsNothingAndIsServedLater) {
    receiver_.Close();
    EXPECT_FALSE(sender_.Open());
    const int fd = BoundSocket(0);
    Record record{1, "early"};
    uint32_t error = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sender_.Handover(&record, sizeof record, 1, fd, kWaitMs, kWaitMs, error),
              HandoverResult::NotOpen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);  // no wait without a reader
    ASSERT_TRUE(receiver_.Create());
    std::this_thread::sleep_for(1100ms);  // the writer looks again at most once a second
    ChannelDelivery delivery;
    EXPECT_EQ(RoundTrip(fd, 2, delivery), HandoverResult::Delivered);
    // A restarted reader is found again by the next record (a connection that lasted a second).
    std::this_thread::sleep_for(1100ms);
    receiver_.Close();
    ASSERT_TRUE(receiver_.Create());
    EXPECT_EQ(RoundTrip(fd, 3, delivery), HandoverResult::Delivered);
    close(fd);
}

// Runs `child` in a forked process while this thread serves the channel; the child's exit code.
int InChild(RecordChannelReceiver& receiver, const std::function<int()>& child,
            ChannelDelivery* delivery = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(child());
    }
    ChannelDelivery received;
    if (receiver.Next(kReceiveMs, received) == RecordChannelReceiver::NextResult::Record) {
        uint32_t index = 0;
        std::memcpy(&index, received.record, sizeof index);
        receiver.Answer(received, index);
        if (delivery != nullptr) {
            *delivery = received;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(RecordChannelTest, ForkedChildSpeaksForItselfOnAConnectionOfItsOwn) {
    ASSERT_TRUE(sender_.Open());
    const int fd = BoundSocket(0);
    ChannelDelivery delivery;
    pid_t child = 0;
    const int status = InChild(
        receiver_,
        [&] {
            Record record{7, "child"};
            uint32_t error = 0;
            return sender_.Handover(&record, sizeof record, 7, fd, kWaitMs, kWaitMs, error) ==
                           HandoverResult::Delivered
                       ? 0
                       : 1;
        },
        &delivery);
    EXPECT_EQ(status, 0);
    EXPECT_NE(delivery.senderPid, static_cast<uint32_t>(getpid()));
    EXPECT_GT(delivery.senderPid, 0u);
    (void)child;
    // The parent's connection is untouched by the child's.
    ChannelDelivery parent;
    EXPECT_EQ(RoundTrip(fd, 8, parent), HandoverResult::Delivered);
    EXPECT_EQ(parent.senderPid, static_cast<uint32_t>(getpid()));
    close(fd);
}

TEST_F(RecordChannelTest, DescriptorTheProgramReusedIsNeverWritten) {
    testsupport::TempDir temp;
    const std::string data = temp.file("data");
    ASSERT_TRUE(sender_.Open());
    const int status = InChild(receiver_, [&] {
        // The program closes every descriptor and opens its own files under the same numbers.
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        for (int i = 0; i < 8; ++i) {
            if (open(data.c_str(), O_RDWR | O_CREAT, 0600) < 0) {
                return 2;
            }
        }
        const int fd = BoundSocket(0);
        Record record{9, "after closefrom"};
        uint32_t error = 0;
        sender_.Handover(&record, sizeof record, 9, fd, kWaitMs, kWaitMs, error);
        struct stat file {};
        return stat(data.c_str(), &file) == 0 && file.st_size == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// What a program may open under the numbers it freed.
enum class Reuse { Files, UnixStreamPairs, UnixSeqpacketPairs, TcpConnections };

// Opens eight of `reuse` (both ends of each connection) under the lowest free numbers; false
// when one cannot be made.
bool OpenUnderFreedNumbers(Reuse reuse, const std::string& file, std::vector<int>& opened) {
    int listener = -1;
    sockaddr_in address{};
    if (reuse == Reuse::TcpConnections) {
        listener = BoundSocket(htonl(INADDR_LOOPBACK));
        socklen_t length = sizeof address;
        if (listener < 0 || listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
    }
    for (int i = 0; i < 8; ++i) {
        int ends[2] = {-1, -1};
        switch (reuse) {
            case Reuse::Files:
                ends[0] = open(file.c_str(), O_RDWR | O_CREAT, 0600);
                ends[1] = ends[0];
                break;
            case Reuse::UnixStreamPairs:
            case Reuse::UnixSeqpacketPairs:
                socketpair(AF_UNIX, reuse == Reuse::UnixStreamPairs ? SOCK_STREAM : SOCK_SEQPACKET,
                           0, ends);
                break;
            case Reuse::TcpConnections:
                ends[0] = socket(AF_INET, SOCK_STREAM, 0);
                if (connect(ends[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    ends[1] = accept(listener, nullptr, nullptr);
                }
                break;
        }
        if (ends[0] < 0 || ends[1] < 0) {
            return false;
        }
        opened.insert(opened.end(), std::begin(ends), std::end(ends));
    }
    return true;
}

// Whether anything arrived at one of the program's sockets or in its file.
bool AnythingArrived(Reuse reuse, const std::string& file, const std::vector<int>& opened) {
    if (reuse == Reuse::Files) {
        struct stat status {};
        return stat(file.c_str(), &status) != 0 || status.st_size != 0;
    }
    for (const int fd : opened) {
        char byte = 0;
        if (recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_PEEK) >= 0) {
            return true;
        }
    }
    return false;
}

// The program closes every descriptor, the channel's among them, and opens its own under the
// same numbers. Sending on a file fails by itself; a socket would take the record (and hand
// the program's socket to its peer), so the writer must find the number is no longer its own
// before it sends.
TEST_F(RecordChannelTest, DescriptorTheProgramReusedForItsOwnFilesAndSocketsIsNeverWritten) {
    testsupport::TempDir temp;
    const struct {
        const char* what;
        Reuse reuse;
    } cases[] = {
        {"files", Reuse::Files},
        {"unix stream socket pairs", Reuse::UnixStreamPairs},
        {"unix seqpacket socket pairs", Reuse::UnixSeqpacketPairs},
        {"TCP connections", Reuse::TcpConnections},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = temp.file(std::string("data ") + c.what);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child's own connection: one the fork handler has not already let go of.
            if (!sender_.Open()) {
                _exit(2);
            }
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            std::vector<int> opened;
            if (!OpenUnderFreedNumbers(c.reuse, file, opened)) {
                _exit(3);
            }
            const int socket = BoundSocket(0);
            Record record{9, "after closefrom"};
            uint32_t error = 0;
            sender_.Handover(&record, sizeof record, 9, socket, kWaitMs, kWaitMs, error);
            _exit(AnythingArrived(c.reuse, file, opened) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(RecordChannelTest, ReaderCopesWithWhatAnyWriterCanSend) {
    const size_t before = OpenDescriptors();
    const int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, channel_.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // No socket; an oversized message; more descriptors than a record carries.
    Record record{1, "bare"};
    ASSERT_EQ(send(raw, &record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
    const std::string big(ChannelDelivery::kMaxRecord * 4, 'x');
    ASSERT_EQ(send(raw, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    int sockets[8];
    for (int& fd : sockets) {
        fd = BoundSocket(0);
    }
    iovec data{&record, sizeof record};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof sockets)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof sockets);
    std::memcpy(CMSG_DATA(rights), sockets, sizeof sockets);
    ASSERT_GE(sendmsg(raw, &message, 0), 0);

    ChannelDelivery delivery;
    ASSERT_EQ(receiver_.Next(kReceiveMs, delivery), RecordChannelReceiver::NextResult::Record);
    EXPECT_EQ(delivery.size, sizeof record);
    EXPECT_FALSE(delivery.socketPassed);
    ASSERT_EQ(receiver_.Next(kReceiveMs, delivery), RecordChannelReceiver::NextResult::Record);
    EXPECT_GT(delivery.size, ChannelDelivery::kMaxRecord);
    ASSERT_EQ(receiver_.Next(kReceiveMs, delivery), RecordChannelReceiver::NextResult::Record);
    EXPECT_FALSE(delivery.socketPassed);
    for (int fd : sockets) {
        close(fd);
    }
    close(raw);
    EXPECT_EQ(receiver_.Next(200, delivery), RecordChannelReceiver::NextResult::Timeout);
    EXPECT_EQ(receiver_.SenderCount(), 0u);
    EXPECT_EQ(OpenDescriptors(), before);  // every passed descriptor was closed
}

TEST_F(RecordChannelTest, WriterHandsNothingToAReaderOfAnotherAccount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another account";
    }
    receiver_.Close();
    const std::string run = channel_.runDirectory();
    ASSERT_EQ(chmod(run.substr(0, run.rfind('/')).c_str(), 0711), 0);
    ASSERT_EQ(chmod(run.c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t impostor = fork();
    if (impostor == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(1);
        }
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, channel_.socketPath().c_str(), sizeof address.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 8) != 0) {
            _exit(1);
        }
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    errno = 0;
    EXPECT_FALSE(sender_.Open());
    EXPECT_EQ(errno, EACCES);
    kill(impostor, SIGKILL);
    waitpid(impostor, nullptr, 0);
    close(ready[0]);
}

}  // namespace
