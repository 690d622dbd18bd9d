#pragma once
// A real TCP connection held by a child process under another account, for tests that need a
// source port whose owner is someone else than the test (the agent names the owner's account).
#include <sys/types.h>

#include <cstdint>

namespace testsupport {

class UserSocket {
  public:
    // Forks a child that takes `uid` as its user and group id and connects a TCP socket to a
    // listener of its own on 127.0.0.1; the child holds both until the object is destroyed.
    // Needs root.
    explicit UserSocket(uint32_t uid);
    ~UserSocket();
    UserSocket(const UserSocket&) = delete;
    UserSocket& operator=(const UserSocket&) = delete;

    bool ok() const { return sourcePort_ != 0; }
    // The connecting socket's own port, host byte order.
    uint16_t sourcePort() const { return sourcePort_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;  // closing it lets the child end
    uint16_t sourcePort_ = 0;
};

}  // namespace testsupport
