/*
 * Runs one background thread that collects a status snapshot, writes it to the runtime file, and
 * then decides whether to send the service keep-alive from how recently thread #3 looped. The
 * Publisher struct holds the shared state: the stop flag, the thread handle and the start time,
 * all guarded by its mutex, plus two flags that make failures log only once. StartStatusPublisher
 * must run before StopStatusPublisher does anything. Stop sets the flag, wakes the condition
 * variable and waits up to two periods. The thread itself writes the final version stamped with
 * the stop time.
 */
#include "agent/status/StatusPublisher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/status/AgentStatus.h"
#include "agent/users/UserInfoList.h"
#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/ProcessStart.h"
#include "platform/ReplaceFile.h"
#include "platform/RuntimeDirectory.h"
#include "platform/Service.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace {

constexpr const char* kThreadName = "ThreadPublishStatus";
constexpr uint32_t kStatusFileMode = 0644;  // every account may run `kivconfig status`
// Thread #3 goes round its loop at least every wait (1 s); this long without is a stuck thread.
constexpr int64_t kDriverStuckMs = 5000;

// lock guards stopping, thread, startedAt and failing. driverStuck is touched only by the
// publisher thread.
struct Publisher {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    platform::ThreadHandle thread;
    int64_t startedAt = 0;
    bool failing = false;      // the last write failed and was logged
    bool driverStuck = false;  // thread #3 stuck, logged
};

// A single function-local static instance, shared by the thread and the public functions.
Publisher& State() {
    static Publisher publisher;
    return publisher;
}

uint32_t ThreadPublishStatus() {
    CThreadCrashGuard crashGuard;
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Set Thread Exception Handler failed!!!", kThreadName);
    }
    printlog(LOG_DEBUG, "[%s] id[%d], Status Publisher Thread running.", kThreadName,
             static_cast<int>(platform::GetCurrentThreadId()));
    Publisher& publisher = State();
    std::unique_lock<std::mutex> guard(publisher.lock);
    while (!publisher.stopping) {
        // The lock is released before collecting and writing, because CollectAgentStatus and
        // PublishAgentStatus both take publisher.lock, which is a non-recursive std::mutex.
        guard.unlock();
        PublishAgentStatus(CollectAgentStatus(platform::CurrentUnixTime(), 0));
        // Collecting took the user list's and the counters' locks: the agent's state is alive.
        // So must thread #3 be, which serves every connect: while it is stuck, the service
        // manager's watchdog is left to restart the agent.
        const int64_t idle = AgentStatus::Instance().DriverThreadIdleMs(platform::GetTickCount64());
        // An idle figure of 0 (thread #3 not running) still sends the keep-alive. For example,
        // 4999 ms keeps it going, while 5000 ms stops it and logs once until the thread loops
        // again.
        if (idle < kDriverStuckMs) {
            platform::ReportServiceAlive();
            publisher.driverStuck = false;
        } else if (!publisher.driverStuck) {
            publisher.driverStuck = true;
            printlog(LOG_ERROR,
                     "[%s] ThreadTalktoKivDriver has not gone round for '%lld' ms: the service "
                     "keep-alive stops.",
                     kThreadName, static_cast<long long>(idle));
        }
        guard.lock();
        // The predicate returns at once if stopping was set before the wait began, and it ignores
        // spurious wake-ups.
        publisher.wake.wait_for(guard, std::chrono::milliseconds(kAgentStatusPeriodMs),
                                [&] { return publisher.stopping; });
    }
    guard.unlock();
    // The last version, written by this thread so that no earlier one can follow it.
    const int64_t now = platform::CurrentUnixTime();
    // Passing now as stoppedAt marks this version as the stopped one, with both times equal.
    PublishAgentStatus(CollectAgentStatus(now, now));
    printlog(LOG_DEBUG, "[%s] id[%d], Status Publisher Thread stopped.", kThreadName,
             static_cast<int>(platform::GetCurrentThreadId()));
    return 0;
}

}  // namespace

