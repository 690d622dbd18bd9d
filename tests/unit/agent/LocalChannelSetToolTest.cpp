// Thread #6 on real loopback connections: the 20-byte record as the settings tool writes it.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/ThreadTalktoKivSetTool.h"
#include "agent/local/ThreadTalktoZqcgiOnlyRecv.h"
#include "agent/service/BoxAddress.h"
#include "agent/service/ExitFlag.h"
#include "common/log/Logger.h"
#include "platform/Net.h"
#include "platform/Time.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The thread's tag, which ThreadLines uses to keep that thread's lines.
constexpr const char* kThread = "[ThreadTalktoKivSetTool]";
// The web UI reader's tag, kept too so the missing-socket test can see its lines.
constexpr const char* kWebUiThread = "[ThreadTalktoZqcgiOnlyRecv]";

// Lowest byte first. For example, 4 at offset 0 writes the bytes 04 00 00 00.
void PutLittleEndian(std::string& bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The record byte for byte: five little-endian words, the address as its four wire bytes.
std::string Record(uint32_t command, uint32_t flag = 0, std::array<uint8_t, 4> address = {},
                   uint32_t level = 0) {
    // Twenty zero bytes. The command goes at 0, the flag at 4, the address at 8 to 11 and the
    // level at 16. Bytes 12 to 15 are never written, so the fourth word is always zero.
    std::string bytes(20, '\0');
    PutLittleEndian(bytes, 0, command);
    PutLittleEndian(bytes, 4, flag);
    for (size_t i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<char>(address[i]);
    }
    PutLittleEndian(bytes, 16, level);
    return bytes;
}

// Thread #6 serving the agent's end of a fresh loopback connection.
class SetToolConnection {
  public:
    SetToolConnection() {
        // The thread function takes a pointer to a socket, so the server socket is handed over in
        // a heap cell.
        auto* cell = new platform::SOCKET(pair_.server);
        // Keeps the descriptor's number for FIONREAD and for the expected not-complete line after
        // pair_ stops holding it.
        server_ = pair_.server;
        pair_.server = platform::INVALID_SOCKET;  // the thread owns it now
        // The thread stores its id for Running and Stopped, and its return value for Join. Both
        // are read only after the join.
        thread_ = std::thread([this, cell] {
            threadId_ = platform::GetCurrentThreadId();
            result_ = ThreadTalktoKivSetTool(cell);
        });
    }
    // Joins even when an ASSERT has left a test early. A std::thread still joinable at destruction
    // would call std::terminate.
    ~SetToolConnection() { Join(); }

    // False when the loopback pair could not connect. Every test asserts on it before sending.
    bool ok() const { return pair_.client != platform::INVALID_SOCKET; }
    void Send(const std::string& bytes) {
        // An ASSERT in a void member ends only this call, so a short send marks the test failed
        // but the test continues.
        ASSERT_EQ(platform::send(pair_.client, bytes.data(), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }
    // Waits until the thread has taken everything sent so far out of its socket.
    bool WaitUntilRead() {
        // Polls the server end's queued byte count until it reads zero, for up to 20 seconds. Zero
        // queued means the thread has consumed every byte sent so far.
        return testsupport::WaitUntil(
            [&] {
                int queued = 0;
                return ::ioctl(server_, FIONREAD, &queued) == 0 && queued == 0;
            },
            20s);
    }
    void CloseClient() { pair_.CloseClient(); }
    // The thread's end: it closes the connection, which the client then reads.
    std::string ReadToEnd() { return transporttest::ReadToEnd(pair_.client); }
    // Safe to call more than once. result_ starts at 1, so a thread that never stored a result
    // cannot pass for the expected 0.
    uint32_t Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return result_;
    }
    // Embeds the thread's id, so it is valid only once the thread has run its first line, as it is
    // after Join.
    std::string Running() const {
        return "DEBUG: [ThreadTalktoKivSetTool]#6 id[" + std::to_string(threadId_) +
               "], KivAgent <---> KivSetTool Thread running.";
    }
    std::string Stopped() const {
        return "DEBUG: [ThreadTalktoKivSetTool]#6 id[" + std::to_string(threadId_) +
               "], KivAgent <---> KivSetTool Thread stopped.";
    }
    // Names the agent's socket by its descriptor number, which server_ keeps.
    std::string NotComplete() const {
        return "ERROR: [ThreadTalktoKivSetTool] Data recv from SetTool is not complete, socket = "
               "'" +
               std::to_string(server_) + "'.";
    }

  private:
    transporttest::LoopbackPair pair_;
    platform::SOCKET server_ = platform::INVALID_SOCKET;
    std::thread thread_;
    uint32_t threadId_ = 0;
    uint32_t result_ = 1;
};

// The thread's own lines, and the backend reader's first line (its path is the test's own).
// The per-thread crash handler cannot be installed without the process's, which a test does
// not install: that line is left out.
Lines ThreadLines(testsupport::LogCapture& log) {
    // The reader logs its ini path after this prefix. The path differs per run, so only the prefix
    // is kept.
    const std::string backendRead = "DEBUG: [ReadBSAppListFromINI] DAZaver.ini path is";
    Lines out;
    // Take empties the capture, so each call sees only the lines logged since the previous call.
    for (std::string& line : log.Take()) {
        // The crash-handler line is always dropped, since a test cannot install the handler.
        if (line.ends_with("Set Thread Exception Handler failed!!!")) {
            continue;
        }
        // rfind at position 0 tests for a prefix.
        if (line.rfind(backendRead, 0) == 0) {
            out.push_back(backendRead);
        } else if (line.find(kThread) != std::string::npos ||
                   line.find(kWebUiThread) != std::string::npos) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

class LocalChannelSetToolTest : public ::testing::Test {
  protected:
    // Clears the exit flag and the box address, so neither carries over from an earlier test.
    void SetUp() override {
        SetExiting(0);
        SetBoxAddress(0);
    }
    void TearDown() override { SetBoxAddress(0); }

    testsupport::LogCapture log_;
};

// Each case sends one full record. The agent closes without answering, the thread returns 0, and
// the lines between running and stopped show which command acted.
TEST_F(LocalChannelSetToolTest, ActsOnTheCommandOfACompleteRecord) {
    struct Case {
        const char* name;
        std::string record;
        Lines action;  // between the running and stopped lines
        uint32_t boxAddress;
    };
    const Case cases[] = {
        {"3: the exception list was saved",
         Record(3, 1),
         {"DEBUG: [ThreadTalktoKivSetTool] IP List changed, now read new IP rules."},
         0},
        {"4: a new box address",
         Record(4, 1, {0xC0, 0xA8, 0x01, 0x01}),
         {"DEBUG: [ThreadTalktoKivSetTool] Get Kestrix new ip = '192.168.1.1'"},
         platform::InetAddr("192.168.1.1")},
        {"5: the backend-service list was saved",
         Record(5),
         {"DEBUG: [ThreadTalktoKivSetTool] Backend service application list changed, read them.",
          "DEBUG: [ReadBSAppListFromINI] DAZaver.ini path is"},
         0},
        {"an unknown command is received and ignored", Record(7, 1, {10, 0, 0, 1}, 1), {}, 0},
        {"command 0 is unknown too", Record(0), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, because command 4 sets the address and a later case expects 0.
        SetBoxAddress(0);
        SetToolConnection connection;
        ASSERT_TRUE(connection.ok());
        connection.Send(c.record);
        // ReadToEnd returns only once the thread closes its end, so the record has been handled
        // before Join.
        EXPECT_EQ(connection.ReadToEnd(), "") << "the agent answers nothing and closes";
        EXPECT_EQ(connection.Join(), 0u);
        Lines expected{connection.Running()};
        expected.insert(expected.end(), c.action.begin(), c.action.end());
        expected.push_back(connection.Stopped());
        EXPECT_EQ(ThreadLines(log_), expected);
        // Only command 4 changes the address: the bytes C0 A8 01 01 are 192.168.1.1. Command 7
        // carries a flag, an address and a level, yet changes nothing.
        EXPECT_EQ(GetBoxAddress(), c.boxAddress);
    }
}

TEST_F(LocalChannelSetToolTest, LevelChangesOnlyWhenItDiffersAndAppliesAtOnce) {
    // Starts at 4, so every DEBUG line of the first connection is captured. The first record names
    // the level already set.
    Logger::getInstance().setLevel(4);
    {
        SetToolConnection connection;
        ASSERT_TRUE(connection.ok());
        connection.Send(Record(6, 0, {}, 4));
        EXPECT_EQ(connection.Join(), 0u);
        EXPECT_EQ(Logger::getInstance().getLevel(), 4u);
        EXPECT_EQ(ThreadLines(log_),
                  (Lines{connection.Running(),
                         "DEBUG: [ThreadTalktoKivSetTool] debug level for Kiv Agent changed, "
                         "update it.",
                         connection.Stopped()}));
    }
    {
        SetToolConnection connection;
        ASSERT_TRUE(connection.ok());
        // Lowers the level to 2 from inside the thread.
        connection.Send(Record(6, 0, {}, 2));
        EXPECT_EQ(connection.Join(), 0u);
        EXPECT_EQ(Logger::getInstance().getLevel(), 2u);
        // The thread's own stop line (DEBUG) is already below the new level.
        EXPECT_EQ(ThreadLines(log_),
                  (Lines{connection.Running(),
                         "DEBUG: [ThreadTalktoKivSetTool] debug level for Kiv Agent changed, "
                         "update it."}));
    }
}

// The thread reports fewer than 20 bytes as not complete and applies nothing.
TEST_F(LocalChannelSetToolTest, ShortDeliveryIsLoggedAsNotCompleteAndNothingApplied) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"19 bytes, then the peer closes", Record(4, 1, {0xC0, 0xA8, 0x01, 0x01}).substr(0, 19)},
        {"the peer closes at once", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetToolConnection connection;
        ASSERT_TRUE(connection.ok());
        // The empty case sends nothing, so the client closes right after connecting.
        if (!c.bytes.empty()) {
            connection.Send(c.bytes);
        }
        // Closing the client ends the stream before 20 bytes arrive.
        connection.CloseClient();
        EXPECT_EQ(connection.Join(), 0u);
        EXPECT_EQ(ThreadLines(log_),
                  (Lines{connection.Running(), connection.NotComplete(), connection.Stopped()}));
        // Still the reset value, although the truncated record was a command 4.
        EXPECT_EQ(GetBoxAddress(), 0u);
    }
}

TEST_F(LocalChannelSetToolTest, RecordInTwoSegmentsIsReadToItsEnd) {
    const std::string record = Record(4, 1, {0xC0, 0xA8, 0x01, 0x01});
    SetToolConnection connection;
    ASSERT_TRUE(connection.ok());
    // Ten bytes: the command, the flag and the address's first two bytes.
    connection.Send(record.substr(0, 10));  // cut inside the address
    // Waiting until the first part is consumed keeps the second part from arriving in the same
    // read, so the thread must read twice to complete the record.
    ASSERT_TRUE(connection.WaitUntilRead());
    connection.Send(record.substr(10));
    EXPECT_EQ(connection.Join(), 0u);
    EXPECT_EQ(ThreadLines(log_),
              (Lines{connection.Running(),
                     "DEBUG: [ThreadTalktoKivSetTool] Get Kestrix new ip = '192.168.1.1'",
                     connection.Stopped()}));
    EXPECT_EQ(GetBoxAddress(), platform::InetAddr("192.168.1.1"));
}

TEST_F(LocalChannelSetToolTest, ExtraBytesAfterTheRecordAreNotRead) {
    SetToolConnection connection;
    ASSERT_TRUE(connection.ok());
    // Two records in one send. Only the first record's address is applied.
    connection.Send(Record(4, 1, {10, 1, 2, 3}) + Record(4, 1, {10, 9, 9, 9}));
    EXPECT_EQ(connection.Join(), 0u);
    EXPECT_EQ(GetBoxAddress(), platform::InetAddr("10.1.2.3"));
}

// Both thread functions refuse a null pointer and a pointer to INVALID_SOCKET. Each returns -1 as
// an unsigned value and logs one line per call.
TEST(LocalChannelThreads, MissingSocketEndsTheThreadAtOnce) {
    testsupport::LogCapture log;
    struct Case {
        const char* line;
        uint32_t (*thread)(platform::SOCKET*);
    };
    const Case cases[] = {
        {"DEBUG: [ThreadTalktoKivSetTool] Invalid socket pointer passed in.",
         ThreadTalktoKivSetTool},
        {"DEBUG: [ThreadTalktoZqcgiOnlyRecv] Invalid socket pointer passed in.",
         ThreadTalktoZqcgiOnlyRecv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.thread(nullptr), static_cast<uint32_t>(-1));
        // A heap cell holding INVALID_SOCKET, the second refused input.
        EXPECT_EQ(c.thread(new platform::SOCKET(platform::INVALID_SOCKET)),
                  static_cast<uint32_t>(-1));
        // Two identical lines, one per call. Take has removed the first iteration's lines before
        // the second iteration checks.
        EXPECT_EQ(ThreadLines(log), (Lines{c.line, c.line}));
    }
}

}  // namespace
