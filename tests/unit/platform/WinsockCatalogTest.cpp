// The catalog functions on a real catalog file in a private system directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/WinsockCatalog.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using testsupport::ReadFile;

// Two fixed provider ids; the tests pass them to install, deinstall and path lookup, and the
// concurrency test varies kGuidA's Data1 to get eight distinct ids.
constexpr GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Points the system directory at a fresh temporary directory for one test.
class CatalogDirectory {
  public:
    // dir_ is built before this body runs, so its path exists when the variable is set; the old
    // value is saved first so the destructor can put it back.
    CatalogDirectory() {
        const char* old = std::getenv("KIV_SYSTEM_DIR");
        if (old != nullptr) {
            previous_ = old;
        }
        setenv("KIV_SYSTEM_DIR", dir_.path().c_str(), 1);
    }
    // The variable is restored or removed before dir_ is destroyed, because members are destroyed
    // after this body, so the catalog code never sees a path that is gone.
    ~CatalogDirectory() {
        if (previous_) {
            setenv("KIV_SYSTEM_DIR", previous_->c_str(), 1);
        } else {
            unsetenv("KIV_SYSTEM_DIR");
        }
    }
    // Copies are refused because two objects restoring the same variable would undo each other's
    // state.
    CatalogDirectory(const CatalogDirectory&) = delete;
    CatalogDirectory& operator=(const CatalogDirectory&) = delete;

    std::string path() const { return dir_.path().string(); }
    // The catalog lives in the directory as winsock.catalog; exists() lets tests check whether a
    // call wrote it.
    std::string catalog() const { return dir_.file("winsock.catalog"); }
    bool exists() const { return access(catalog().c_str(), F_OK) == 0; }

  private:
    testsupport::TempDir dir_;
    // Empty when the variable was unset before the test, which tells the destructor to unset it
    // rather than set it.
    std::optional<std::string> previous_;
};

// Uses the two-call protocol: a call with no buffer must fail with WSAENOBUFS and report the byte
// size, then a buffer of exactly size / sizeof(WSAPROTOCOL_INFOW) entries is filled and the
// returned count must match. A null list means no protocol filter.
std::vector<WSAPROTOCOL_INFOW> Enumerate(const int* protocols = nullptr) {
    uint32_t size = 0;
    int error = 0;
    EXPECT_EQ(WSCEnumProtocols(protocols, nullptr, &size, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAENOBUFS);
    std::vector<WSAPROTOCOL_INFOW> entries(size / sizeof(WSAPROTOCOL_INFOW));
    int count = WSCEnumProtocols(protocols, entries.data(), &size, &error);
    EXPECT_EQ(count, static_cast<int>(entries.size()));
    return entries;
}

// Reduces entries to their catalog ids in enumeration order, so tests can compare orders or check
// that ids are unique.
std::vector<uint32_t> Ids(const std::vector<WSAPROTOCOL_INFOW>& entries) {
    std::vector<uint32_t> ids;
    for (const WSAPROTOCOL_INFOW& info : entries) {
        ids.push_back(info.dwCatalogEntryId);
    }
    return ids;
}

std::u16string Name(const WSAPROTOCOL_INFOW& info) {
    return info.szProtocol;
}

// The zeroed struct leaves szProtocol terminated whenever the name is shorter than the array; the
// default chain length marks the entry as layered.
WSAPROTOCOL_INFOW Entry(std::u16string_view name, int chainLength = LAYERED_PROTOCOL) {
    WSAPROTOCOL_INFOW info{};
    info.iAddressFamily = AF_INET;
    info.iSocketType = SOCK_STREAM;
    info.iProtocol = IPPROTO_TCP;
    info.ProtocolChain.ChainLen = chainLength;
    std::memcpy(info.szProtocol, name.data(), name.size() * sizeof(char16_t));
    return info;
}

// Returns 0 on success and otherwise the error code the call set, so each test compares one int.
// The path is copied into a u16string because a string_view need not end in a zero.
int Install(const GUID& id, std::u16string_view path,
            const std::vector<WSAPROTOCOL_INFOW>& entries) {
    std::u16string text(path);
    int error = 0;
    WSAPROTOCOL_INFOW none{};  // a valid address for a call with no entries
    int result = WSCInstallProvider(&id, text.c_str(), entries.empty() ? &none : entries.data(),
                                    static_cast<uint32_t>(entries.size()), &error);
    return result == 0 ? 0 : error;
}

// The base catalog lists the IPv6 entries only when the host can open an IPv6 socket, so the tests
// probe the same way to know how many base entries to expect.
bool HostHasIpv6() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Runs with an empty directory, so every entry comes from the built-in base set and no catalog
// file exists.
TEST(WinsockCatalog, WithoutAFileTheCatalogHoldsTheHostsBaseEntries) {
    CatalogDirectory dir;
    std::vector<WSAPROTOCOL_INFOW> entries = Enumerate();
    struct Expected {
        std::u16string name;
        int family;
        int type;
        int protocol;
    };
    std::vector<Expected> expected = {{u"Tcpip [TCP/IP]", AF_INET, SOCK_STREAM, IPPROTO_TCP},
                                      {u"Tcpip [UDP/IP]", AF_INET, SOCK_DGRAM, IPPROTO_UDP},
                                      {u"Tcpip [RAW/IP]", AF_INET, SOCK_RAW, 0}};
    // Gives three base entries without IPv6 and five with it.
    if (HostHasIpv6()) {
        expected.push_back({u"Tcpip [TCP/IPv6]", AF_INET6, SOCK_STREAM, IPPROTO_TCP});
        expected.push_back({u"Tcpip [UDP/IPv6]", AF_INET6, SOCK_DGRAM, IPPROTO_UDP});
    }
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Name(entries[i]), expected[i].name);
        EXPECT_EQ(entries[i].iAddressFamily, expected[i].family);
        EXPECT_EQ(entries[i].iSocketType, expected[i].type);
        EXPECT_EQ(entries[i].iProtocol, expected[i].protocol);
        // Base entries take ids in order from 1001, so the third one, i = 2, is 1003.
        EXPECT_EQ(entries[i].dwCatalogEntryId, 1001 + i);
        EXPECT_EQ(entries[i].ProtocolChain.ChainLen, BASE_PROTOCOL);
        EXPECT_EQ(entries[i].ProviderId, kBaseProviderGuid);
        EXPECT_NE(entries[i].dwServiceFlags1 & XP1_IFS_HANDLES, 0u);
    }
    char16_t path[kMaxProviderPath];
    int length = kMaxProviderPath;
    int error = 0;
    ASSERT_EQ(WSCGetProviderPath(&kBaseProviderGuid, path, &length, &error), 0);
    EXPECT_EQ(std::u16string(path), u"libkivws2.so");
    // On success the length is reported without the zero: "libkivws2.so" is 12 units.
    EXPECT_EQ(length, 12);
    EXPECT_FALSE(dir.exists()) << "reading must not write the catalog";
}

