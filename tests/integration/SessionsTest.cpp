// The real agent watching a private utmp file (KIV_HOST_ROOT), with kivbox as the box: logins
// of real kernel sessions become logon events, their ends logoff events. Domain accounts come
// from a private user database (nss_wrapper) and the host files of a winbind member of CORP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/DirectoryClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DirectoryServer.h"
#include "tests/support/IdentityFixtures.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UtmpFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::InstallDir;
using testsupport::LoginSessionProcess;
using testsupport::PipedProcess;
using testsupport::WaitUntil;

// Path of the kivbox program, which every test starts as the box through StartAgentAndBox.
const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";

// Accounts of the fixture's user database.
constexpr uint32_t kAlice = 10001;  // CORP\alice
constexpr uint32_t kBob = 10002;    // bob@corp.example.com
constexpr uint32_t kCarl = 1001;    // carl, local
constexpr uint32_t kDana = 20001;   // CORP2\dana, of the trusted domain corp2.example.com
// Group ids passed to LogOn as the session's supplementary groups; the box lines name these groups
// by their names in the fixture's group database.
constexpr uint32_t kDomainUsers = 10000;
constexpr uint32_t kSales = 10010;
constexpr uint32_t kSalesLower = 10011;
constexpr uint32_t kZeta = 10012;
constexpr uint32_t kCorp2DomainUsers = 20000;
constexpr uint32_t kEngineering = 20010;

// The expected list is in byte order of the names, so capitals come first: "Zeta" comes before
// "sales", although LogOn passes kSalesLower before kZeta.
const std::string kAliceGroups = "Domain Users,Sales,Zeta,sales";
// Her groups in the directory of corp2.example.com: two of that domain, Sales of corp.example.com.
const std::string kDanaLogon =
    "RECV userinfo cmd=128 (logon) user=dana domain=corp2.example.com groups=Domain "
    "Users,Engineering,Sales bsid=0 src=127.0.0.1";

// Builds the line kivbox prints for a userinfo event: 128 is labelled a logon and any other
// command a logoff. The domain is fixed to corp.example.com, so dana's logon is checked against
// kDanaLogon instead. Logons carry bsid 0 because the box only assigns a bsid in its answer, while
// logoffs carry the stored one, e.g. 55.
std::string UserInfoLine(int command, const std::string& user, const std::string& groups,
                         int bsid) {
    return "RECV userinfo cmd=" + std::to_string(command) +
           (command == 128 ? " (logon)" : " (logoff)") + " user=" + user +
           " domain=corp.example.com groups=" + groups + " bsid=" + std::to_string(bsid) +
           " src=127.0.0.1";
}

