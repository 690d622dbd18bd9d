// Result codes and hook bookkeeping of the crash handler, in this process. Crashes themselves are
// exercised in child processes (CrashChildTest).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/crash/CrashGuard.h"
#include "common/crash/CrashHandler.h"
#include "common/crash/DumpLock.h"

namespace {

// Settings that install successfully: the size member must equal kCrashHandlerSettingsSize and
// program name and version must be present, as the next two tests show by breaking each.
CrashHandlerSettings ValidSettings() {
    return CrashHandlerSettings{kCrashHandlerSettingsSize, u"unit_common", u"1001", 0, 0};
}

// Runs the call on a new thread and joins before returning, so the result is read only after the
// worker ends; used to call the API from a thread that did not install the handler.
int RunInThread(int (*operation)()) {
    int result = -1;
    std::thread worker([&] { result = operation(); });
    worker.join();
    return result;
}

// Wraps the thread install with argument 0 so it fits the int() signature RunInThread takes.
int InstallAllInThisThread() {
    return InstallCrashHandlerForThread(0);
}

// Passing nullptr as the new action makes sigaction only read the current disposition, leaving it
// unchanged.
struct sigaction CurrentAction(int number) {
    struct sigaction action {};
    sigaction(number, nullptr, &action);
    return action;
}

// The C library adds flags of its own when it sets a disposition: compare what the handler
// set and asked for.
bool SameHandler(const struct sigaction& a, const struct sigaction& b) {
    const int asked = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
    return a.sa_handler == b.sa_handler && (a.sa_flags & asked) == (b.sa_flags & asked);
}

TEST(CrashHandlerTest, RejectsMissingOrWrongSizedSettings) {
    EXPECT_EQ(InstallCrashHandlerForProcess(nullptr), kCrashProcessBadSettings);
    CrashHandlerSettings settings = ValidSettings();
    // Any size other than kCrashHandlerSettingsSize is refused like a null pointer, and neither
    // refusal leaves a process handler behind.
    settings.size = 24;
    EXPECT_EQ(InstallCrashHandlerForProcess(&settings), kCrashProcessBadSettings);
    EXPECT_EQ(CCrashHandler::Instance(), nullptr);
    EXPECT_EQ(InstallCrashHandlerForThread(0), kCrashThreadNoProcessHandler);
}

TEST(CrashHandlerTest, MissingNameOrVersionInstallsNothing) {
    const struct sigaction before = CurrentAction(SIGSEGV);
    for (bool nameMissing : {true, false}) {
        CrashHandlerSettings settings = ValidSettings();
        (nameMissing ? settings.programName : settings.versionText) = nullptr;
        EXPECT_EQ(InstallCrashHandlerForProcess(&settings), kCrashProcessInstallFailed);
        EXPECT_EQ(CCrashHandler::Instance(), nullptr);
        EXPECT_TRUE(SameHandler(CurrentAction(SIGSEGV), before));
    }
    // A valid install afterwards succeeds, so the failed attempts left no state that blocks it;
    // the guard uninstalls when the test ends.
    CrashHandlerSettings settings = ValidSettings();
    CProcessCrashGuard guard(&settings);
    EXPECT_EQ(guard.Result(), kCrashProcessOk);
}

TEST(CrashHandlerTest, OperationsWithoutProcessHandler) {
    EXPECT_EQ(UninstallCrashHandlerForProcess(), kCrashProcessNotInstalled);
    EXPECT_EQ(InstallCrashHandlerForThread(0), kCrashThreadNoProcessHandler);
    EXPECT_EQ(UninstallCrashHandlerForThread(), kCrashThreadNoProcessHandler);
}

TEST(CrashHandlerTest, SecondProcessInstallFailsAndLeavesTheFirst) {
    CrashHandlerSettings settings = ValidSettings();
    CProcessCrashGuard first(&settings);
    ASSERT_EQ(first.Result(), kCrashProcessOk);
    {
        CProcessCrashGuard second(&settings);
        // kCrashProcessInstalled reports that a handler already exists; the first guard's install
        // is kept.
        EXPECT_EQ(second.Result(), kCrashProcessInstalled);
    }
    // The failed guard's end did not take the first one's handler away.
    EXPECT_NE(CCrashHandler::Instance(), nullptr);
    // The installing thread's entry is still there after the second guard ended.
    EXPECT_EQ(InstallCrashHandlerForThread(0), kCrashThreadAlreadyInstalled);
}

TEST(CrashHandlerTest, ThreadEntriesAreCountedPerThread) {
    CrashHandlerSettings settings = ValidSettings();
    CProcessCrashGuard process(&settings);
    ASSERT_EQ(process.Result(), kCrashProcessOk);

    // The installing thread already has its part.
    EXPECT_EQ(InstallCrashHandlerForThread(0), kCrashThreadAlreadyInstalled);

    int first = -1;
    int second = -1;
    int removed = -1;
    int removedAgain = -1;
    std::thread worker([&] {
        // A thread other than the installer starts with no entry; its first install, here with
        // only kCrashSigsegv, succeeds and a repeat reports the entry already exists.
        first = InstallCrashHandlerForThread(kCrashSigsegv);
        second = InstallCrashHandlerForThread(0);
        // Removing works once per thread; the second removal finds no entry.
        removed = UninstallCrashHandlerForThread();
        removedAgain = UninstallCrashHandlerForThread();
    });
    worker.join();
    EXPECT_EQ(first, kCrashThreadOk);
    EXPECT_EQ(second, kCrashThreadAlreadyInstalled);
    EXPECT_EQ(removed, kCrashThreadOk);
    EXPECT_EQ(removedAgain, kCrashThreadNoEntry);

    // A thread that never installed has nothing to remove, whatever other threads did.
    EXPECT_EQ(RunInThread(UninstallCrashHandlerForThread), kCrashThreadNoEntry);
}

TEST(CrashHandlerTest, ThreadGuardInstallsAndRemovesItsEntry) {
    CrashHandlerSettings settings = ValidSettings();
    CProcessCrashGuard process(&settings);
    ASSERT_EQ(process.Result(), kCrashProcessOk);
    int inner = -1;
    int afterGuard = -1;
    std::thread worker([&] {
        {
            CThreadCrashGuard guard;
            EXPECT_EQ(guard.Result(), kCrashThreadOk);
            CThreadCrashGuard nested;
            inner = nested.Result();
        }
        // The nested guard that failed did not remove the outer one's entry early, and the
        // outer one removed it.
        afterGuard = UninstallCrashHandlerForThread();
    });
    worker.join();
    EXPECT_EQ(inner, kCrashThreadAlreadyInstalled);
    EXPECT_EQ(afterGuard, kCrashThreadNoEntry);
}

TEST(CrashHandlerTest, ProcessUninstallNeedsTheInstallingThread) {
    CrashHandlerSettings settings = ValidSettings();
    ASSERT_EQ(InstallCrashHandlerForProcess(&settings), kCrashProcessOk);
    // Only the thread that installed the process handler can remove it; from elsewhere
    // kCrashProcessThreadPart is returned and the handler stays.
    EXPECT_EQ(RunInThread(UninstallCrashHandlerForProcess), kCrashProcessThreadPart);
    EXPECT_NE(CCrashHandler::Instance(), nullptr);
    EXPECT_EQ(UninstallCrashHandlerForProcess(), kCrashProcessOk);
    EXPECT_EQ(CCrashHandler::Instance(), nullptr);
    // After removal no thread can install its part, because no process handler exists.
    EXPECT_EQ(RunInThread(InstallAllInThisThread), kCrashThreadNoProcessHandler);
}

TEST(CrashHandlerTest, UninstallPutsBackEarlierSignalHandlers) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT};
    struct sigaction before[7];
    for (size_t i = 0; i < 7; ++i) {
        before[i] = CurrentAction(signals[i]);
    }
    {
        CrashHandlerSettings settings = ValidSettings();
        CProcessCrashGuard guard(&settings);
        ASSERT_EQ(guard.Result(), kCrashProcessOk);
        for (size_t i = 0; i < 7; ++i) {
            // With these settings every one of the seven dispositions is replaced while the guard
            // lives.
            EXPECT_FALSE(SameHandler(CurrentAction(signals[i]), before[i])) << signals[i];
        }
    }
    // Leaving the guard's scope uninstalls and restores each earlier handler together with its
    // flags.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_TRUE(SameHandler(CurrentAction(signals[i]), before[i])) << signals[i];
    }
}

