// Time from a session logon to the logon event (128) on the box's socket, with 1,000 users in
// the user list. A real kernel session of the domain user CORP\alice logs on through a private
// utmp file; thread #1 sees it, thread #7 gathers the user's domain and groups (user database
// through nss_wrapper, host files of a winbind member of CORP) and sends the event on a
// loopback connection that stands for the box.
//   BM_LogonEvent: utmp entry written -> event line read by the box.
//   BM_LogonProcessing: DealAllForCurrentUser called -> event line read (no notification).
// Needs root (sessions) and nss_wrapper: the program runs itself again with the user database
// preloaded.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/net/OneConnection.h"
#include "agent/service/ExitFlag.h"
#include "agent/sessions/SessionLogon.h"
#include "agent/sessions/ThreadMonitorWinUserLogOnOff.h"
#include "agent/users/UserInfoList.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "tests/support/IdentityFixtures.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/TempDir.h"
#include "tests/support/UtmpFile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVariable = "KIV_BENCH_HOST_ROOT";
constexpr int kListedUsers = 1000;
constexpr uint32_t kAlice = 10001;
const std::vector<uint32_t> kAliceGroups = {10000, 10010, 10011, 10012};

// The loopback connection standing for the box: the agent's end is the box connection.
struct BoxLink {
    platform::SOCKET agentEnd = platform::INVALID_SOCKET;
    platform::SOCKET boxEnd = platform::INVALID_SOCKET;
    std::string pending;

    bool Open() {
        platform::SOCKET listener =
            platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        platform::SockAddrIn address;
        address.sin_addr = platform::LoopbackAddress();
        if (listener == platform::INVALID_SOCKET || platform::bind(listener, address) != 0 ||
            platform::listen(listener, 1) != 0 || platform::getsockname(listener, address) != 0) {
            return false;
        }
        boxEnd = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        if (platform::connect(boxEnd, address, 5000) != 0) {
            return false;
        }
        agentEnd = platform::accept(listener, nullptr);
        platform::closesocket(listener);
        return agentEnd != platform::INVALID_SOCKET;
    }
    // The next line the box receives; empty after 10 s without one.
    std::string ReadLine() {
        char buffer[4096];
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                return line;
            }
            bool ready = false;
            if (platform::select(&boxEnd, &ready, 1, 10000) <= 0) {
                return {};
            }
            const int n = platform::recv(boxEnd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return {};
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
    }
};

struct World {
    testsupport::TempDir ini;
    BoxLink box;
    std::unique_ptr<testsupport::UtmpFile> utmp;
    platform::ThreadHandle monitor;
    int terminal = 0;
};
World* g_world = nullptr;

bool IsLogonEvent(const std::string& line) {
    return line.find("<ts-command>128</ts-command>") != std::string::npos &&
           line.find("<username>alice</username>") != std::string::npos;
}

void WaitUntilUnlisted(const std::u16string& name) {
    UserInfoRecord record;
    while (UserInfoList::getInstance().userInfoFind(name, record)) {
        platform::Sleep(1);
    }
}

void BM_LogonEvent(benchmark::State& state) {
    World& world = *g_world;
    for (auto _ : state) {
        testsupport::LoginSessionProcess session;
        if (!session.Start(kAlice, kAliceGroups)) {
            state.SkipWithError("cannot start a session");
            break;
        }
        const std::string terminal = std::to_string(++world.terminal);
        const auto start = std::chrono::steady_clock::now();
        world.utmp->Login(session.pid(), "b" + terminal, "pts/" + terminal, "alice");
        const std::string line = world.box.ReadLine();
        const auto end = std::chrono::steady_clock::now();
        if (!IsLogonEvent(line)) {
            state.SkipWithError("no logon event reached the box");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The logoff forgets the user, so every iteration is a first logon.
        const pid_t pid = session.pid();
        session.Stop();
        world.utmp->Logout(pid, "b" + terminal, "pts/" + terminal);
        WaitUntilUnlisted(u"alice");
    }
}

void BM_LogonProcessing(benchmark::State& state) {
    World& world = *g_world;
    testsupport::LoginSessionProcess session;
    if (!session.Start(kAlice, kAliceGroups)) {
        state.SkipWithError("cannot start a session");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        UserInfoRecord record;
        DealAllForCurrentUser(session.sessionId(), u"alice", record);
        const std::string line = world.box.ReadLine();
        const auto end = std::chrono::steady_clock::now();
        if (!IsLogonEvent(line)) {
            state.SkipWithError("no logon event reached the box");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        UserInfoList::getInstance().userInfoDelete(u"alice");
    }
}

BENCHMARK(BM_LogonEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_LogonProcessing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Loads the listed users the way a restart does, from a written section.
bool PrepareWorld(World& world) {
    std::string text = "[UserList]\n";
    for (int i = 0; i < kListedUsers; ++i) {
        const std::string n = std::to_string(i);
        text += "INIUser" + n + "=user" + n + "\nBsid" + n + "=" + std::to_string(i + 10) +
                "\nWsid" + n + "=" + n + "\nINIDomain" + n + "=corp.example.com\nINIGroups" + n +
                "=Domain Users,Staff,Engineering\n";
    }
    text += "BsidNum=" + std::to_string(kListedUsers) + "\n";
    testsupport::WriteFile(world.ini.file("DAZaver.ini"), text);
    UserInfoList::getInstance().setIniFile(platform::FromUtf8(world.ini.file("DAZaver.ini")));
    UserInfoList::getInstance().Init();
    if (!world.box.Open()) {
        return false;
    }
    OneConnection::Instance().Add(world.box.agentEnd, platform::LoopbackAddress());
    const char* root = std::getenv(kRootVariable);
    world.utmp = std::make_unique<testsupport::UtmpFile>(std::string(root) + "/var/run/utmp");
    world.monitor = platform::CreateThread([] { return ThreadMonitorWinUserLogOnOff(); });
    // Thread #1 registers within a pass of its start.
    platform::Sleep(500);
    return true;
}

// The first run: prepares the host files and the user database, then runs the program again
// with them in place.
int RunWithUserDatabase(int argc, char** argv) {
    testsupport::TempDir hostRoot;
    fs::copy(testsupport::IdentityFixture("host"), hostRoot.path(), fs::copy_options::recursive);
    fs::create_directories(hostRoot.path() / "var/run");
    testsupport::NssWrapperFiles users(
        testsupport::ReadFile(testsupport::IdentityFixture("passwd")),
        testsupport::ReadFile(testsupport::IdentityFixture("group")));
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
    }
    for (const std::string& variable :
         users.Environment({"KIV_HOST_ROOT=" + hostRoot.path().string(),
                            std::string(kRootVariable) + "=" + hostRoot.path().string()})) {
        variables.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    (void)argc;
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kRootVariable) == nullptr) {
        if (!testsupport::LoginSessionsAvailable() || !testsupport::NssWrapperAvailable()) {
            std::fprintf(stderr, "bench_logon_event needs root and nss_wrapper\n");
            return 0;
        }
        return RunWithUserDatabase(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    World world;
    g_world = &world;
    if (!PrepareWorld(world)) {
        std::fprintf(stderr, "cannot prepare the box connection\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    SetExiting(1);
    platform::WaitForSingleObject(world.monitor, 5000);
    OneConnection::Instance().Clear();
    UserInfoList::getInstance().userInfoClose();
    platform::closesocket(world.box.boxEnd);
    platform::closesocket(world.box.agentEnd);
    benchmark::Shutdown();
    return 0;
}