// Counts overlapping matches, because each search restarts one character after the previous hit:
// "aa" occurs 2 times in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Gives each test a private host root holding a utmp file, domain accounts through nss_wrapper, an
// install directory, the agent and the box, and owns every login session a test opens.
class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp still runs TearDown, which is why TearDown checks whether the agent was
        // started.
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network and /dev/shm";
        }
        if (!testsupport::LoginSessionsAvailable()) {
            GTEST_SKIP() << "needs kernel audit sessions";
        }
        if (!testsupport::NssWrapperAvailable()) {
            GTEST_SKIP() << "needs nss_wrapper for the domain accounts";
        }
        // The host identity fixture becomes the root the agent reads through KIV_HOST_ROOT.
        fs::copy(testsupport::IdentityFixture("host"), hostRoot_.path(),
                 fs::copy_options::recursive);
        // var/run must exist before the utmp file is created inside it.
        fs::create_directories(hostRoot_.path() / "var/run");
        utmp_ = std::make_unique<testsupport::UtmpFile>(hostRoot_.file("var/run/utmp"));
        users_ = std::make_unique<testsupport::NssWrapperFiles>(
            testsupport::ReadFile(testsupport::IdentityFixture("passwd")),
            testsupport::ReadFile(testsupport::IdentityFixture("group")));
        // The agent inherits these; the test's own process is not changed by them.
        for (const std::string& variable :
             users_->Environment({"KIV_HOST_ROOT=" + hostRoot_.path().string()})) {
            // The split is at the first '=', so a value that itself contains '=' stays whole.
            const size_t equals = variable.find('=');
            environment_.set(variable.substr(0, equals), variable.substr(equals + 1));
        }
    }
    void TearDown() override {
        // Only an agent that was started is stopped; a skipped or failed start leaves no pid.
        if (agent_.pid() > 0) {
            agent_.signal(SIGTERM);
            agent_.wait(10s);
        }
    }

    // The steps run in order. The agent must log its session registration before the box starts,
    // and its direct add of the box before any test logs on. Otherwise a login could be missed, or
    // its event could be sent before the box is connected.
    void StartAgentAndBox(const std::vector<std::string>& boxArgs = {}) {
        dir_.writeIni("[Logger]\nKivAgent=4\n");
        ASSERT_TRUE(agent_.start(dir_.path("KivAgent")));
        ASSERT_TRUE(
            WaitUntil([&] { return logHas("Register for Session event(logon/logoff) ok."); }, 10s))
            << dir_.log();
        ASSERT_TRUE(box_.start(kKivbox, boxArgs));
        ASSERT_TRUE(box_.waitForOutput("CONNECTED", 5s)) << box_.errorOutput();
        ASSERT_TRUE(WaitUntil([&] { return logHas("Direct add BOXD<-->KivAgent"); }, 5s));
    }

    // A login of `uid` on terminal `n`: a session of its own, then its utmp entry.
    LoginSessionProcess& LogOn(int n, uint32_t uid, const std::vector<uint32_t>& groups = {}) {
        // The session is started before its utmp entry, so the entry names the pid of a live
        // session. EXPECT is used because the helper must still return a reference.
        auto session = std::make_unique<LoginSessionProcess>();
        EXPECT_TRUE(session->Start(uid, groups));
        const std::string terminal = std::to_string(n);
        EXPECT_TRUE(utmp_->Login(session->pid(), "ts" + terminal, "pts/" + terminal, "user"));
        // sessions_ owns each session through a unique_ptr, so the returned reference stays valid
        // when the vector grows.
        sessions_.push_back(std::move(session));
        return *sessions_.back();
    }
    void LogOff(int n, LoginSessionProcess& session) {
        // The utmp logout is written only after the session has ended, as on a real logout.
        const pid_t pid = session.pid();
        session.Stop();
        const std::string terminal = std::to_string(n);
        EXPECT_TRUE(utmp_->Logout(pid, "ts" + terminal, "pts/" + terminal));
    }

    // Waits until `count` logon (#7) or logoff (#8) processings have ended.
    bool WaitProcessed(const char* stoppedLine, size_t count) {
        // The count is cumulative from the agent's start: the second logon of a test waits for 2.
        return WaitUntil([&] { return Count(dir_.log(), stoppedLine) >= count; }, 10s);
    }
    // Everything the agent sent before this point has reached the box when the keep-alive's
    // answer, sent behind it on the same connection, has.
    void Fence(int mark) {
        // The answer echoes the mark as its bsid, and each test uses its own mark, so no other
        // answer can satisfy the wait.
        box_.writeStdin("keepalive " + std::to_string(mark) + "\n");
        ASSERT_TRUE(box_.waitForOutput(
            "RECV cmd=2048 (keep-alive answer) bsid=" + std::to_string(mark), 5s))
            << box_.output();
    }

    bool logHas(const std::string& text) const {
        return dir_.log().find(text) != std::string::npos;
    }
    // DAZaver.ini is where the agent persists its user list; the tests read it directly.
    std::string ini() const { return testsupport::ReadFile(dir_.path("DAZaver.ini")); }
    // With present=false, the call waits until the text has disappeared from the file.
    bool WaitIni(const std::string& text, bool present = true) {
        return WaitUntil([&] { return (ini().find(text) != std::string::npos) == present; }, 10s);
    }

    // Log lines that end one logon or logoff processing; WaitProcessed counts them.
    static constexpr const char* kLogonDone = "Retrieve Logon UserInfo Thread stopped.";
    static constexpr const char* kLogoffDone = "Logoff Thread stopped.";

    testsupport::TempDir hostRoot_;
    std::unique_ptr<testsupport::UtmpFile> utmp_;
    std::unique_ptr<testsupport::NssWrapperFiles> users_;
    testsupport::ScopedEnvironment environment_;
    // Keeps every session opened by LogOn alive until the fixture is destroyed.
    std::vector<std::unique_ptr<LoginSessionProcess>> sessions_;
    InstallDir dir_;
    ChildProcess agent_;
    PipedProcess box_;
};

