/*
 * These tests run KivAgentNotifier inside a private network namespace, where a CommandListener on
 * loopback can play the agent without touching the host. NotifyAgent(wait) returns 1 when the
 * record was delivered and read, and 0 otherwise. StopNotify ends the notifier's worker thread.
 * LogCapture checks the exact debug and error lines that thread writes. A process crash guard is
 * created once for the whole suite, because the worker thread refuses to send without it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CommandListener.h"
#include "common/crash/CrashGuard.h"
#include "common/util/Utils.h"
#include "setting_tool/core/KivAgentNotifier.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetNamespace.h"

namespace {

// The worker thread installs its crash handler and refuses to send without the process's.
class KivAgentNotifierTest : public ::testing::Test {
  protected:
    // Function statics keep the build string and settings alive for the whole run, so the pointer
    // given to the guard stays valid until TearDownTestSuite.
    static void SetUpTestSuite() {
        static const std::u16string kBuild = NarrowToWide(KIV_BUILD_NUMBER);
        static const CrashHandlerSettings kSettings{kCrashHandlerSettingsSize, u"unit_setting_tool",
                                                    kBuild.c_str(), 0, 0};
        crashGuard_ = std::make_unique<CProcessCrashGuard>(&kSettings);
    }
    // Destroys the guard only after every test in the suite has finished.
    static void TearDownTestSuite() { crashGuard_.reset(); }

    // Runs `body` with 127.0.0.1:4134 to itself.
    static void InNamespace(const std::function<void()>& body) {
        // The body runs in a child process. If namespaces cannot be created, for example without
        // root, the test is skipped rather than failed.
        switch (testsupport::RunInNetNamespace(body)) {
            case testsupport::ChildResult::Passed:
                break;
            case testsupport::ChildResult::Failed:
                ADD_FAILURE() << "in the network namespace";
                break;
            case testsupport::ChildResult::Unavailable:
                GTEST_SKIP() << "needs root and network namespaces";
        }
    }

    // A static inline member, so all tests in the suite share the one guard.
    static inline std::unique_ptr<CProcessCrashGuard> crashGuard_;
};

TEST_F(KivAgentNotifierTest, DeliversOneRecordOnOneConnection) {
    InNamespace([] {
        CommandListener agent;
        ASSERT_TRUE(agent.listening());
        testsupport::LogCapture log;
        KivAgentNotifier notifier(MakeAgentLevelChangedCommand(4));
        // The listener is already up, so one attempt delivers and 1 is returned.
        EXPECT_EQ(notifier.NotifyAgent(kNotifyWaitMs), 1);
        notifier.StopNotify();

        const std::vector<CommandListener::Delivery> deliveries = agent.deliveries();
        ASSERT_EQ(deliveries.size(), 1u);
        // The explicit length of 20 is needed because the literal holds NUL bytes, and the const
        // char* constructor would stop at the first one.
        const std::string expected("\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x04\0\0\0", 20);
        EXPECT_EQ(deliveries[0].bytes, expected);
        // The notifier keeps its side open after writing, so the agent, not the sender, ends the
        // connection.
        EXPECT_TRUE(deliveries[0].senderOpenAfterSending);
        // The exact sequence pins that the thread started, sent once and stopped, with no error in
        // between.
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                                   "DEBUG: [CUserThread::ExecuteTask_] thread is running.",
                                   "DEBUG: [CUserThread::ExecuteTask_] send successful",
                                   "DEBUG: [CUserThread::ExecuteTask_] stopped.",
                               }));
    });
}

TEST_F(KivAgentNotifierTest, FailsAfterTwoAttemptsWhenNothingListens) {
    InNamespace([] {
        testsupport::LogCapture log;
        KivAgentNotifier notifier(MakeIpListChangedCommand());
        // With no listener the call returns 0. The worker thread has already ended, so StopNotify
        // finds nothing to stop and logs the ERROR line below.
        EXPECT_EQ(notifier.NotifyAgent(kNotifyWaitMs), 0);
        notifier.StopNotify();
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                                   "DEBUG: [CUserThread::ExecuteTask_] thread is running.",
                                   "DEBUG: [CUserThread::ExecuteTask_] stopped.",
                                   "ERROR: [KivAgentNotifier::StopNotify] Thread is ended or not "
                                   "created yet.",
                               }));
    });
}

// A peer the agent refuses is closed unread, which resets the connection: not a delivery.
TEST_F(KivAgentNotifierTest, ARecordTheAgentDidNotReadIsAFailure) {
    InNamespace([] {
        // In this mode the listener accepts the connection but closes it without reading.
        CommandListener agent(CommandListener::Mode::CloseUnread);
        ASSERT_TRUE(agent.listening());
        testsupport::LogCapture log;
        KivAgentNotifier notifier(MakeBackendListChangedCommand());
        // The listener still records the connection, but the notifier reports 0 because its record
        // was not read.
        EXPECT_EQ(notifier.NotifyAgent(kNotifyWaitMs), 0);
        notifier.StopNotify();
        EXPECT_EQ(agent.deliveries().size(), 1u);
        // Only the prefix is matched, so the text of the reason after the bracket is not pinned.
        EXPECT_EQ(log.CountPrefix("ERROR: [CUserThread::WaitForAgentClose_] the agent refused the "
                                  "command, reason: '["),
                  1u);
    });
}

}  // namespace
