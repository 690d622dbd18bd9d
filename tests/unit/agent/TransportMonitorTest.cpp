/*
 * Checks ThreadMonitorSockets, the loop that listens on the Zqcgi, BOXD and KivSetTool ports,
 * checks each peer, and hands each accepted socket to that kind's routine on a thread in its slot.
 * Each test runs through InNamespace, in a child process with a network namespace of its own, so
 * the fixed ports are free. RunningMonitor runs the monitor on a thread and stops it through the
 * exit flag. FakeConnections supplies the routines, the thread starter and the box connection
 * table, and records each call. The log capture supplies most of the evidence: accepts, peer-check
 * refusals, per-kind caps, the descriptor reserve, a replaced box connection, and a port taken
 * once it is free.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/net/MonitorSockets.h"
#include "agent/net/PeerCheck.h"
#include "agent/service/ExitFlag.h"
#include "platform/Net.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetNamespace.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

using testsupport::LogCapture;
using transporttest::Connect;
using transporttest::LocalPort;

// Given to the monitor as its select timeout in milliseconds.
constexpr uint32_t kTestSelectTimeoutMs = 100;
// The uid the refused connections are made as; the refusal lines below report it as uid '65534'.
constexpr uint32_t kNobody = 65534;

uint32_t Ip(const char* text) {
    return platform::InetAddr(text);
}

// Fake connection threads: each records its call, then behaves as its real thread does
// towards the monitor: the box thread stays until a newer box connection replaces it.
class FakeConnections {
  public:
    struct Call {
        PeerKind kind;
        platform::SOCKET socket;
    };
    struct Started {
        int slot;
        platform::ThreadHandle thread;
    };

    // Each routine gets a heap-allocated cell holding the accepted socket and must close the
    // socket and delete the cell; Finish and Box both do so. With a boxAddress of 0 the monitor
    // logs a warning beginning "The box address", which several tests wait for; a nonzero address
    // logs none.
    MonitorSocketsSetup Setup(uint32_t boxAddress) {
        MonitorSocketsSetup setup;
        setup.routines.zqcgi = [this](platform::SOCKET* cell) {
            return Finish(PeerKind::Zqcgi, cell);
        };
        setup.routines.boxd = [this](platform::SOCKET* cell) { return Box(cell); };
        setup.routines.kivSetTool = [this](platform::SOCKET* cell) {
            return Finish(PeerKind::KivSetTool, cell);
        };
        // Runs under lock_ so that slots_ and started_ change together; a failed thread creation
        // returns false and touches neither.
        setup.startThread = [this](int slot, std::function<uint32_t()> routine) {
            std::lock_guard<std::mutex> guard(lock_);
            platform::ThreadHandle thread = platform::CreateThread(std::move(routine));
            if (!thread) {
                return false;
            }
            slots_[slot] = thread;  // the previous handle is dropped, its thread not waited for
            started_.push_back({slot, thread});
            return true;
        };
        setup.boxAddress = [boxAddress] { return boxAddress; };
        // The monitor adds each accepted box connection to this table, which Box polls to learn
        // when a newer connection has replaced its own.
        setup.boxConnections = &box_;
        setup.selectTimeoutMs = kTestSelectTimeoutMs;
        return setup;
    }

    // Waits up to 20 s for at least count routine calls and returns false on timeout, so a missing
    // accept fails the test instead of hanging it.
    bool WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return calls_.size() >= count; });
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    std::vector<Started> StartedThreads() {
        std::lock_guard<std::mutex> guard(lock_);
        return started_;
    }
    platform::ThreadHandle Slot(int slot) {
        std::lock_guard<std::mutex> guard(lock_);
        return slots_[slot];
    }
    OneConnection& box() { return box_; }

    // Waits up to 20 s for every thread ever started, including replaced ones. Box threads end
    // only when the exit flag is set or their entry is replaced, so this call comes after the
    // monitor is stopped.
    void JoinAll() {
        std::vector<platform::ThreadHandle> threads;
        for (const Started& started : StartedThreads()) {
            threads.push_back(started.thread);
        }
        EXPECT_EQ(platform::WaitForAllThreads(threads, 20000), platform::WAIT_OBJECT_0);
    }

  private:
    void Record(PeerKind kind, platform::SOCKET s) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            calls_.push_back({kind, s});
        }
        // Notifies after the lock is released, waking WaitForCalls.
        changed_.notify_all();
    }
    uint32_t Finish(PeerKind kind, platform::SOCKET* cell) {
        Record(kind, *cell);
        platform::closesocket(*cell);
        delete cell;
        return 0;
    }
    // Polls every 10 ms while the exit flag is clear and the table still names this socket as
    // current. Once a newer box connection takes the entry, or the table is empty, it removes its
    // own socket and closes it. The replacement test expects that removal to leave the newer entry
    // in place.
    uint32_t Box(platform::SOCKET* cell) {
        const platform::SOCKET s = *cell;
        Record(PeerKind::Boxd, s);
        platform::SOCKET current = s;
        uint32_t address = 0;
        while (!IsExiting() && box_.Get(current, address) && current == s) {
            platform::Sleep(10);
        }
        box_.Remove(s);
        platform::closesocket(s);
        delete cell;
        return 0;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<Started> started_;
    // Indexed by the slot number the monitor passes to startThread, so it needs more elements than
    // the highest slot constant.
    platform::ThreadHandle slots_[7];
    OneConnection box_;
};

// The monitor on a thread of its own, stopped through the exit flag.
class RunningMonitor {
  public:
    // setup_ and result_ are declared before thread_, so both exist before the thread starts using
    // them.
    explicit RunningMonitor(const MonitorSocketsSetup& setup)
        : setup_(setup), thread_([this] { result_ = ThreadMonitorSockets(setup_); }) {}
    // Stopping in the destructor keeps an early return from a failed assertion from destroying a
    // joinable std::thread, which would end the process.
    ~RunningMonitor() { Stop(); }
    RunningMonitor(const RunningMonitor&) = delete;
    RunningMonitor& operator=(const RunningMonitor&) = delete;

    // Sets the exit flag, joins once and returns the monitor's result; a later call only returns
    // the stored value.
    uint32_t Stop() {
        SetExiting(1);
        if (thread_.joinable()) {
            thread_.join();
        }
        return result_;
    }

  private:
    MonitorSocketsSetup setup_;
    uint32_t result_ = 1;
    std::thread thread_;
};

// Runs `body` in a network namespace of its own, where the fixed ports are free.
void InNamespace(const std::function<void()>& body) {
    // GTEST_SKIP returns from this helper only, which is enough because each test's whole body is
    // this one call. The exit flag is cleared in the child before body, so a monitor started there
    // runs until Stop sets it. An assertion failing in body shows here as a result other than
    // Passed.
    if (!testsupport::IsRoot()) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    testsupport::ChildResult result = testsupport::RunInNetNamespace([&] {
        SetExiting(0);
        body();
    });
    if (result == testsupport::ChildResult::Unavailable) {
        GTEST_SKIP() << "no network namespace available";
    }
    EXPECT_EQ(result, testsupport::ChildResult::Passed);
}

// Connects once the monitor listens on `port`: it may still be opening its listeners.
platform::SOCKET ConnectWhenListening(int port, uint32_t from = 0) {
    // Retries every 25 ms for up to 800 more attempts, about 20 s, and returns INVALID_SOCKET if
    // none succeeds.
    platform::SOCKET client = Connect(port, from);
    for (int attempt = 0; attempt < 800 && client == platform::INVALID_SOCKET; ++attempt) {
        platform::Sleep(25);
        client = Connect(port, from);
    }
    return client;
}

// Formats a quoted 'address:port', as the monitor's log lines quote a peer.
std::string Endpoint(const char* address, int port) {
    return "'" + std::string(address) + ":" + std::to_string(port) + "'";
}

// Waits for the box address warning before its first connect, then connects once to each port in
// turn. It expects the matching kind's call, the matching slot, and an accept line naming the
// client's port and socket number; box accepts are logged by the connection table, not by the
// monitor. After Stop returns 0, the log may hold no other ERROR line, and it must hold one
// stopped line.
TEST(TransportMonitorTest, AcceptsOnEachPortAndStartsItsRoutineInItsSlot) {
    InNamespace([] {
        testsupport::LogCapture log;
        FakeConnections fakes;
        RunningMonitor monitor(fakes.Setup(0));
        ASSERT_TRUE(log.WaitForPrefix("WARNING: [ThreadMonitorSockets] The box address"));

        // The three arrays run in parallel: entry i gives a port, the kind its routine records,
        // and the slot its thread is started in.
        const int ports[] = {kZqcgiPort, kBoxdPort, kKivSetToolPort};
        const PeerKind kinds[] = {PeerKind::Zqcgi, PeerKind::Boxd, PeerKind::KivSetTool};
        const int slots[] = {kZqcgiThreadSlot, kBoxdThreadSlot, kKivSetToolThreadSlot};
        std::vector<platform::SOCKET> clients;
        for (size_t i = 0; i < 3; ++i) {
            platform::SOCKET client = Connect(ports[i]);
            ASSERT_NE(client, platform::INVALID_SOCKET) << ports[i];
            clients.push_back(client);
            ASSERT_TRUE(fakes.WaitForCalls(i + 1));
            const FakeConnections::Call call = fakes.Calls()[i];
            EXPECT_EQ(call.kind, kinds[i]);
            EXPECT_EQ(fakes.StartedThreads()[i].slot, slots[i]);
            const std::string peer = Endpoint("127.0.0.1", LocalPort(client));
            const std::string socket = std::to_string(call.socket);
            if (kinds[i] == PeerKind::Zqcgi) {
                EXPECT_TRUE(log.WaitFor("DEBUG: [ThreadMonitorSockets] Accepted Zqcgi client: " +
                                        peer + ", socket: '" + socket + "'."));
            } else if (kinds[i] == PeerKind::KivSetTool) {
                EXPECT_TRUE(
                    log.WaitFor("DEBUG: [ThreadMonitorSockets] Accepted KivSetTool "
                                "client: " +
                                peer + ", socket: '" + socket + "'."));
            } else {
                EXPECT_TRUE(
                    log.WaitFor("DEBUG: [OneConnection::Add] Direct add BOXD<-->KivAgent: "
                                "socket '" +
                                socket + "', ip '127.0.0.1'."));
            }
        }
        // The settings tool's port is not reachable through another local address.
        EXPECT_EQ(Connect(kKivSetToolPort, 0, Ip("127.0.0.2")), platform::INVALID_SOCKET);

        EXPECT_EQ(monitor.Stop(), 0u);
        fakes.JoinAll();
        for (platform::SOCKET client : clients) {
            platform::closesocket(client);
        }
        EXPECT_EQ(log.CountPrefix("WARNING: [ThreadMonitorSockets] The box address"), 1u);
        for (const std::string& line : log.Lines()) {
            // No process crash handler is installed in this test, so the thread's cannot be.
            if (!line.ends_with("Set Thread Exception Handler failed!!!")) {
                EXPECT_NE(line.rfind("ERROR:", 0), 0u) << line;
            }
        }
        EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadMonitorSockets] #2 id["), 2u);  // running, stopped
        size_t stopped = 0;
        for (const std::string& line : log.Lines()) {
            stopped += line.find("], Monitor Sockets Thread stopped.") != std::string::npos;
        }
        EXPECT_EQ(stopped, 1u);
    });
}

// A second box connection from the same address replaces the first. The table logs the repeat, and
// the first fake thread sees a different current socket and closes its own, so reading the first
// client reaches end of stream. The slot then holds the second thread, and the table names the
// second socket.
TEST(TransportMonitorTest, ANewBoxConnectionTakesSlotAndEntryFromTheOldOne) {
    InNamespace([] {
        testsupport::LogCapture log;
        FakeConnections fakes;
        RunningMonitor monitor(fakes.Setup(0));

        platform::SOCKET first = ConnectWhenListening(kBoxdPort);
        ASSERT_NE(first, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(1));
        platform::SOCKET second = Connect(kBoxdPort);
        ASSERT_NE(second, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(2));
        EXPECT_TRUE(
            log.WaitFor("WARNING: [OneConnection::Add] !!! IP '127.0.0.1' connect again !!!"));

        // The first connection's thread sees it is no longer current and ends, closing it.
        EXPECT_EQ(transporttest::ReadToEnd(first), "");
        const std::vector<FakeConnections::Started> started = fakes.StartedThreads();
        ASSERT_EQ(started.size(), 2u);
        // startThread overwrote the slot, so the slot holds the newer thread while the older one
        // is still awaited through started_.
        EXPECT_EQ(fakes.Slot(kBoxdThreadSlot), started[1].thread);
        EXPECT_EQ(platform::WaitForSingleObject(started[0].thread, 20000), platform::WAIT_OBJECT_0);
        platform::SOCKET current = platform::INVALID_SOCKET;
        uint32_t address = 0;
        ASSERT_TRUE(fakes.box().Get(current, address));
        EXPECT_EQ(current, fakes.Calls()[1].socket);

        monitor.Stop();
        fakes.JoinAll();
        EXPECT_FALSE(fakes.box().Get(current, address));  // the last thread removed its entry
        platform::closesocket(first);
        platform::closesocket(second);
    });
}

// A child running as kNobody connects to the KivSetTool port. It exits with 0 only when the agent
// closes the socket without sending, with 1 when the connect fails and with 2 when data arrives.
// Exactly one refusal is logged, and the later root connection is the only routine call, so the
// refused socket never reached a routine.
TEST(TransportMonitorTest, SettingsToolPortRefusesAnotherAccountsSocket) {
    InNamespace([] {
        testsupport::LogCapture log;
        FakeConnections fakes;
        RunningMonitor monitor(fakes.Setup(0));
        ASSERT_TRUE(log.WaitForPrefix("WARNING: [ThreadMonitorSockets] The box address"));

        const int code = testsupport::RunAsUser(kNobody, [&] {
            platform::SOCKET client = Connect(kKivSetToolPort);
            if (client == platform::INVALID_SOCKET) {
                return 1;
            }
            // Keeps the socket open until the agent has closed its end.
            const bool closedByAgent = transporttest::ReadToEnd(client).empty();
            platform::closesocket(client);
            return closedByAgent ? 0 : 2;
        });
        ASSERT_EQ(code, 0);
        EXPECT_TRUE(
            log.WaitForPrefix("WARNING: [IsPeerAllowed] Refused KivSetTool client '127.0.0.1:"));
        EXPECT_EQ(log.CountPrefix("WARNING: [IsPeerAllowed]"), 1u);

        // The same connection from this (root) process is served.
        platform::SOCKET client = Connect(kKivSetToolPort);
        ASSERT_NE(client, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(1));
        EXPECT_EQ(fakes.Calls()[0].kind, PeerKind::KivSetTool);
        monitor.Stop();
        fakes.JoinAll();
        platform::closesocket(client);
        EXPECT_EQ(fakes.Calls().size(), 1u);
    });
}

TEST(TransportMonitorTest, LocalPeersOnWebUiAndBoxPortsNeedAnAdministratorsSocket) {
    InNamespace([] {
        testsupport::LogCapture log;
        FakeConnections fakes;
        // Pinned to another host: a local administrator's socket is served all the same.
        RunningMonitor monitor(fakes.Setup(Ip("192.0.2.9")));

        const struct {
            int port;
            const char* name;
        } refused[] = {{kBoxdPort, "BOXD"}, {kZqcgiPort, "Zqcgi"}};
        for (const auto& r : refused) {
            const int code = testsupport::RunAsUser(kNobody, [&] {
                platform::SOCKET client = ConnectWhenListening(r.port, Ip("127.0.0.2"));
                if (client == platform::INVALID_SOCKET) {
                    return 1;
                }
                const bool closedByAgent = transporttest::ReadToEnd(client).empty();
                platform::closesocket(client);
                return closedByAgent ? 0 : 2;
            });
            EXPECT_EQ(code, 0) << r.name;
            EXPECT_TRUE(log.WaitForPrefix("WARNING: [IsPeerAllowed] Refused " +
                                          std::string(r.name) + " client '127.0.0.2:"));
        }
        EXPECT_EQ(log.CountPrefix("WARNING: [IsPeerAllowed]"), 2u);
        EXPECT_EQ(log.CountPrefix("WARNING: [IsPeerAllowed] Refused BOXD client '127.0.0.2:"), 1u);
        for (const std::string& line : log.Lines()) {
            if (line.rfind("WARNING: [IsPeerAllowed]", 0) == 0) {
                EXPECT_TRUE(
                    line.ends_with("' of uid '65534': a peer on this host must be an "
                                   "administrator's socket."))
                    << line;
            }
        }
        EXPECT_TRUE(fakes.Calls().empty());

        platform::SOCKET box = Connect(kBoxdPort, Ip("127.0.0.2"));
        ASSERT_NE(box, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(1));
        EXPECT_EQ(fakes.Calls()[0].kind, PeerKind::Boxd);

        monitor.Stop();
        fakes.JoinAll();
        platform::closesocket(box);
        EXPECT_EQ(fakes.Calls().size(), 1u);
        EXPECT_EQ(log.CountPrefix("WARNING: [ThreadMonitorSockets] The box address"), 0u);
    });
}

// Web UI threads that stay until released, as a peer that never sends keeps the real one.
class HeldWebUi {
  public:
    // Replaces only the zqcgi routine, so web UI connections never reach FakeConnections' calls.
    // Each call counts itself running, blocks until Release, then closes its socket and frees the
    // cell.
    void Hold(MonitorSocketsSetup& setup) {
        setup.routines.zqcgi = [this](platform::SOCKET* cell) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                ++running_;
                changed_.notify_all();
                changed_.wait(guard, [&] { return released_; });
                --running_;
            }
            platform::closesocket(*cell);
            delete cell;
            return 0u;
        };
    }
    // Waits up to 20 s for at least count held threads.
    bool WaitForRunning(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return running_ >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int running_ = 0;
    bool released_ = false;
};

// With the Zqcgi cap at 2 and both served threads held, three more connections are each accepted
// and closed without data, and the three refusals in a row give one warning line. The box call is
// the first recorded one because the held routine records nothing. Release comes before Stop so
// the held threads end and JoinAll does not time out.
TEST(TransportMonitorTest, ConnectionsBeyondTheCapOfTheirKindAreClosedAtOnce) {
    InNamespace([] {
        testsupport::LogCapture log;
        FakeConnections fakes;
        HeldWebUi held;
        MonitorSocketsSetup setup = fakes.Setup(0);
        setup.caps.zqcgi = 2;
        held.Hold(setup);
        RunningMonitor monitor(setup);

        std::vector<platform::SOCKET> served;
        for (int i = 0; i < 2; ++i) {
            served.push_back(ConnectWhenListening(kZqcgiPort));
            ASSERT_NE(served.back(), platform::INVALID_SOCKET);
        }
        ASSERT_TRUE(held.WaitForRunning(2));
        for (int i = 0; i < 3; ++i) {
            platform::SOCKET extra = Connect(kZqcgiPort);
            ASSERT_NE(extra, platform::INVALID_SOCKET);
            EXPECT_EQ(transporttest::ReadToEnd(extra), "");  // closed by the monitor
            platform::closesocket(extra);
        }
        EXPECT_EQ(log.Count("WARNING: [ThreadMonitorSockets] Zqcgi connections refused: '2' are "
                            "served already, the most at once."),
                  1u)
            << "one line per run of refusals";
        // The box is served meanwhile.
        platform::SOCKET box = Connect(kBoxdPort);
        ASSERT_NE(box, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(1));

        held.Release();
        monitor.Stop();
        fakes.JoinAll();
        for (platform::SOCKET s : served) {
            platform::closesocket(s);
        }
        platform::closesocket(box);
    });
}

// The first web UI connection is closed at once with a descriptor refusal logged, while the box
// connection that follows still reaches its routine.
TEST(TransportMonitorTest, DescriptorsNearTheLimitAreKeptForTheBox) {
    InNamespace([] {
        testsupport::LogCapture log;
        FakeConnections fakes;
        // The next descriptor number: every one below it is in use.
        platform::SOCKET probe =
            platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        ASSERT_NE(probe, platform::INVALID_SOCKET);
        // The probe is closed at once, so the monitor's listeners and connections take numbers
        // from the probe's upward.
        platform::closesocket(probe);
        MonitorSocketsSetup setup = fakes.Setup(0);
        // Room for the listeners and a few connections, all inside the web UI's reserve but
        // outside the box's.
        setup.descriptorLimit = static_cast<uint32_t>(probe) + 40;
        RunningMonitor monitor(setup);

        platform::SOCKET webUi = ConnectWhenListening(kZqcgiPort);
        ASSERT_NE(webUi, platform::INVALID_SOCKET);
        EXPECT_EQ(transporttest::ReadToEnd(webUi), "");
        platform::closesocket(webUi);
        EXPECT_TRUE(
            log.WaitForPrefix("WARNING: [ThreadMonitorSockets] Zqcgi connections "
                              "refused: descriptor '"));

        platform::SOCKET box = Connect(kBoxdPort);
        ASSERT_NE(box, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(1));
        EXPECT_EQ(fakes.Calls()[0].kind, PeerKind::Boxd);

        monitor.Stop();
        fakes.JoinAll();
        platform::closesocket(box);
    });
}

// The holder listens on the box port first, so the monitor logs failed listen and bind lines yet
// still serves the web UI port. Once the holder closes, ConnectWhenListening retries until the
// monitor has taken the port, and no select error is logged along the way.
TEST(TransportMonitorTest, APortHeldElsewhereDoesNotStopTheOthersAndIsTakenOnceFree) {
    InNamespace([] {
        testsupport::LogCapture log;
        platform::SOCKET holder = agentListen(kBoxdPort, 1);
        ASSERT_NE(holder, platform::INVALID_SOCKET);
        FakeConnections fakes;
        RunningMonitor monitor(fakes.Setup(0));
        ASSERT_TRUE(
            log.WaitForPrefix("ERROR: [ThreadMonitorSockets] agentListen failed, socket "
                              "are '"));
        EXPECT_GE(log.CountPrefix("ERROR: [agentListen] bind to <INADDR_ANY> via port '4132' "
                                  "failed, reason: '["),
                  1u);

        platform::SOCKET webUi = Connect(kZqcgiPort);
        ASSERT_NE(webUi, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(1));
        EXPECT_EQ(fakes.Calls()[0].kind, PeerKind::Zqcgi);

        platform::closesocket(holder);
        platform::SOCKET box = ConnectWhenListening(kBoxdPort);
        ASSERT_NE(box, platform::INVALID_SOCKET);
        ASSERT_TRUE(fakes.WaitForCalls(2));
        EXPECT_EQ(fakes.Calls()[1].kind, PeerKind::Boxd);

        monitor.Stop();
        fakes.JoinAll();
        platform::closesocket(webUi);
        platform::closesocket(box);
        EXPECT_EQ(log.CountPrefix("ERROR: [ThreadMonitorSockets] #2 select"), 0u);
    });
}

}  // namespace
