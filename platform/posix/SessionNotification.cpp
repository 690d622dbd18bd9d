/*
 * Reports logons and logoffs of login sessions by watching the session source's directory with
 * inotify. Register builds a Watch whose Start adds the watch and takes the sessions present as
 * the baseline. Peek and Wait then call Update_, which drains events, rescans the source when a
 * relevant one arrived, and queues the differences CompareSnapshots finds between the old and new
 * snapshots. Changes come out in the order they were queued, one per Peek.
 */
#include "platform/SessionNotification.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <set>

#include "platform/Log.h"
#include "platform/Module.h"
#include "platform/Thread.h"
#include "platform/posix/SessionNotificationSources.h"

namespace platform {

namespace {

constexpr uint32_t kLogError = 1;

// A watch that could not be set again is retried this often while waiting.
constexpr int64_t kLostWatchRetryMs = 1000;

}  // namespace

namespace sessions {

std::unique_ptr<SessionSource> ChooseSessionSource() {
    // sd_booted(): systemd runs the host when this directory exists; logind comes with it.
    struct stat status {};
    if (::stat(HostPath("/run/systemd/system").c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return MakeLogindSource(HostPath("/run/systemd/sessions"));
    }
    return MakeUtmpSource(HostPath("/var/run/utmp"));
}

void CompareSnapshots(const SessionSnapshot& before, const SessionSnapshot& after,
                      std::vector<SessionChange>& changes) {
    // A session is logged on while any of its entries lives: a login often records several
    // (terminal tabs, multiplexer windows, the pseudo-terminals of one graphical session).
    std::set<uint32_t> liveBefore;
    std::set<uint32_t> liveAfter;
    for (const auto& [key, entry] : before) {
        if (entry.hasSession) {
            liveBefore.insert(entry.sessionId);
        }
    }
    for (const auto& [key, entry] : after) {
        if (entry.hasSession) {
            liveAfter.insert(entry.sessionId);
        }
    }
    // reported keeps a session from being reported twice when several of its entries end or start
    // together. For example, before {a:5, b:5, c:7} and after {b:5, d:9} give live sets {5,7} and
    // {5,9}, so there is one logoff for 7 and then one logon for 9, while 5, still live through b,
    // yields nothing.
    std::set<uint32_t> reported;
    for (const auto& [key, entry] : before) {
        if (entry.hasSession && liveAfter.count(entry.sessionId) == 0 &&
            reported.insert(entry.sessionId).second) {
            changes.push_back({WTS_SESSION_LOGOFF, entry.sessionId});
        }
    }
    for (const auto& [key, entry] : after) {
        if (entry.hasSession && liveBefore.count(entry.sessionId) == 0 &&
            reported.insert(entry.sessionId).second) {
            changes.push_back({WTS_SESSION_LOGON, entry.sessionId});
        }
    }
}

}  // namespace sessions

bool IsSessionSourceReady() {
    try {
        // A fresh source is chosen on each call, so the answer follows the host's current state.
        return sessions::ChooseSessionSource()->IsReady();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

class SessionNotification::Watch {
  public:
    explicit Watch(std::unique_ptr<sessions::SessionSource> source) : source_(std::move(source)) {}
    ~Watch() {
        if (fd_ >= 0) {
            // errno is kept so the failure reported by Start survives when Register destroys a
            // watch that failed to start.
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool Start() {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The watch is added before the scan, so a change made during the scan still queues an
        // event and causes a later rescan.
        if (fd_ < 0 || !AddWatch_()) {
            return false;
        }
        // The sessions present now are the starting point: no logon is reported for them.
        if (!source_->Scan({}, known_)) {
            return false;
        }
        return true;
    }

    bool Peek(SessionChange& change) {
        Update_();
        if (pending_.empty()) {
            return false;
        }
        change = pending_.front();
        pending_.pop_front();
        return true;
    }

    uint32_t Wait(uint32_t milliseconds) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            Update_();
            if (!pending_.empty()) {
                return WAIT_OBJECT_0;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Wait(0) updates once and then times out here.
            if (left.count() <= 0) {
                return WAIT_TIMEOUT;
            }
            const int64_t slice =
                wd_ < 0 ? std::min<int64_t>(left.count(), kLostWatchRetryMs) : left.count();
            pollfd watched{fd_, POLLIN, 0};
            const int ready =
                ::poll(&watched, 1, static_cast<int>(std::min<int64_t>(slice, INT32_MAX)));
            if (ready < 0 && errno != EINTR) {
                return WAIT_FAILED;
            }
        }
    }

  private:
    bool AddWatch_() {
        // IN_ONLYDIR makes this fail when the path is not a directory. The mask covers files
        // created, removed, renamed in or out, and written in place.
        wd_ = ::inotify_add_watch(fd_, source_->WatchDirectory().c_str(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY |
                                      IN_CLOSE_WRITE | IN_ONLYDIR);
        return wd_ >= 0;
    }

    // Reads the queued events; true when one of them may have changed the sessions.
    bool Drain_() {
        bool changed = false;
        // Aligned so the event headers can be read from it in place.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) {
                break;  // EAGAIN: nothing more queued
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An overflowed queue has lost events, so the sessions are read again whatever
                // else arrived.
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    changed = true;
                } else if ((event->mask & IN_IGNORED) != 0 && event->wd == wd_) {
                    wd_ = -1;  // the directory went away
                    changed = true;
                } else if (event->len > 0 && source_->IsRelevant(event->name)) {
                    changed = true;
                }
                // Each record is its header followed by len bytes of name, so the next record
                // starts there.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return changed;
    }

    void Update_() {
        bool changed = Drain_();
        if (wd_ < 0 && AddWatch_()) {
            changed = true;  // the directory is back: what happened meanwhile is unknown
        }
        if (!changed) {
            return;
        }
        sessions::SessionSnapshot now;
        if (!source_->Scan(known_, now)) {
            return;  // unreadable for the moment: no session is taken as ended
        }
        std::vector<SessionChange> changes;
        sessions::CompareSnapshots(known_, now, changes);
        // The new snapshot becomes the baseline even for changes dropped below, so a dropped
        // change is never reported later.
        known_.swap(now);
        for (const SessionChange& change : changes) {
            // When the queue is full, the change is logged and dropped instead of letting the
            // queue grow.
            if (pending_.size() >= kMaxPendingSessionChanges) {
                Log(kLogError, "[%s] queue full, session '%u' %s notification dropped.",
                    "SessionNotification::Watch", change.sessionId,
                    change.code == WTS_SESSION_LOGON ? "logon" : "logoff");
                continue;
            }
            pending_.push_back(change);
        }
    }

    std::unique_ptr<sessions::SessionSource> source_;
    int fd_ = -1;
    // Watch descriptor of the source directory. It is -1 while the directory is not watched, which
    // makes Update_ retry the watch and Wait poll in slices.
    int wd_ = -1;
    // Snapshot of the last successful scan, the baseline each comparison starts from.
    sessions::SessionSnapshot known_;
    std::deque<SessionChange> pending_;
};

SessionNotification::SessionNotification() = default;
SessionNotification::~SessionNotification() = default;

bool SessionNotification::Register(uint32_t flags) {
    // Both flag values behave alike: every session of the host is watched.
    if (flags != NOTIFY_FOR_THIS_SESSION && flags != NOTIFY_FOR_ALL_SESSIONS) {
        errno = EINVAL;
        return false;
    }
    try {
        auto watch = std::make_unique<Watch>(sessions::ChooseSessionSource());
        if (!watch->Start()) {
            return false;
        }
        // watch_ is replaced only on success, so a failed Register leaves an earlier registration
        // working.
        watch_ = std::move(watch);
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

void SessionNotification::Unregister() {
    // Closes the inotify descriptor and discards any changes still queued.
    watch_.reset();
}

bool SessionNotification::IsRegistered() const {
    return watch_ != nullptr;
}

bool SessionNotification::Peek(SessionChange& change) {
    try {
        // When nothing is registered, this returns false without setting errno.
        return watch_ != nullptr && watch_->Peek(change);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

uint32_t SessionNotification::Wait(uint32_t milliseconds) {
    if (watch_ == nullptr) {
        errno = EINVAL;
        return WAIT_FAILED;
    }
    try {
        return watch_->Wait(milliseconds);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return WAIT_FAILED;
    }
}

}  // namespace platform
