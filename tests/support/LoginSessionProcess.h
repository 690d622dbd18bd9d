#pragma once
// A child process in a kernel login session of its own, as a login gives one: as root, writing
// a uid to /proc/self/loginuid starts a new audit session (a new /proc/PID/sessionid), which is
// what the agent takes for a Windows session id.
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace testsupport {

class LoginSessionProcess {
  public:
    LoginSessionProcess() = default;
    ~LoginSessionProcess();
    LoginSessionProcess(const LoginSessionProcess&) = delete;
    LoginSessionProcess& operator=(const LoginSessionProcess&) = delete;

    // Starts a child logged in as `loginUid` that waits until stopped. With `groups` given, the
    // child also becomes that user: real uid `loginUid`, primary group groups[0] and all of
    // `groups` as its supplementary groups (what the session's token then holds).
    bool Start(uint32_t loginUid, const std::vector<uint32_t>& groups = {});
    // Kills and reaps the child; its session ends with it.
    void Stop();

    pid_t pid() const { return pid_; }
    uint32_t sessionId() const { return sessionId_; }

  private:
    pid_t pid_ = -1;
    uint32_t sessionId_ = 0;
};

// Whether this process may start login sessions (root, with the kernel's audit support).
bool LoginSessionsAvailable();

}  // namespace testsupport
