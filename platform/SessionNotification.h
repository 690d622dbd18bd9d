#pragma once
// Session logon and logoff notifications (WTSRegisterSessionNotification and the
// WM_WTSSESSION_CHANGE messages it brings) and the readiness of the service that sends them
// (the terminal services' "Global\TermSrvReadyEvent"). A session id is the kernel audit session
// id of the session's processes (/proc/PID/sessionid), the wsid of the rest of the system.
#include <cstdint>
#include <memory>

namespace platform {

inline constexpr uint32_t WTS_SESSION_LOGON = 5;
inline constexpr uint32_t WTS_SESSION_LOGOFF = 6;

inline constexpr uint32_t NOTIFY_FOR_THIS_SESSION = 0;
inline constexpr uint32_t NOTIFY_FOR_ALL_SESSIONS = 1;

// At most this many notifications wait to be taken; later ones are dropped with an ERROR, as a
// full message queue drops messages.
inline constexpr size_t kMaxPendingSessionChanges = 10000;

// One WM_WTSSESSION_CHANGE message: the notification code and the session id.
struct SessionChange {
    uint32_t code = 0;
    uint32_t sessionId = 0;
};

// True once the host's session source exists (the terminal services are ready): logind's
// session directory when systemd runs the host, the utmp file otherwise.
bool IsSessionSourceReady();

class SessionNotification {
  public:
    SessionNotification();
    ~SessionNotification();
    SessionNotification(const SessionNotification&) = delete;
    SessionNotification& operator=(const SessionNotification&) = delete;

    // WTSRegisterSessionNotification: starts watching the source. Sessions present now bring
    // no logon, but their logoffs are reported. Only NOTIFY_FOR_ALL_SESSIONS is meaningful for
    // a service; both flags watch every session. False with the last error set.
    bool Register(uint32_t flags);
    // WTSUnRegisterSessionNotification; pending notifications are dropped.
    void Unregister();
    bool IsRegistered() const;

    // PeekMessage with removal: the oldest pending notification; false when none is pending.
    bool Peek(SessionChange& change);
    // Waits at most `milliseconds` for a notification to be pending: WAIT_OBJECT_0 when one
    // is, WAIT_TIMEOUT, or WAIT_FAILED (not registered) with the last error set.
    uint32_t Wait(uint32_t milliseconds);

  private:
    class Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace platform