TEST_F(Sessions, DomainLogonIsAnnouncedOnceAndTheLogoffOfItsSessionEndsTheUser) {
    StartAgentAndBox({"--bsid", "55"});
    LoginSessionProcess& first = LogOn(1, kAlice, {kDomainUsers, kSales, kSalesLower, kZeta});
    // The first session of alice is announced with bsid 0.
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(128, "alice", kAliceGroups, 0), 10s))
        << box_.output() << dir_.log();
    // The box's answer gives the bsid, which is persisted with the session.
    ASSERT_TRUE(WaitIni("INIUser3=alice\nBsid3=55\nWsid3=" + std::to_string(first.sessionId()) +
                        "\nINIDomain3=corp.example.com\nINIGroups3=" + kAliceGroups + "\n"))
        << ini();

    // A second session of the user refreshes the entry without a new logon event.
    LoginSessionProcess& second = LogOn(2, kAlice, {kDomainUsers, kSales, kSalesLower, kZeta});
    // Both logon processings must have finished, and the fence must have flushed anything sent,
    // before counting. Otherwise a late second logon event could go unseen.
    ASSERT_TRUE(WaitProcessed(kLogonDone, 2)) << dir_.log();
    Fence(901);
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=128"), 1u) << box_.output();
    EXPECT_TRUE(WaitIni("Bsid3=55\nWsid3=" + std::to_string(second.sessionId()) + "\n")) << ini();

    // The entry now names the second session: the end of the first finds nobody.
    LogOff(1, first);
    // The first logoff is processed but sends nothing, because the entry now names the second
    // session.
    ASSERT_TRUE(WaitProcessed(kLogoffDone, 1));
    LogOff(2, second);
    // Only the end of the second session sends the logoff, with the bsid 55 stored from the box's
    // answer.
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(256, "alice", kAliceGroups, 55), 10s))
        << box_.output() << dir_.log();
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=256"), 1u);
    // After the logoff, alice's entry is removed from the ini.
    EXPECT_TRUE(WaitIni("alice", false)) << ini();
}

TEST_F(Sessions, ClosingOneTerminalOfASessionLogsNobodyOff) {
    StartAgentAndBox({"--bsid", "55"});
    // Two tabs of one terminal window: entries on two pseudo-terminals, both of the window's
    // process in the login session.
    auto session = std::make_unique<LoginSessionProcess>();
    // A single session process owns both utmp entries, so both carry the same pid.
    ASSERT_TRUE(session->Start(kAlice, {kDomainUsers, kSales}));
    ASSERT_TRUE(utmp_->Login(session->pid(), "ts7", "pts/7", "alice"));
    ASSERT_TRUE(utmp_->Login(session->pid(), "ts8", "pts/8", "alice"));
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(128, "alice", "Domain Users,Sales", 0), 10s))
        << box_.output() << dir_.log();
    ASSERT_TRUE(WaitIni("Bsid3=55\n")) << ini();

    // Only one of the two entries goes while the session process still lives.
    ASSERT_TRUE(utmp_->Logout(session->pid(), "ts8", "pts/8"));
    // Another login behind it: once the agent has processed that, it has read the first change.
    LogOn(9, kCarl, {kCarl});
    // Two processings: alice's logon and carl's. Carl's login was written after the pts/8 logout,
    // so once it has been processed the logout has been read too.
    ASSERT_TRUE(WaitProcessed(kLogonDone, 2)) << dir_.log();
    Fence(903);
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=256"), 0u) << box_.output();
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=128"), 1u) << box_.output();
    EXPECT_TRUE(WaitIni("Bsid3=55\n")) << ini();

    // The pid is read before Stop, for the logout entry of the remaining terminal.
    const pid_t pid = session->pid();
    session->Stop();
    ASSERT_TRUE(utmp_->Logout(pid, "ts7", "pts/7"));
    // Removing the last utmp entry of the session ends the user.
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(256, "alice", "Domain Users,Sales", 55), 10s))
        << box_.output() << dir_.log();
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=256"), 1u);
    EXPECT_TRUE(WaitIni("alice", false)) << ini();
}

