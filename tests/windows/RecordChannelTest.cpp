// The driver channel's Windows form: records from writers in other processes, the facts the
// agent reads about each writer and its socket, answers that name their record, writers that
// do not wait while no agent reads, a writer that misbehaves on its own pipe instance without
// delaying another, and a pipe of the channel's name that is not the agent's.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <gtest/gtest.h>

#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/channel/DriverEventProcessing.h"
#include "common/channel/InternalMsg.h"
#include "common/util/ByteOrder.h"
#include "platform/Process.h"
#include "platform/RecordChannel.h"
#include "platform/Text.h"
#include "platform/win32/WideText.h"
#include "platform/win32/channel/ChannelPipe.h"
#include "tests/windows/ChildProcess.h"

namespace {

// A channel of each test's own beside any real one, in the namespace the agent uses.
std::u16string TestPrefix(const char* name) {
    return u"Global\\KivTest" + platform::FromUtf8(std::to_string(::GetCurrentProcessId())) + u"_" +
           platform::FromUtf8(name) + u"_";
}

std::u16string CurrentUser() {
    std::u16string user;
    platform::GetUserNameW(user);
    return user;
}

struct Received {
    INTERNALMSG record{};
    std::unique_ptr<platform::ChannelDelivery> delivery =
        std::make_unique<platform::ChannelDelivery>();
};

// Takes the next record (up to `timeoutMs`), answering it as the agent does.
bool ReceiveOne(platform::RecordChannelReceiver& receiver, Received& received,
                uint32_t timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto next = receiver.Next(500, *received.delivery);
        if (next == platform::RecordChannelReceiver::NextResult::Failed) {
            return false;
        }
        if (next == platform::RecordChannelReceiver::NextResult::Record) {
            if (received.delivery->size != sizeof received.record) {
                return false;
            }
            std::memcpy(&received.record, received.delivery->record, sizeof received.record);
            receiver.Answer(*received.delivery, received.record.index);
            return true;
        }
    }
    return false;
}

::SOCKET BoundTcpSocket(uint16_t& port) {
    const ::SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    int length = sizeof address;
    if (s == platform::win32::kInvalidSocket ||
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return platform::win32::kInvalidSocket;
    }
    port = address.sin_port;
    return s;
}

class WindowsRecordChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { ::WSACleanup(); }
};

TEST_F(WindowsRecordChannel, WriterInAnotherProcessHasEachRecordCheckedAndAnswered) {
    const std::u16string prefix = TestPrefix("write");
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create()) << ::GetLastError();
    testsupport::ChildProcess writer;
    ASSERT_TRUE(
        writer.Start(testsupport::TestProgram(u"channel_writer.exe"), u"write " + prefix + u" 5"));
    for (uint32_t i = 0; i < 5; ++i) {
        Received received;
        ASSERT_TRUE(ReceiveOne(receiver, received)) << "record " << i;
        const platform::ChannelDelivery& facts = *received.delivery;
        EXPECT_EQ(received.record.index, i);
        EXPECT_EQ(facts.senderPid, writer.Pid());
        EXPECT_TRUE(facts.senderKnown);
        EXPECT_EQ(platform::ToUtf8(facts.senderAccount), platform::ToUtf8(CurrentUser()));
        EXPECT_TRUE(facts.socketPassed);
        EXPECT_TRUE(facts.socketIsTcp);
        EXPECT_TRUE(facts.socketOwnedBySender);
        EXPECT_FALSE(facts.socketListening);
        EXPECT_FALSE(facts.socketConnected);
        EXPECT_EQ(facts.socketAddress, 0u);
        EXPECT_EQ(facts.socketPort, received.record.fiveTuple.sourcePort);
        EXPECT_NE(facts.socketPort, 0);
        EXPECT_TRUE(
            IsRecordFromItsProcess(received.record, received.record.fiveTuple.sourceIp, facts));
    }
    EXPECT_EQ(writer.Wait(20000), 0);
    EXPECT_NE(writer.Output().find("delivered=5 unacknowledged=0 dropped=0 notopen=0"),
              std::string::npos)
        << writer.Output();
}

struct ForgeCase {
    const char16_t* kind;
    std::function<bool(const INTERNALMSG&, const platform::ChannelDelivery&)> shows;
};

