#pragma once
// Another host on a network of its own: a network namespace joined to this one by a veth pair,
// so that connections from it reach the agent from a remote address, as the box's would.
// This host is 192.0.2.1; the other host owns 192.0.2.2 and 192.0.2.3. Needs root in the
// sandbox (private network and /run, see Sandbox.h); uses iproute2.
#include <cstdint>
#include <functional>

namespace testsupport {

class RemoteHost {
  public:
    static constexpr const char* kLocal = "192.0.2.1";
    static constexpr const char* kFirst = "192.0.2.2";
    static constexpr const char* kSecond = "192.0.2.3";

    RemoteHost();
    ~RemoteHost();
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    bool ok() const { return ok_; }
    // Runs `body` in a forked child inside the other host's network; its return value (0 to
    // 254), -1 when the child could not join the network or did not end normally.
    int Run(const std::function<int()>& body) const;

  private:
    bool ok_ = false;
};

}  // namespace testsupport