TEST(WinsockCatalog, EnumerationReportsTheSizeItNeedsAndFiltersByProtocol) {
    CatalogDirectory dir;
    size_t all = Enumerate().size();
    uint32_t size = 0;
    int error = 0;
    // A null buffer gives the needed size in bytes, count times the struct size.
    ASSERT_EQ(WSCEnumProtocols(nullptr, nullptr, &size, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAENOBUFS);
    EXPECT_EQ(size, all * sizeof(WSAPROTOCOL_INFOW));

    // A buffer one entry short still fails, and the size is reported again in full rather than as
    // the missing part.
    std::vector<WSAPROTOCOL_INFOW> small(all - 1);
    size = static_cast<uint32_t>(small.size() * sizeof(WSAPROTOCOL_INFOW));
    error = 0;
    EXPECT_EQ(WSCEnumProtocols(nullptr, small.data(), &size, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAENOBUFS);
    EXPECT_EQ(size, all * sizeof(WSAPROTOCOL_INFOW));

    // The protocol filter list ends at a zero.
    const int udp[] = {IPPROTO_UDP, 0};
    for (const WSAPROTOCOL_INFOW& info : Enumerate(udp)) {
        EXPECT_EQ(info.iProtocol, IPPROTO_UDP);
    }
    // UDP over IPv4, plus UDP over IPv6 when the host has it.
    EXPECT_EQ(Enumerate(udp).size(), HostHasIpv6() ? 2u : 1u);

    // With no size pointer there is nowhere to report a size, so the call fails with WSAEFAULT
    // instead of WSAENOBUFS.
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, nullptr, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEFAULT);
}

TEST(WinsockCatalog, InstallAppendsEntriesWithNewIdsUnderTheProvider) {
    CatalogDirectory dir;
    std::vector<WSAPROTOCOL_INFOW> before = Enumerate();
    WSAPROTOCOL_INFOW layered = Entry(u"layer");
    layered.ProviderId = kGuidB;   // replaced by the id given to the call
    layered.dwCatalogEntryId = 5;  // replaced by a new id
    ASSERT_EQ(Install(kGuidA, u"/opt/kiv/provider.so", {layered, Entry(u"second")}), 0);

    std::vector<WSAPROTOCOL_INFOW> after = Enumerate();
    ASSERT_EQ(after.size(), before.size() + 2);
    // New entries follow the base entries in order and take the next free ids: with three base
    // entries the first new id is 1004 and the second 1005.
    uint32_t next = 1001 + static_cast<uint32_t>(before.size());
    EXPECT_EQ(Name(after[before.size()]), u"layer");
    EXPECT_EQ(after[before.size()].dwCatalogEntryId, next);
    EXPECT_EQ(after[before.size()].ProviderId, kGuidA);
    EXPECT_EQ(Name(after[before.size() + 1]), u"second");
    EXPECT_EQ(after[before.size() + 1].dwCatalogEntryId, next + 1);

    char16_t path[kMaxProviderPath];
    int length = kMaxProviderPath;
    int error = 0;
    ASSERT_EQ(WSCGetProviderPath(&kGuidA, path, &length, &error), 0);
    EXPECT_EQ(std::u16string(path), u"/opt/kiv/provider.so");

    struct stat st {};
    ASSERT_EQ(stat(dir.catalog().c_str(), &st), 0);
    // The written catalog is 0644 and owned by the effective user, matching what the reading side
    // accepts in the trust tests below.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    // No catalog.tmp is left next to the catalog once the install returns.
    EXPECT_EQ(access((dir.catalog() + ".tmp").c_str(), F_OK), -1);
}

TEST(WinsockCatalog, InstallUnderAnInstalledProviderIdFailsAndChangesNothing) {
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"one")}), 0);
    // The raw bytes are kept so the test can prove the refused call left the file untouched.
    std::string bytes = ReadFile(dir.catalog());
    EXPECT_EQ(Install(kGuidA, u"/b.so", {Entry(u"two")}), WSAEINVAL);
    EXPECT_EQ(ReadFile(dir.catalog()), bytes);
}

