// Time to produce one user's identity for a logon, with 1,000 accounts and 1,000 groups in the
// user database (passwd and group files through nss_wrapper):
//   SessionIdentity/token      name, domain, DNS name, cross-domain check and token groups of a
//                              live login session (the usual route);
//   SessionGroups/lsa          the groups when the token holds none of the domain's, so the
//                              account's membership is read from the whole group file;
//   LdapGroups                 LDAPGetUserGroups against a local directory server holding the
//                              same 1,000 users and 1,000 groups (20 groups per user).
//
// The user database must be in place before the program starts, so the program first writes
// the files, starts the login sessions (root) and the directory server, then runs itself again
// under nss_wrapper and passes the results through.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/identity/Ldap.h"
#include "agent/identity/SessionIdentity.h"
#include "agent/identity/UserInfo.h"
#include "platform/DirectoryClient.h"
#include "tests/support/DirectoryServer.h"
#include "tests/support/HostFiles.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/NssWrapper.h"

namespace {

constexpr int kAccounts = 1000;
constexpr int kGroups = 1000;
constexpr int kGroupsPerUser = 20;
constexpr uint32_t kFirstUid = 10100;
constexpr uint32_t kFirstGid = 11000;
constexpr uint32_t kDomainUsers = 10000;
constexpr uint32_t kLocalUsers = 100;
constexpr int kMeasuredUser = kAccounts / 2;

const char* const kSessionVariable = "KIV_BENCH_SESSIONS";

// Groups of user i: i, i+7, i+14, ... modulo kGroups.
int GroupOf(int user, int k) {
    // Worked example: user 500 gets groups 500, 507, …, 633, and user 995 with k = 1 wraps to
    // group 2. Because 7 and 1000 share no factor, a user's 20 groups are all distinct. For each k
    // exactly one user lands on a given group, so every group ends up with exactly 20 members.
    return (user + 7 * k) % kGroups;
}

std::string PasswdFile() {
    std::string text = "root:x:0:0:root:/root:/bin/sh\n";
    for (int i = 0; i < kAccounts; ++i) {
        text += "CORP\\user" + std::to_string(i) +
                ":x:" + std::to_string(kFirstUid + static_cast<uint32_t>(i)) + ":" +
                std::to_string(kDomainUsers) + "::/:/bin/sh\n";
    }
    return text;
}

std::string GroupFile() {
    std::vector<std::string> members(kGroups);
    for (int i = 0; i < kAccounts; ++i) {
        for (int k = 0; k < kGroupsPerUser; ++k) {
            std::string& list = members[static_cast<size_t>(GroupOf(i, k))];
            // Members are joined with commas and no leading separator, the member format of a
            // group file line.
            list += (list.empty() ? "CORP\\user" : ",CORP\\user") + std::to_string(i);
        }
    }
    // The fixed groups come first: gid 100 matches kLocalUsers and gid 10000 matches kDomainUsers,
    // so both gids used for the login sessions resolve to names.
    std::string text = "root:x:0:\nusers:x:100:\nCORP\\Domain Users:x:10000:\n";
    for (int g = 0; g < kGroups; ++g) {
        // Group g gets gid kFirstGid + g, so group 500 is 11500.
        text += "CORP\\group" + std::to_string(g) +
                ":x:" + std::to_string(kFirstGid + static_cast<uint32_t>(g)) + ":" +
                members[static_cast<size_t>(g)] + "\n";
    }
    return text;
}

// The directory's copy: SIDs S-1-5-21-1000-2000-3000-<rid>, users from RID 20000, groups
// from RID 30000.
std::string SidValue(uint32_t rid) {
    const unsigned char head[] = {1,    5,    0, 0, 0,    0,    0, 5, 21,   0,    0, 0,
                                  0xE8, 0x03, 0, 0, 0xD0, 0x07, 0, 0, 0xB8, 0x0B, 0, 0};
    // The fixed head is followed by the rid in little-endian order, low byte first, making 28
    // bytes in all.
    std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((rid >> shift) & 0xFF);
    }
    static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The bytes are encoded as base64, three input bytes to four characters, with '=' for a
    // missing byte. The 28 bytes end in a one-byte chunk, so each value has 40 characters ending
    // in "==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t chunk =
            (static_cast<uint8_t>(bytes[i]) << 16) |
            (i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0) |
            (i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0);
        out += kTable[(chunk >> 18) & 63];
        out += kTable[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kTable[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kTable[chunk & 63] : '=';
    }
    return out;
}

std::string DirectoryEntries() {
    std::string ldif;
    for (int g = 0; g < kGroups; ++g) {
        const std::string name = "group" + std::to_string(g);
        ldif += "dn: cn=" + name +
                ",cn=Users,dc=corp,dc=example,dc=com\nobjectClass: group\ncn: " + name +
                "\nsAMAccountName: " + name +
                "\nobjectSid:: " + SidValue(30000 + static_cast<uint32_t>(g)) + "\n\n";
    }
    for (int i = 0; i < kAccounts; ++i) {
        const std::string name = "user" + std::to_string(i);
        ldif += "dn: cn=" + name +
                ",cn=Users,dc=corp,dc=example,dc=com\nobjectClass: user\ncn: " + name +
                "\nsAMAccountName: " + name + "\nobjectCategory: person\nobjectSid:: " +
                SidValue(20000 + static_cast<uint32_t>(i)) + "\n";
        // Each user's tokenGroups list the same 20 groups GroupOf gives for the group file, so the
        // directory and the user database agree.
        for (int k = 0; k < kGroupsPerUser; ++k) {
            ldif +=
                "tokenGroups:: " + SidValue(30000 + static_cast<uint32_t>(GroupOf(i, k))) + "\n";
        }
        ldif += "\n";
    }
    return ldif;
}

uint32_t SessionFromEnvironment(int index) {
    const char* text = std::getenv(kSessionVariable);
    if (text == nullptr) {
        // All-ones when the variable is unset; main only runs the benchmarks once it is set.
        return 0xFFFFFFFF;
    }
    std::string list = text;
    for (int i = 0; i < index; ++i) {
        // This drops one comma-separated field per step, so "17,18" with index 1 leaves "18". If
        // no comma is left, find gives npos, npos + 1 wraps to 0, and the list stays as it is.
        list = list.substr(list.find(',') + 1);
    }
    // strtoul stops at the first comma, so index 0 of "17,18" yields 17.
    return static_cast<uint32_t>(std::strtoul(list.c_str(), nullptr, 10));
}

void SessionIdentityToken(benchmark::State& state) {
    const uint32_t wsid = SessionFromEnvironment(0);
    for (auto _ : state) {
        SessionIdentity identity;
        // On failure the benchmark is marked skipped and the loop is left, so no timings are
        // reported for a session without an identity.
        if (!QuerySessionIdentity(wsid, u"", identity) || identity.groups.empty()) {
            state.SkipWithError("no identity for the session");
            break;
        }
        benchmark::DoNotOptimize(identity);
    }
}
BENCHMARK(SessionIdentityToken)->Name("SessionIdentity/token")->Unit(benchmark::kMicrosecond);

void SessionGroupsLsa(benchmark::State& state) {
    // The second session holds only gid 100, so any groups returned must come from reading the
    // group file.
    const uint32_t wsid = SessionFromEnvironment(1);
    for (auto _ : state) {
        UserInfo info;
        info.SetSessionId(wsid);
        if (info.GetSessionGroups().empty()) {
            state.SkipWithError("no groups for the session");
            break;
        }
    }
}
BENCHMARK(SessionGroupsLsa)->Name("SessionGroups/lsa")->Unit(benchmark::kMicrosecond);

void LdapGroups(benchmark::State& state) {
    // This is kMeasuredUser's account name, the same user the login sessions run as.
    const std::u16string account = u"user" + std::u16string(u"500");
    for (auto _ : state) {
        std::u16string groups;
        if (!LDAPGetUserGroups(account, groups, u"corp.example.com")) {
            state.SkipWithError("no groups from the directory");
            break;
        }
        benchmark::DoNotOptimize(groups);
    }
}
BENCHMARK(LdapGroups)->Name("LdapGroups")->Unit(benchmark::kMicrosecond);

// The outer run: fixtures up, then this program again under nss_wrapper.
int RunUnderFixtures(int argc, char** argv) {
    if (!testsupport::NssWrapperAvailable() || !testsupport::LoginSessionsAvailable()) {
        std::fprintf(stderr, "needs libnss_wrapper.so, root and audit sessions\n");
        return 1;
    }
    testsupport::HostFiles host;
    host.CopyFixtureHost();
    testsupport::NssWrapperFiles users(PasswdFile(), GroupFile());
    testsupport::DirectoryServer directory;
    if (!directory.Start(DirectoryEntries())) {
        std::fprintf(stderr, "%s\n", directory.error().c_str());
        return 1;
    }
    // uid 10600, the measured user.
    const uint32_t uid = kFirstUid + kMeasuredUser;
    // Domain Users plus the measured user's 20 group gids (11500, 11507, …), matching the group
    // file's membership.
    std::vector<uint32_t> groups = {kDomainUsers};
    for (int k = 0; k < kGroupsPerUser; ++k) {
        groups.push_back(kFirstGid + static_cast<uint32_t>(GroupOf(kMeasuredUser, k)));
    }
    testsupport::LoginSessionProcess tokenSession;
    testsupport::LoginSessionProcess lsaSession;
    // The token session carries the domain groups. The other holds only the local users group,
    // which forces the route through the group file.
    if (!tokenSession.Start(uid, groups) || !lsaSession.Start(uid, {kLocalUsers})) {
        std::fprintf(stderr, "login sessions could not be started\n");
        return 1;
    }
    // The remaining arguments are forwarded so benchmark flags given to the outer run reach the
    // inner one.
    std::vector<std::string> args(argv + 1, argv + argc);
    // The same binary is run again with the nss_wrapper environment, the directory override and
    // both session ids. The session id variable is what sends the inner run to the benchmarks
    // instead of back here.
    const testsupport::ProgramRun run = testsupport::RunProgram(
        std::filesystem::read_symlink("/proc/self/exe").string(), args,
        users.Environment({host.Variable(),
                           std::string(platform::kDirectoryServerOverride) + "=" + directory.Uri(),
                           std::string(kSessionVariable) + "=" +
                               std::to_string(tokenSession.sessionId()) + "," +
                               std::to_string(lsaSession.sessionId())}),
        std::chrono::minutes(10));
    // The inner run's output is passed through, and any nonzero status becomes 1.
    std::fputs(run.output.c_str(), stdout);
    return run.status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The session variable separates the two runs: unset means set up the fixtures and run again,
    // set means measure.
    if (std::getenv(kSessionVariable) == nullptr) {
        return RunUnderFixtures(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