TEST_F(WindowsRecordChannel, ForgedRecordsCarryTheFactsThatDropThem) {
    const ForgeCase cases[] = {
        {u"pid", [](const INTERNALMSG& r, const auto& d) { return r.pid != d.senderPid; }},
        {u"user",
         [](const INTERNALMSG& r, const auto& d) {
             return d.senderKnown && d.senderAccount != RecordName(r.userName);
         }},
        {u"port",
         [](const INTERNALMSG& r, const auto& d) {
             return d.socketIsTcp && d.socketPort != r.fiveTuple.sourcePort;
         }},
        {u"listening", [](const INTERNALMSG&, const auto& d) { return d.socketListening; }},
        {u"connected", [](const INTERNALMSG&, const auto& d) { return d.socketConnected; }},
        {u"udp",
         [](const INTERNALMSG&, const auto& d) { return d.socketPassed && !d.socketIsTcp; }},
        {u"file", [](const INTERNALMSG&, const auto& d) { return !d.socketPassed; }},
    };
    const std::u16string prefix = TestPrefix("forge");
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create()) << ::GetLastError();
    for (const ForgeCase& forge : cases) {
        SCOPED_TRACE(platform::ToUtf8(forge.kind));
        testsupport::ChildProcess writer;
        ASSERT_TRUE(writer.Start(testsupport::TestProgram(u"channel_writer.exe"),
                                 u"forge " + prefix + u" " + forge.kind));
        Received received;
        ASSERT_TRUE(ReceiveOne(receiver, received));
        EXPECT_EQ(received.delivery->senderPid, writer.Pid());
        EXPECT_TRUE(forge.shows(received.record, *received.delivery));
        EXPECT_FALSE(IsRecordFromItsProcess(received.record, received.record.fiveTuple.sourceIp,
                                            *received.delivery));
        EXPECT_EQ(writer.Wait(20000), 0);
    }
}

TEST_F(WindowsRecordChannel, WritersWaitForNoAbsentReader) {
    const std::u16string prefix = TestPrefix("absent");
    uint16_t port = 0;
    const ::SOCKET s = BoundTcpSocket(port);
    ASSERT_NE(s, platform::win32::kInvalidSocket);
    INTERNALMSG record{};
    uint32_t error = 0;

    // No reader has ever been there.
    platform::RecordChannelSender sender(prefix);
    EXPECT_FALSE(sender.Open());
    EXPECT_FALSE(sender.MayReach());
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(sender.Handover(&record, sizeof record, i, s, 250, 250, error),
                  platform::HandoverResult::NotOpen);
    }
    // Each handover that waited would take 250 ms at least.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

    // A reader that stopped: the writer's instance broke, and no pipe is there to connect to.
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create());
    platform::RecordChannelSender reached(prefix);
    ASSERT_TRUE(reached.Open()) << ::GetLastError();
    EXPECT_TRUE(reached.MayReach());
    receiver.Close();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(reached.Handover(&record, sizeof record, 1, s, 250, 250, error),
              platform::HandoverResult::NotOpen);
    EXPECT_FALSE(reached.MayReach());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(200));

    // Back again: found within the once-a-second look.
    ASSERT_TRUE(receiver.Create());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(reached.MayReach());
    platform::HandoverResult result = platform::HandoverResult::NotOpen;
    std::thread writer([&] {
        uint32_t writerError = 0;
        record.index = 2;
        result = reached.Handover(&record, sizeof record, 2, s, 250, 5000, writerError);
    });
    Received received;
    EXPECT_TRUE(ReceiveOne(receiver, received));
    writer.join();
    EXPECT_EQ(result, platform::HandoverResult::Delivered);
    ::closesocket(s);
}

TEST_F(WindowsRecordChannel, LateAnswerDoesNotAcknowledgeTheNextRecord) {
    const std::u16string prefix = TestPrefix("late");
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create());
    platform::RecordChannelSender sender(prefix);
    ASSERT_TRUE(sender.Open());
    uint16_t port = 0;
    const ::SOCKET s = BoundTcpSocket(port);
    ASSERT_NE(s, platform::win32::kInvalidSocket);
    INTERNALMSG record{};

    platform::HandoverResult first = platform::HandoverResult::NotOpen;
    std::thread slow([&] {
        uint32_t error = 0;
        record.index = 7;
        first = sender.Handover(&record, sizeof record, 7, s, 250, 250, error);
    });
    auto delivery = std::make_unique<platform::ChannelDelivery>();
    ASSERT_EQ(receiver.Next(5000, *delivery), platform::RecordChannelReceiver::NextResult::Record);
    slow.join();  // the writer gave up waiting
    EXPECT_EQ(first, platform::HandoverResult::Unacknowledged);
    receiver.Answer(*delivery, 7);  // too late: it stays pending for the next writer

    platform::HandoverResult second = platform::HandoverResult::NotOpen;
    std::thread next([&] {
        uint32_t error = 0;
        INTERNALMSG another{};
        another.index = 8;
        second = sender.Handover(&another, sizeof another, 8, s, 250, 5000, error);
    });
    ASSERT_EQ(receiver.Next(5000, *delivery), platform::RecordChannelReceiver::NextResult::Record);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stale answer is seen
    receiver.Answer(*delivery, 8);
    next.join();
    EXPECT_EQ(second, platform::HandoverResult::Delivered);
    ::closesocket(s);
}