TEST(CrashHandlerTest, FlagsSelectTheHooks) {
    const struct sigaction abortBefore = CurrentAction(SIGABRT);
    const struct sigaction segvBefore = CurrentAction(SIGSEGV);
    CrashHandlerSettings settings = ValidSettings();
    // kCrashSigabrt alone hooks only SIGABRT; SIGSEGV keeps its earlier handler.
    settings.flags = kCrashSigabrt;
    CProcessCrashGuard guard(&settings);
    ASSERT_EQ(guard.Result(), kCrashProcessOk);
    EXPECT_FALSE(SameHandler(CurrentAction(SIGABRT), abortBefore));
    EXPECT_TRUE(SameHandler(CurrentAction(SIGSEGV), segvBefore));
}

TEST(CrashHandlerTest, DumpLockRefusesItsOwnerAndHandsOver) {
    CDumpLock lock;
    EXPECT_TRUE(lock.Acquire(5));
    // A second Acquire with the same argument returns false instead of waiting on itself.
    EXPECT_FALSE(lock.Acquire(5));
    std::atomic<bool> acquired{false};
    // The waiter may reach Acquire before or after Release; the test expects true either way, so
    // Acquire with a different argument must wait for the lock rather than fail.
    std::thread waiter([&] { acquired.store(lock.Acquire(6)); });
    lock.Release();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

}  // namespace