TEST_F(Sessions, LogindSessionsOfOneLoginLogOffWithTheLast) {
    // A host run by systemd: logind's session files are the source.
    const fs::path sessions = hostRoot_.path() / "run/systemd/sessions";
    // The presence of run/systemd/system marks the host as run by systemd, so the agent reads
    // logind session files instead of utmp.
    fs::create_directories(hostRoot_.path() / "run/systemd/system");
    fs::create_directories(sessions);
    // Each file is written under a temporary name and then renamed into place within the same
    // directory. The agent therefore never sees a half-written session file.
    const auto writeSession = [&](const std::string& name, uint32_t audit, uint32_t uid) {
        const fs::path temporary = sessions / (".#" + name + "Abc123");
        testsupport::WriteFile(
            temporary.string(),
            "UID=" + std::to_string(uid) + "\nCLASS=user\nAUDIT=" + std::to_string(audit) + "\n");
        fs::rename(temporary, sessions / name);
    };
    StartAgentAndBox({"--bsid", "57"});
    LoginSessionProcess alice;
    ASSERT_TRUE(alice.Start(kAlice, {kDomainUsers, kSales}));
    // Two session files share alice's audit session id.
    writeSession("c1", alice.sessionId(), kAlice);
    writeSession("c2", alice.sessionId(), kAlice);
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(128, "alice", "Domain Users,Sales", 0), 10s))
        << box_.output() << dir_.log();
    ASSERT_TRUE(WaitIni("Bsid3=57\n")) << ini();

    // c1 still names alice's session, so removing c2 must not log her off.
    fs::remove(sessions / "c2");
    LoginSessionProcess carl;
    ASSERT_TRUE(carl.Start(kCarl, {kCarl}));
    // Carl's session serves as a marker: once it has been processed, the removal of c2 has been
    // seen as well.
    writeSession("c3", carl.sessionId(), kCarl);
    ASSERT_TRUE(WaitProcessed(kLogonDone, 2)) << dir_.log();
    Fence(904);
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=256"), 0u) << box_.output();

    // The last file of the session is gone, so the logoff carries bsid 57.
    fs::remove(sessions / "c1");
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(256, "alice", "Domain Users,Sales", 57), 10s))
        << box_.output() << dir_.log();
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=256"), 1u);
}

TEST_F(Sessions, UserOfATrustedDomainGetsHerGroupsOfBothDomainsFromTheDirectory) {
    testsupport::DirectoryServer directory;
    if (!directory.Start()) {
        GTEST_SKIP() << "no directory server: " << directory.error();
    }
    // The override is set before the agent starts so that the agent inherits it.
    environment_.set(platform::kDirectoryServerOverride, directory.Uri());
    StartAgentAndBox({"--bsid", "58"});
    LoginSessionProcess& dana = LogOn(1, kDana, {kCorp2DomainUsers, kEngineering});
    // Dana's groups come from the directory and include Sales of the other domain.
    ASSERT_TRUE(box_.waitForOutput(kDanaLogon, 10s)) << box_.output() << dir_.log();
    ASSERT_TRUE(WaitIni("Bsid3=58\n")) << ini();
    LogOff(1, dana);
    ASSERT_TRUE(box_.waitForOutput("RECV userinfo cmd=256 (logoff) user=dana", 10s))
        << box_.output() << dir_.log();
}