// Whether a second FILE_FLAG_FIRST_PIPE_INSTANCE create of an existing name fails here.
bool FirstInstanceEnforced() {
    const std::wstring name =
        L"\\\\.\\pipe\\KivTestFirst" + std::to_wstring(::GetCurrentProcessId());
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
    const HANDLE first =
        ::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_MESSAGE, 4, 64, 64, 0, nullptr);
    const HANDLE second =
        ::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_MESSAGE, 4, 64, 64, 0, nullptr);
    const bool enforced = second == INVALID_HANDLE_VALUE;
    for (HANDLE pipe : {first, second}) {
        if (pipe != INVALID_HANDLE_VALUE) {
            ::CloseHandle(pipe);
        }
    }
    if (!enforced) {
        std::printf("FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced here (Wine)\n");
    }
    return enforced;
}

// Everyone may use the pipe as a writer does, and nothing more: no user may add an instance of
// it (FILE_CREATE_PIPE_INSTANCE), change its rights or owner, or take the name while it exists.
TEST_F(WindowsRecordChannel, PipeGrantsUsersTheWriterRightsOnly) {
    const std::u16string prefix = TestPrefix("security");
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create());
    const std::wstring name = platform::win32::ChannelPipeName(prefix);
    const HANDLE pipe =
        ::CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(
        ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);  // a DACL, not none (which would grant everything)
    DWORD everyoneMask = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), everyone)) {
            everyoneMask |= allowed->Mask;
        }
    }
    EXPECT_EQ(everyoneMask, platform::win32::kWriterPipeAccess);
    EXPECT_EQ(everyoneMask &
                  static_cast<DWORD>(FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER | DELETE),
              0u);
    ::LocalFree(descriptor);
    ::FreeSid(everyone);
    ::CloseHandle(pipe);
    // A second agent (or anyone) cannot take the name while this one has it, where the system
    // enforces the first instance's flag (Wine does not).
    platform::RecordChannelReceiver second(prefix);
    if (FirstInstanceEnforced()) {
        EXPECT_FALSE(second.Create());
    }
    receiver.Close();
    EXPECT_TRUE(second.Create()) << ::GetLastError();
}

// The agent's thread #3 in small: takes every record, answers those of a record's size, and
// counts what each writing process sent.
class ReaderThread {
  public:
    explicit ReaderThread(platform::RecordChannelReceiver& receiver)
        : receiver_(receiver), thread_([this] { Run(); }) {}
    ~ReaderThread() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    size_t Senders() const { return senders_.load(); }
    size_t RecordsOf(uint32_t pid) {
        std::lock_guard<std::mutex> guard(lock_);
        return records_[pid];
    }
    size_t OthersOf(uint32_t pid) {
        std::lock_guard<std::mutex> guard(lock_);
        return others_[pid];
    }

  private:
    void Run() {
        auto delivery = std::make_unique<platform::ChannelDelivery>();
        while (!stop_) {
            const auto next = receiver_.Next(100, *delivery);
            senders_ = receiver_.SenderCount();
            if (next != platform::RecordChannelReceiver::NextResult::Record) {
                continue;
            }
            std::lock_guard<std::mutex> guard(lock_);
            if (delivery->size == sizeof(INTERNALMSG)) {
                INTERNALMSG record{};
                std::memcpy(&record, delivery->record, sizeof record);
                ++records_[delivery->senderPid];
                receiver_.Answer(*delivery, record.index);
            } else {
                ++others_[delivery->senderPid];  // dropped unanswered, as the agent does
            }
        }
    }

    platform::RecordChannelReceiver& receiver_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> senders_{0};
    std::mutex lock_;
    std::map<uint32_t, size_t> records_;
    std::map<uint32_t, size_t> others_;
    std::thread thread_;
};

bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What one writer does on its own instance delays no other: every record of the other writer
// is handed over and answered within the writer's limits (250 ms each).
TEST_F(WindowsRecordChannel, AMisbehavingWriterDelaysNoOtherWriter) {
    struct Misbehaviour {
        const char16_t* kind;
        bool sendsRecords;
        bool sendsOthers;
    };
    const Misbehaviour cases[] = {
        {u"hold", false, false}, {u"flood", true, false}, {u"garbage", false, true}};
    for (const Misbehaviour& misbehaviour : cases) {
        SCOPED_TRACE(platform::ToUtf8(misbehaviour.kind));
        const std::u16string prefix =
            TestPrefix(("misbehave_" + platform::ToUtf8(misbehaviour.kind)).c_str());
        platform::RecordChannelReceiver receiver(prefix);
        ASSERT_TRUE(receiver.Create()) << ::GetLastError();
        ReaderThread reader(receiver);
        testsupport::ChildProcess bad;
        ASSERT_TRUE(bad.Start(testsupport::TestProgram(u"channel_writer.exe"),
                              u"misbehave " + prefix + u" " + misbehaviour.kind + u" 60000"));
        ASSERT_TRUE(WaitUntil([&] { return reader.Senders() >= 1; }));
        testsupport::ChildProcess good;
        ASSERT_TRUE(good.Start(testsupport::TestProgram(u"channel_writer.exe"),
                               u"write " + prefix + u" 40"));
        EXPECT_EQ(good.Wait(60000), 0);
        EXPECT_NE(good.Output().find("delivered=40 unacknowledged=0 dropped=0 notopen=0"),
                  std::string::npos)
            << good.Output();
        EXPECT_EQ(reader.RecordsOf(good.Pid()), 40u);
        // The bad writer was at it all along: it still holds its instance.
        EXPECT_TRUE(bad.Running());
        EXPECT_EQ(reader.RecordsOf(bad.Pid()) > 0, misbehaviour.sendsRecords);
        EXPECT_EQ(reader.OthersOf(bad.Pid()) > 0, misbehaviour.sendsOthers);
        bad.Wait(0);  // ended here
        reader.Stop();
    }
}

// More writers than instances wait for them, each holding an instance of its own, all served
// by the one reader thread; another writer then still has every record answered.
TEST_F(WindowsRecordChannel, ManyWritersHoldInstancesOfTheirOwn) {
    constexpr size_t kHolders = 24;
    const std::u16string prefix = TestPrefix("many");
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create()) << ::GetLastError();
    ReaderThread reader(receiver);
    std::vector<std::unique_ptr<testsupport::ChildProcess>> holders;
    for (size_t i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<testsupport::ChildProcess>());
        ASSERT_TRUE(holders.back()->Start(testsupport::TestProgram(u"channel_writer.exe"),
                                          u"misbehave " + prefix + u" hold 60000"));
    }
    ASSERT_TRUE(WaitUntil([&] { return reader.Senders() >= kHolders; }, 60000)) << reader.Senders();
    testsupport::ChildProcess writer;
    ASSERT_TRUE(
        writer.Start(testsupport::TestProgram(u"channel_writer.exe"), u"write " + prefix + u" 10"));
    EXPECT_EQ(writer.Wait(60000), 0);
    EXPECT_NE(writer.Output().find("delivered=10 unacknowledged=0 dropped=0 notopen=0"),
              std::string::npos)
        << writer.Output();
    for (auto& holder : holders) {
        holder->Wait(0);  // ended here
    }
    // Their instances are closed and forgotten.
    EXPECT_TRUE(WaitUntil([&] { return reader.Senders() == 0; })) << reader.Senders();
}

// A pipe of the channel's name that another account created before the agent gets nothing: the
// writer leaves it at once, and the agent cannot take the name while it is there.
TEST_F(WindowsRecordChannel, APipeNotTheAgentsIsRefusedByTheWriter) {
    const std::u16string prefix = TestPrefix("squat");
    testsupport::ChildProcess squatter;
    ASSERT_TRUE(squatter.Start(testsupport::TestProgram(u"channel_writer.exe"),
                               u"squat " + prefix + u" 4000"));
    const std::wstring name = platform::win32::ChannelPipeName(prefix);
    ASSERT_TRUE(WaitUntil([&] {
        return ::WaitNamedPipeW(name.c_str(), 0) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
    })) << "the squatter did not create the pipe";
    platform::RecordChannelReceiver receiver(prefix);
    EXPECT_FALSE(receiver.Create());
    testsupport::ChildProcess writer;
    ASSERT_TRUE(
        writer.Start(testsupport::TestProgram(u"channel_writer.exe"), u"write " + prefix + u" 3"));
    EXPECT_EQ(writer.Wait(20000), 0);
    EXPECT_NE(writer.Output().find("delivered=0 unacknowledged=0 dropped=0 notopen=3"),
              std::string::npos)
        << writer.Output();
    EXPECT_EQ(squatter.Wait(20000), 0) << squatter.Output();
    EXPECT_NE(squatter.Output().find("squatted received=0"), std::string::npos)
        << squatter.Output();
}

}  // namespace