TEST(WinsockCatalog, InstallRefusesBadArguments) {
    CatalogDirectory dir;
    // kMaxProviderPath units fill the whole path buffer and leave no room for the terminating
    // zero.
    std::u16string longPath(kMaxProviderPath, u'p');
    WSAPROTOCOL_INFOW unterminated = Entry(u"");
    // Filling the whole name array leaves no zero anywhere in it.
    std::fill(std::begin(unterminated.szProtocol), std::end(unterminated.szProtocol), u'x');
    WSAPROTOCOL_INFOW longChain = Entry(u"chain", MAX_PROTOCOL_CHAIN + 1);
    WSAPROTOCOL_INFOW negativeChain = Entry(u"chain", -1);
    // A chain of length 2 whose first link is a base entry (1001) but whose second names an id no
    // entry has.
    WSAPROTOCOL_INFOW unknownLink = Entry(u"chain", 2);
    unknownLink.ProtocolChain.ChainEntries[0] = 1001;
    unknownLink.ProtocolChain.ChainEntries[1] = 4242;
    struct Case {
        const char* what;
        std::u16string path;
        std::vector<WSAPROTOCOL_INFOW> entries;
    } cases[] = {
        {"empty path", u"", {Entry(u"x")}},
        {"path without room for its zero", longPath, {Entry(u"x")}},
        {"no entries", u"/x.so", {}},
        {"name without a zero", u"/x.so", {unterminated}},
        {"chain longer than seven", u"/x.so", {longChain}},
        {"negative chain length", u"/x.so", {negativeChain}},
        {"chain naming an unknown entry", u"/x.so", {unknownLink}},
    };
    // Every case in the table fails with WSAEINVAL.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Install(kGuidA, c.path, c.entries), WSAEINVAL);
    }
    int error = 0;
    WSAPROTOCOL_INFOW entry = Entry(u"x");
    // Null pointers are reported as WSAEFAULT, unlike the malformed values above.
    EXPECT_EQ(WSCInstallProvider(nullptr, u"/x.so", &entry, 1, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEFAULT);
    EXPECT_EQ(WSCInstallProvider(&kGuidA, nullptr, &entry, 1, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEFAULT);
    // None of the refused calls created a catalog file.
    EXPECT_FALSE(dir.exists());
}

TEST(WinsockCatalog, DeinstallRemovesOnlyThatProvidersEntries) {
    CatalogDirectory dir;
    std::vector<uint32_t> base = Ids(Enumerate());
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a1"), Entry(u"a2")}), 0);
    ASSERT_EQ(Install(kGuidB, u"/b.so", {Entry(u"b1")}), 0);
    int error = 0;
    ASSERT_EQ(WSCDeinstallProvider(&kGuidA, &error), 0);
    std::vector<WSAPROTOCOL_INFOW> after = Enumerate();
    // A's two entries are gone and B's single entry is still last.
    ASSERT_EQ(after.size(), base.size() + 1);
    EXPECT_EQ(Name(after.back()), u"b1");

    // A provider id that is not installed is refused both for a second deinstall and for a path
    // lookup.
    EXPECT_EQ(WSCDeinstallProvider(&kGuidA, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINVAL);
    char16_t path[kMaxProviderPath];
    int length = kMaxProviderPath;
    EXPECT_EQ(WSCGetProviderPath(&kGuidA, path, &length, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINVAL);
}

// Ids keep counting past removed entries: with three base entries A gets 1004 and, after A is
// removed, B gets 1005, not 1004 again.
TEST(WinsockCatalog, CatalogIdsAreNeverGivenOutTwice) {
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a")}), 0);
    uint32_t first = Enumerate().back().dwCatalogEntryId;
    int error = 0;
    ASSERT_EQ(WSCDeinstallProvider(&kGuidA, &error), 0);
    ASSERT_EQ(Install(kGuidB, u"/b.so", {Entry(u"b")}), 0);
    EXPECT_EQ(Enumerate().back().dwCatalogEntryId, first + 1);
}

TEST(WinsockCatalog, WriteProviderOrderTakesOnlyAPermutationOfAllIds) {
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a")}), 0);
    std::vector<uint32_t> ids = Ids(Enumerate());
    std::vector<uint32_t> reversed(ids.rbegin(), ids.rend());
    // WSCWriteProviderOrder returns its error code directly instead of SOCKET_ERROR.
    ASSERT_EQ(WSCWriteProviderOrder(reversed.data(), static_cast<uint32_t>(reversed.size())), 0);
    EXPECT_EQ(Ids(Enumerate()), reversed);

    // Each bad order differs from the valid one by one change: the last id dropped, the last id
    // made a duplicate of the first, an id no entry has, or one id too many.
    std::vector<uint32_t> missing(reversed.begin(), reversed.end() - 1);
    std::vector<uint32_t> repeated = reversed;
    repeated.back() = repeated.front();
    std::vector<uint32_t> unknown = reversed;
    unknown.back() = 9999;
    std::vector<uint32_t> extra = reversed;
    extra.push_back(reversed.front());
    for (const auto& order : {missing, repeated, unknown, extra}) {
        EXPECT_EQ(WSCWriteProviderOrder(order.data(), static_cast<uint32_t>(order.size())),
                  WSAEINVAL);
    }
    // An empty order is refused too, since it does not name every id.
    EXPECT_EQ(WSCWriteProviderOrder(nullptr, 0), WSAEINVAL);
    // None of the refused orders changed the stored order.
    EXPECT_EQ(Ids(Enumerate()), reversed);
}

TEST(WinsockCatalog, GetProviderPathNeedsRoomForTheZero) {
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/abc.so", {Entry(u"a")}), 0);
    char16_t path[8];
    int length = 7;  // "/abc.so" is 7 units
    int error = 0;
    EXPECT_EQ(WSCGetProviderPath(&kGuidA, path, &length, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEFAULT);
    // On failure the length becomes the size needed including the zero: 7 units plus 1 is 8.
    EXPECT_EQ(length, 8);
    // The call is retried with the length the failed call reported.
    ASSERT_EQ(WSCGetProviderPath(&kGuidA, path, &length, &error), 0);
    EXPECT_EQ(std::u16string(path), u"/abc.so");
    // On success the length goes back to 7, the path without its zero.
    EXPECT_EQ(length, 7);
}

TEST(WinsockCatalog, ConcurrentInstallsAllLand) {
    CatalogDirectory dir;
    size_t base = Enumerate().size();
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    // Starting each result at -1 makes a thread that never stored its result show up as a failure.
    std::vector<int> results(kWriters, -1);
    for (int i = 0; i < kWriters; ++i) {
        // Each writer installs under its own id (Data1 set to its index), so no install is refused
        // as a duplicate provider.
        writers.emplace_back([i, &results] {
            GUID id = kGuidA;
            id.Data1 = static_cast<uint32_t>(i);
            results[static_cast<size_t>(i)] = Install(id, u"/x.so", {Entry(u"w")});
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(results, std::vector<int>(kWriters, 0));
    std::vector<uint32_t> ids = Ids(Enumerate());
    EXPECT_EQ(ids.size(), base + kWriters);
    // All kWriters entries appear and no catalog id was handed out twice.
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(WinsockCatalog, AnUntrustedCatalogIsNeitherReadNorRewritten) {
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a")}), 0);
    // A catalog that others can write is rejected with WSANO_RECOVERY by every call, read or
    // write, and the file is left as it was.
    ASSERT_EQ(chmod(dir.catalog().c_str(), 0666), 0);
    std::string bytes = ReadFile(dir.catalog());
    uint32_t size = 0;
    int error = 0;
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &size, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSANO_RECOVERY);
    char16_t path[kMaxProviderPath];
    int length = kMaxProviderPath;
    EXPECT_EQ(WSCGetProviderPath(&kGuidA, path, &length, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSANO_RECOVERY);
    EXPECT_EQ(Install(kGuidB, u"/b.so", {Entry(u"b")}), WSANO_RECOVERY);
    EXPECT_EQ(WSCDeinstallProvider(&kGuidA, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSANO_RECOVERY);
    EXPECT_EQ(ReadFile(dir.catalog()), bytes);
}

TEST(WinsockCatalog, TheDirectoryMustNotBeWritableByOthersUnlessSticky) {
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a")}), 0);
    uint32_t size = 0;
    int error = 0;
    // A directory that everyone can write makes the catalog untrusted; with the sticky bit set it
    // is accepted, and the no-buffer call fails only with the normal WSAENOBUFS.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &size, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSANO_RECOVERY);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &size, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAENOBUFS);
}

TEST(WinsockCatalog, ACatalogOfAnotherAccountIsNotTrusted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a")}), 0);
    // Gives the catalog to account 65534, so its owner no longer matches the effective user.
    ASSERT_EQ(chown(dir.catalog().c_str(), 65534, 65534), 0);
    uint32_t size = 0;
    int error = 0;
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &size, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSANO_RECOVERY);
}

TEST(WinsockCatalog, ACallerWithoutTheRightToWriteGetsNoRecovery) {
    if (!testsupport::IsRoot()) {
        GTEST_SKIP() << "needs root to run as another account";
    }
    CatalogDirectory dir;
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a")}), 0);
    // 0755 lets the other account read the directory and catalog but not write them.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string bytes = ReadFile(dir.catalog());
    // Each nonzero return code marks which step failed in the other account.
    int code = testsupport::RunAsUser(65534, [] {
        // Root's catalog is trusted and readable, but not writable, by this account.
        if (Enumerate().empty()) {
            return 10;
        }
        int error = 0;
        if (Install(kGuidB, u"/b.so", {Entry(u"b")}) != WSANO_RECOVERY) {
            return 11;
        }
        if (WSCDeinstallProvider(&kGuidA, &error) != SOCKET_ERROR || error != WSANO_RECOVERY) {
            return 12;
        }
        // A single id is not a full order, yet the result is WSANO_RECOVERY rather than WSAEINVAL:
        // the missing right to write is what gets reported.
        uint32_t order[] = {1001};
        if (WSCWriteProviderOrder(order, 1) != WSANO_RECOVERY) {
            return 13;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    // Root's catalog is unchanged by anything the other account tried.
    EXPECT_EQ(ReadFile(dir.catalog()), bytes);
}

TEST(WinsockCatalog, ALeftoverTemporaryFileIsReplaced) {
    CatalogDirectory dir;
    // A stale catalog.tmp does not block the install; it is gone afterwards and the new entry is
    // in the catalog.
    testsupport::WriteFile(dir.catalog() + ".tmp", "left by a writer that died");
    ASSERT_EQ(Install(kGuidA, u"/a.so", {Entry(u"a")}), 0);
    EXPECT_EQ(access((dir.catalog() + ".tmp").c_str(), F_OK), -1);
    EXPECT_EQ(Name(Enumerate().back()), u"a");
}

TEST(WinsockCatalog, UuidCreateGivesDistinctVersion4Guids) {
    GUID a{};
    GUID b{};
    ASSERT_EQ(UuidCreate(&a), RPC_S_OK);
    ASSERT_EQ(UuidCreate(&b), RPC_S_OK);
    EXPECT_FALSE(a == b);
    for (const GUID& id : {a, b}) {
        // Version 4 keeps 4 in the top four bits of Data3, and the variant keeps the top two bits
        // of Data4[0] at binary 10.
        EXPECT_EQ(id.Data3 >> 12, 4);
        EXPECT_EQ(id.Data4[0] & 0xC0, 0x80);
    }
}

}  // namespace
}  // namespace platform