TEST_F(Sessions, ALogoffThatOvertakesItsLogonLeavesNoEntry) {
    testsupport::DirectoryServer directory;
    if (!directory.Start()) {
        GTEST_SKIP() << "no directory server: " << directory.error();
    }
    environment_.set(platform::kDirectoryServerOverride, directory.Uri());
    StartAgentAndBox();
    // A directory that takes its time: the logon's group lookup waits for it.
    directory.Freeze();
    LoginSessionProcess& dana = LogOn(1, kDana, {kCorp2DomainUsers, kEngineering});
    // This log line shows the logon processing is already underway when the logoff comes.
    ASSERT_TRUE(WaitUntil([&] { return logHas("get domain name is 'corp2.example.com'."); }, 10s))
        << dir_.log();
    LogOff(1, dana);
    ASSERT_TRUE(WaitProcessed(kLogoffDone, 1)) << dir_.log();
    // The stalled logon only finishes after the logoff has been processed.
    directory.Thaw();
    ASSERT_TRUE(WaitProcessed(kLogonDone, 1)) << dir_.log();
    Fence(905);
    // Neither a logon nor a logoff reaches the box.
    EXPECT_EQ(Count(box_.output(), "RECV userinfo"), 0u) << box_.output();
    EXPECT_TRUE(logHas("session '" + std::to_string(dana.sessionId()) +
                       "' of user 'dana' has logged off meanwhile; the user is not stored."))
        << dir_.log();
    EXPECT_EQ(ini().find("dana"), std::string::npos) << ini();
}

TEST_F(Sessions, LocalAccountIsListedButNotAnnounced) {
    StartAgentAndBox();
    // Carl is a local account, with no domain.
    LoginSessionProcess& carl = LogOn(1, kCarl, {kCarl});
    ASSERT_TRUE(WaitProcessed(kLogonDone, 1)) << dir_.log();
    Fence(902);
    EXPECT_EQ(Count(box_.output(), "RECV userinfo"), 0u) << box_.output();
    // The agent logs that no logon event was generated because the domain is empty.
    EXPECT_TRUE(logHas("[GenerateEventAndSend] generate log on failed, domain string is empty."));
    EXPECT_TRUE(WaitIni("INIUser3=carl\nBsid3=0\nWsid3=" + std::to_string(carl.sessionId()) +
                        "\nINIDomain3=\nINIGroups3=\n"))
        << ini();
}

TEST_F(Sessions, StopLogsOffEveryUserWithABsidAndASession) {
    // Without --bsid, the box assigns bsids starting at 100.
    StartAgentAndBox();  // bsids 100, 101, ... in the order of the logons
    LogOn(1, kAlice, {kDomainUsers, kSales});
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(128, "alice", "Domain Users,Sales", 0), 10s))
        << box_.output() << dir_.log();
    ASSERT_TRUE(WaitIni("Bsid3=100\n")) << ini();
    LogOn(2, kBob, {kDomainUsers});
    ASSERT_TRUE(box_.waitForOutput(UserInfoLine(128, "bob", "Domain Users", 0), 10s))
        << box_.output() << dir_.log();
    ASSERT_TRUE(WaitIni("Bsid4=101\n")) << ini();
    // Carl's entry gets no bsid, so stopping the agent must not log him off.
    LogOn(3, kCarl, {kCarl});  // local: listed without a bsid
    ASSERT_TRUE(WaitProcessed(kLogonDone, 3)) << dir_.log();

    // The stop path is triggered by SIGTERM and must end with a normal exit.
    ASSERT_TRUE(agent_.signal(SIGTERM));
    const int status = agent_.wait(10s);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // The box reports CLOSED after the agent closes the connection, by which point every logoff
    // has been sent.
    ASSERT_TRUE(box_.waitForOutput("CLOSED", 5s)) << box_.output();
    EXPECT_NE(box_.output().find(UserInfoLine(256, "alice", "Domain Users,Sales", 100)),
              std::string::npos)
        << box_.output();
    EXPECT_NE(box_.output().find(UserInfoLine(256, "bob", "Domain Users", 101)), std::string::npos)
        << box_.output();
    // Only the two users that have a bsid are logged off.
    EXPECT_EQ(Count(box_.output(), "RECV userinfo cmd=256"), 2u);
    // After the stop, the ini holds no UserList section.
    EXPECT_EQ(ini().find("UserList"), std::string::npos);
}

}  // namespace