AgentStatusSnapshot CollectAgentStatus(int64_t now, int64_t stoppedAt) {
    AgentStatusSnapshot status;
    status.pid = platform::GetCurrentProcessId();
    // The result is not checked, so processStart keeps whatever the call left in it.
    platform::GetProcessStartTime(status.pid, status.processStart);
    {
        Publisher& publisher = State();
        std::lock_guard<std::mutex> guard(publisher.lock);
        // startedAt is 0 until StartStatusPublisher runs, so a snapshot taken without the thread
        // shows the current time as the start.
        status.startedAt = publisher.startedAt != 0 ? publisher.startedAt : now;
    }
    status.updatedAt = now;
    status.stoppedAt = stoppedAt;
    AgentStatus::Instance().Fill(status);

    UserInfoMap users;
    // Service accounts hold bsid 1 from the start; they are counted apart from the list.
    const size_t kServiceAccounts = 3;
    // The limit is raised by three so that service accounts, which hold bsid 1 and are skipped
    // below, do not use up room meant for real users. userCount counts only the non-service
    // entries among those returned.
    UserInfoList::getInstance().getBsidList(users, kAgentStatusMaxUsers + kServiceAccounts);
    size_t count = 0;
    for (const auto& [key, user] : users) {
        if (IsServiceAccount(user.userName)) {
            continue;
        }
        ++count;
        if (status.users.size() < kAgentStatusMaxUsers) {
            status.users.push_back(
                {WideToNarrow(user.userName), WideToNarrow(user.domain), user.bsid, user.wsid});
        }
    }
    status.userCount = static_cast<uint32_t>(count);
    return status;
}

bool PublishAgentStatus(const AgentStatusSnapshot& status) {
    static const char* const kName = "PublishAgentStatus";
    const std::string path = platform::RuntimeFilePath(kAgentStatusFileName);
    // The write is attempted only if the runtime directory could be prepared, because && stops at
    // the first failure.
    const bool ok = platform::PrepareRuntimeDirectory() &&
                    platform::WriteFileReplacing(path, FormatAgentStatus(status), kStatusFileMode);
    Publisher& publisher = State();
    std::lock_guard<std::mutex> guard(publisher.lock);
    // Only changes between failing and working are logged: a run of fail, fail, ok gives one error
    // line and one info line.
    if (!ok && !publisher.failing) {
        printlog(LOG_ERROR, "[%s] cannot write the status file '%s', reason: '%s'.", kName,
                 path.c_str(), GetLastErrorText().c_str());
    } else if (ok && publisher.failing) {
        printlog(LOG_INFO, "[%s] status file '%s' written again.", kName, path.c_str());
    }
    publisher.failing = !ok;
    return ok;
}

bool StartStatusPublisher() {
    Publisher& publisher = State();
    std::lock_guard<std::mutex> guard(publisher.lock);
    // A second start while the thread exists returns true and keeps the original startedAt.
    if (publisher.thread) {
        return true;
    }
    // Clearing the flag lets a start after an earlier stop run its loop again.
    publisher.stopping = false;
    publisher.startedAt = platform::CurrentUnixTime();
    // The thread is created while lock is held, so its first CollectAgentStatus waits until this
    // function has stored the handle.
    publisher.thread = platform::CreateThread([] { return ThreadPublishStatus(); });
    if (!publisher.thread) {
        printlog(LOG_ERROR, "[%s] Create status publisher thread failed: '%s'.",
                 "StartStatusPublisher", GetLastErrorText().c_str());
        return false;
    }
    return true;
}

void StopStatusPublisher() {
    Publisher& publisher = State();
    platform::ThreadHandle thread;
    {
        std::lock_guard<std::mutex> guard(publisher.lock);
        publisher.stopping = true;
        // Moving the handle out under the lock means a second Stop finds no handle and returns
        // without waiting.
        thread = std::move(publisher.thread);
    }
    publisher.wake.notify_all();
    if (!thread) {
        return;
    }
    // The wait allows two periods, enough for one pass and the final write. A timeout is only
    // logged.
    if (platform::WaitForSingleObject(thread, 2 * kAgentStatusPeriodMs) !=
        platform::WAIT_OBJECT_0) {
        printlog(LOG_ERROR, "[%s] the status publisher thread did not end.", "StopStatusPublisher");
    }
}
