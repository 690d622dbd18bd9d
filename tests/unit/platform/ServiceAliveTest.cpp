// The watchdog keep-alive goes to the service manager's notification socket only when the
// manager watches this very process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/Service.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

// A datagram socket standing in for systemd's NOTIFY_SOCKET.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        // Non-blocking, so Receive returns at once with nothing when no datagram was sent instead
        // of hanging the test.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // False if the socket could not be made or the path could not be bound; the test checks it
        // before relying on Receive.
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool bound() const { return bound_; }
    // The next message, if one came.
    std::optional<std::string> Receive() const {
        char buffer[256];
        // One datagram per call, up to 256 bytes; any failure, including EAGAIN on an empty queue,
        // yields nullopt.
        const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
        if (length < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<size_t>(length));
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceAlive, KeepAliveOnlyWhenTheManagerWatchesThisProcess) {
    const std::string self = std::to_string(getpid());
    struct Case {
        const char* name;
        const char* interval;  // WATCHDOG_USEC, nullptr: unset
        std::string pid;       // WATCHDOG_PID, empty: unset
        bool sent;
    };
    // WATCHDOG_USEC is in microseconds, so 30000000 is 30 seconds and "0" means the watchdog is
    // off. A keep-alive is expected only when an interval is set and WATCHDOG_PID is this process
    // or absent. getpid() + 1 names a different process.
    const Case cases[] = {
        {"watched", "30000000", self, true},
        {"watched, no pid named", "30000000", "", true},
        {"another process watched", "30000000", std::to_string(getpid() + 1), false},
        {"no watchdog", nullptr, self, false},
        {"watchdog off", "0", self, false},
    };
    testsupport::TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    for (const Case& c : cases) {
        testsupport::ScopedEnvironment environment;
        // Variables a case leaves unset are removed explicitly with unsetenv, so no value from the
        // outer environment or an earlier case can decide the outcome.
        environment.set("NOTIFY_SOCKET", dir.file("notify"));
        if (c.interval != nullptr) {
            environment.set("WATCHDOG_USEC", c.interval);
        } else {
            unsetenv("WATCHDOG_USEC");
        }
        if (!c.pid.empty()) {
            environment.set("WATCHDOG_PID", c.pid);
        } else {
            unsetenv("WATCHDOG_PID");
        }
        platform::ReportServiceAlive();
        // The socket is drained right after each report, so every case sees only its own message,
        // or nullopt if none was sent.
        const std::optional<std::string> message = manager.Receive();
        if (c.sent) {
            EXPECT_EQ(message, std::optional<std::string>("WATCHDOG=1")) << c.name;
        } else {
            EXPECT_EQ(message, std::nullopt) << c.name;
        }
    }
}

}  // namespace
