// The driver channel's Windows form: records from writers in other processes, the facts the
// agent reads about each writer and its socket, answers that name their record, and writers that
// do not wait while no agent reads.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <gtest/gtest.h>

#include <aclapi.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/channel/DriverEventProcessing.h"
#include "common/channel/InternalMsg.h"
#include "common/util/ByteOrder.h"
#include "platform/Process.h"
#include "platform/RecordChannel.h"
#include "platform/Text.h"
#include "platform/win32/WideText.h"
#include "platform/win32/channel/ChannelObjects.h"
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

    // A reader that stopped: the sender keeps the objects open, and they say nobody reads.
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create());
    platform::RecordChannelSender reached(prefix);
    ASSERT_TRUE(reached.Open());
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

// Everyone may use each object as a writer does, and nothing more.
TEST_F(WindowsRecordChannel, ObjectsGrantUsersTheWriterRightsOnly) {
    const std::u16string prefix = TestPrefix("security");
    platform::RecordChannelReceiver receiver(prefix);
    ASSERT_TRUE(receiver.Create());
    const platform::win32::ChannelNames names = platform::win32::MakeChannelNames(prefix);
    struct Object {
        HANDLE handle;
        DWORD writerAccess;
    };
    const Object objects[] = {
        {::OpenFileMappingW(READ_CONTROL, FALSE, names.mapping.c_str()),
         platform::win32::kWriterMappingAccess},
        {::OpenEventW(READ_CONTROL, FALSE, names.readDone.c_str()),
         platform::win32::kWriterReadDoneAccess},
        {::OpenEventW(READ_CONTROL, FALSE, names.writeDone.c_str()),
         platform::win32::kWriterWriteDoneAccess},
        {::OpenMutexW(READ_CONTROL, FALSE, names.writerMutex.c_str()),
         platform::win32::kWriterMutexAccess},
    };
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(
        ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    for (const Object& object : objects) {
        ASSERT_NE(object.handle, nullptr) << ::GetLastError();
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(::GetSecurityInfo(object.handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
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
        EXPECT_EQ(everyoneMask, object.writerAccess);
        EXPECT_EQ(everyoneMask & static_cast<DWORD>(WRITE_DAC | WRITE_OWNER | DELETE), 0u);
        ::LocalFree(descriptor);
        ::CloseHandle(object.handle);
    }
    ::FreeSid(everyone);
}

}  // namespace
