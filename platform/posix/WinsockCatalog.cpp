// The catalog functions on POSIX: reads check and parse the catalog file, changes rewrite it
// whole under an exclusive lock (a synced temporary file renamed over it, mode 0644), so that a
// reader in any process sees either the old or the new catalog.
#include "platform/WinsockCatalog.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/Text.h"
#include "platform/posix/WinsockCatalogFile.h"

namespace platform {

namespace {

using catalogfile::Record;
using catalogfile::Status;

// Severity passed to Log for every message in this file.
constexpr uint32_t kLogError = 1;
constexpr mode_t kCatalogMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

// The records in provider order, plus the next entry id to hand out; nextId is stored in the file
// header and only grows, so ids of removed entries are not handed out again.
struct Catalog {
    std::vector<Record> records;
    uint32_t nextId = catalogfile::kFirstCatalogEntryId;
};

// Formats as "[code]message"; the message part is empty for codes SystemMessage doesn't know.
std::string ErrorText(int error) {
    return "[" + std::to_string(error) + "]" + SystemMessage(static_cast<uint32_t>(error));
}

// What a failed system call means to a caller of the catalog functions.
int CatalogError(int error) {
    // Every failure other than out-of-memory is reported as unrecoverable.
    return error == ENOMEM ? WSA_NOT_ENOUGH_MEMORY : WSANO_RECOVERY;
}

// Zero-fills all capacity units and then copies at most capacity-1, so the name always ends in a
// terminator and longer text is cut; capacity must be at least 1.
void SetName(char16_t* name, size_t capacity, std::u16string_view text) {
    size_t n = std::min(text.size(), capacity - 1);
    std::memset(name, 0, capacity * sizeof(char16_t));
    std::memcpy(name, text.data(), n * sizeof(char16_t));
}

// Builds an entry of the built-in provider: stream sockets get the connection-oriented flags,
// datagram and raw the connectionless ones, and ChainLen BASE_PROTOCOL marks a base provider
// rather than a chain.
Record BaseRecord(uint32_t id, int family, int type, int protocol, std::u16string_view name) {
    Record record{};
    WSAPROTOCOL_INFOW& info = record.info;
    bool stream = type == SOCK_STREAM;
    info.dwServiceFlags1 = stream
                               ? XP1_GUARANTEED_DELIVERY | XP1_GUARANTEED_ORDER |
                                     XP1_GRACEFUL_CLOSE | XP1_EXPEDITED_DATA | XP1_IFS_HANDLES
                               : XP1_CONNECTIONLESS | XP1_MESSAGE_ORIENTED | XP1_SUPPORT_BROADCAST |
                                     XP1_SUPPORT_MULTIPOINT | XP1_IFS_HANDLES;
    info.dwProviderFlags = stream ? PFL_MATCHES_PROTOCOL_ZERO : 0;
    info.ProviderId = kBaseProviderGuid;
    info.dwCatalogEntryId = id;
    info.ProtocolChain.ChainLen = BASE_PROTOCOL;
    info.iVersion = 2;
    info.iAddressFamily = family;
    // IPv6 entries advertise the sockaddr_in6 size, every other entry the sockaddr_in size.
    int addressSize = family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                         : static_cast<int>(sizeof(sockaddr_in));
    info.iMaxSockAddr = addressSize;
    info.iMinSockAddr = addressSize;
    info.iSocketType = type;
    info.iProtocol = protocol;
    info.iProtocolMaxOffset = type == SOCK_RAW ? 255 : 0;  // raw covers protocols 0 to 255
    info.dwMessageSize = stream ? 0 : (type == SOCK_RAW ? 0x8000 : 65527);
    SetName(info.szProtocol, WSAPROTOCOL_LEN + 1, name);
    // The loader's own file name: the dynamic linker finds the loaded loader by it.
    SetName(record.path, kMaxProviderPath, u"libkivws2.so");
    return record;
}

// Probes IPv6 support by creating and closing a socket; any failure means no IPv6 entries.
bool HostHasIpv6() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// The catalog of a host whose catalog was never changed.
Catalog BaseCatalog() {
    Catalog catalog;
    uint32_t id = catalogfile::kFirstCatalogEntryId;
    // Ids start at kFirstCatalogEntryId and rise by one: three IPv4 entries, then two IPv6 ones
    // when available, with nextId just after the last.
    catalog.records.push_back(
        BaseRecord(id++, AF_INET, SOCK_STREAM, IPPROTO_TCP, u"Tcpip [TCP/IP]"));
    catalog.records.push_back(
        BaseRecord(id++, AF_INET, SOCK_DGRAM, IPPROTO_UDP, u"Tcpip [UDP/IP]"));
    catalog.records.push_back(BaseRecord(id++, AF_INET, SOCK_RAW, 0, u"Tcpip [RAW/IP]"));
    // Probed once per process; later base catalogs reuse the answer.
    static const bool ipv6 = HostHasIpv6();
    if (ipv6) {
        catalog.records.push_back(
            BaseRecord(id++, AF_INET6, SOCK_STREAM, IPPROTO_TCP, u"Tcpip [TCP/IPv6]"));
        catalog.records.push_back(
            BaseRecord(id++, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, u"Tcpip [UDP/IPv6]"));
    }
    catalog.nextId = id;
    return catalog;
}

// An empty result is taken by callers to mean the path was too long to hold.
std::string CatalogPath() {
    char path[4096];
    size_t length = catalogfile::GetPath(path, sizeof path);
    return std::string(path, length);
}

// Reads the current catalog (the base catalog when there is no file): 0 or a catalog error.
int ReadCatalog(const std::string& path, const char* function, Catalog& catalog) {
    if (path.empty()) {
        Log(kLogError, "[%s] the path of the socket provider catalog is too long.", function);
        return WSANO_RECOVERY;
    }
    catalogfile::OpenedFile file;
    int error = 0;
    Status status = Status::Failed;
    std::vector<unsigned char> data;
    // A file replaced while it is read is read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        status = catalogfile::OpenTrusted(path.c_str(), &file, &error);
        if (status != Status::Ok) {
            break;
        }
        data.resize(file.size);
        status = catalogfile::ReadOpened(&file, data.data(), &error);
        if (status != Status::Failed || error != EAGAIN) {
            break;
        }
    }
    uint32_t count = 0;
    if (status == Status::Ok) {
        // Parse checks the whole buffer and yields the record count and stored nextId; records are
        // copied out only after it succeeds.
        status = catalogfile::Parse(data.data(), data.size(), &count, &catalog.nextId);
    }
    switch (status) {
        case Status::Ok:
            catalog.records.resize(count);
            for (uint32_t i = 0; i < count; ++i) {
                catalogfile::ReadRecord(data.data(), i, &catalog.records[i]);
            }
            return 0;
        // No file means the catalog was never changed, so the base entries stand in and nothing is
        // written.
        case Status::Missing:
            catalog = BaseCatalog();
            return 0;
        case Status::Untrusted:
            Log(kLogError,
                "[%s] the socket provider catalog '%s' is not used: it or its directory belongs "
                "to another account or others may write it.",
                function, path.c_str());
            return WSANO_RECOVERY;
        case Status::Damaged:
            Log(kLogError,
                "[%s] the socket provider catalog '%s' is damaged; removing it restores the base "
                "entries.",
                function, path.c_str());
            return WSANO_RECOVERY;
        // Falls through to the general log below, with the errno from opening or reading.
        case Status::Failed:
            break;
    }
    Log(kLogError, "[%s] cannot read the socket provider catalog '%s', reason: '%s'.", function,
        path.c_str(), ErrorText(error).c_str());
    return CatalogError(error);
}

// Loops over partial writes and EINTR; a zero-byte write becomes EIO so errno always describes the
// failure.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces the catalog file by `catalog`; the caller holds the lock. 0 or a catalog error.
int WriteCatalog(const std::string& path, const char* function, const Catalog& catalog) {
    // The whole file is built in memory first: the header, then one fixed-size record per entry in
    // catalog order.
    std::vector<unsigned char> data(catalogfile::kHeaderSize +
                                    catalog.records.size() * catalogfile::kRecordSize);
    catalogfile::WriteHeader(data.data(), static_cast<uint32_t>(catalog.records.size()),
                             catalog.nextId);
    for (size_t i = 0; i < catalog.records.size(); ++i) {
        catalogfile::WriteRecord(data.data(), static_cast<uint32_t>(i), catalog.records[i]);
    }
    // One fixed name: only the lock holder uses it, and the next writer replaces a leftover.
    std::string temporary = path + ".tmp";
    const char* step = "write";
    int fd = -1;
    // A leftover temporary is removed first so O_EXCL can create the file afresh; O_NOFOLLOW
    // refuses to open through a symlink at that name.
    bool ok = (unlink(temporary.c_str()) == 0 || errno == ENOENT) &&
              (fd = open(temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                         kCatalogMode)) >= 0;
    // fchmod sets the mode regardless of the umask applied at creation; fsync makes the data
    // durable before the rename exposes it.
    ok = ok && WriteAll(fd, data.data(), data.size()) && fchmod(fd, kCatalogMode) == 0 &&
         fsync(fd) == 0;
    // Saved before close, which may change errno.
    int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (ok) {
        step = "replace";
        ok = rename(temporary.c_str(), path.c_str()) == 0;
        error = errno;
    }
    if (!ok) {
        // The temporary is removed on any failure, leaving the previous catalog file in place.
        unlink(temporary.c_str());
        Log(kLogError, "[%s] cannot %s the socket provider catalog '%s', reason: '%s'.", function,
            step, path.c_str(), ErrorText(error).c_str());
        return CatalogError(error);
    }
    // The rename is durable once the directory is synced.
    std::string directory = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Creates the catalog's directory when it is missing (one level, as an installer would).
void EnsureDirectory(const std::string& path) {
    // Only the immediate parent is made, and mkdir's result is ignored; a missing grandparent
    // surfaces later as a failure to open the lock.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return;
    }
    mkdir(path.substr(0, slash).c_str(), kDirectoryMode);
}

// Locks the catalog, reads it, applies `change` (int(Catalog&)) and writes the result when
// `change` returns 0. The result of `change` or a catalog error.
template <typename Change>
int ChangeCatalog(const char* function, const Change& change) {
    int result = 0;
    int lock = -1;
    try {
        std::string path = CatalogPath();
        if (path.empty()) {
            Log(kLogError, "[%s] the path of the socket provider catalog is too long.", function);
            return WSANO_RECOVERY;
        }
        EnsureDirectory(path);
        std::string lockPath = path + ".lock";
        // Only the catalog's owner may open the lock: anyone else holding it would stop every
        // registrar run.
        lock = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        // Waits for the exclusive lock, retrying when a signal interrupts; result stays nonzero
        // only when flock itself failed.
        while (lock >= 0 && (result = flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (lock < 0 || result != 0) {
            int error = errno;
            Log(kLogError, "[%s] cannot lock the socket provider catalog '%s', reason: '%s'.",
                function, lockPath.c_str(), ErrorText(error).c_str());
            if (lock >= 0) {
                close(lock);
            }
            return CatalogError(error);
        }
        // Reading only after the lock is held makes read, change and write one step against other
        // writers; a change that fails leaves the file untouched.
        Catalog catalog;
        result = ReadCatalog(path, function, catalog);
        if (result == 0) {
            result = change(catalog);
        }
        if (result == 0) {
            result = WriteCatalog(path, function, catalog);
        }
    } catch (const std::bad_alloc&) {
        result = WSA_NOT_ENOUGH_MEMORY;
    }
    // Closing the descriptor releases the flock.
    if (lock >= 0) {
        close(lock);
    }
    return result;
}

// True when a NUL appears within capacity units; text must have that many readable units.
bool IsTerminated(const char16_t* text, size_t capacity) {
    return std::find(text, text + capacity, u'\0') != text + capacity;
}

bool HasEntry(const Catalog& catalog, uint32_t id) {
    return std::any_of(catalog.records.begin(), catalog.records.end(),
                       [id](const Record& r) { return r.info.dwCatalogEntryId == id; });
}

// Sets *errorCode when it isn't null and returns SOCKET_ERROR, the failure result of these calls.
int Fail(int* errorCode, int code) {
    if (errorCode != nullptr) {
        *errorCode = code;
    }
    return SOCKET_ERROR;
}

}  // namespace

std::string GetCatalogFilePath() {
    return CatalogPath();
}

// A null protocols list selects every entry; otherwise the zero-terminated list selects the
// entries whose iProtocol appears in it.
int WSCEnumProtocols(const int* protocols, WSAPROTOCOL_INFOW* buffer, uint32_t* bufferLength,
                     int* errorCode) {
    if (bufferLength == nullptr || errorCode == nullptr) {
        return Fail(errorCode, WSAEFAULT);
    }
    Catalog catalog;
    try {
        if (int error = ReadCatalog(CatalogPath(), "WSCEnumProtocols", catalog); error != 0) {
            return Fail(errorCode, error);
        }
    } catch (const std::bad_alloc&) {
        return Fail(errorCode, WSAENOBUFS);
    }
    const auto wanted = [protocols](const Record& record) {
        if (protocols == nullptr) {
            return true;
        }
        for (const int* p = protocols; *p != 0; ++p) {
            if (*p == record.info.iProtocol) {
                return true;
            }
        }
        return false;
    };
    size_t count =
        static_cast<size_t>(std::count_if(catalog.records.begin(), catalog.records.end(), wanted));
    size_t needed = count * sizeof(WSAPROTOCOL_INFOW);
    // A null or short buffer gets the needed byte count and WSAENOBUFS: the base catalog's five
    // entries on an IPv6 host need five times sizeof(WSAPROTOCOL_INFOW).
    if (buffer == nullptr || *bufferLength < needed) {
        *bufferLength = static_cast<uint32_t>(needed);
        return Fail(errorCode, WSAENOBUFS);
    }
    size_t out = 0;
    for (const Record& record : catalog.records) {
        if (wanted(record)) {
            std::memcpy(&buffer[out++], &record.info, sizeof(WSAPROTOCOL_INFOW));
        }
    }
    // The number of entries copied.
    return static_cast<int>(count);
}

int WSCInstallProvider(const GUID* providerId, const char16_t* providerDllPath,
                       const WSAPROTOCOL_INFOW* protocolInfoList, uint32_t numberOfEntries,
                       int* errorCode) {
    if (providerId == nullptr || providerDllPath == nullptr || protocolInfoList == nullptr ||
        errorCode == nullptr) {
        return Fail(errorCode, WSAEFAULT);
    }
    size_t pathLength = std::char_traits<char16_t>::length(providerDllPath);
    // The path must fit kMaxProviderPath with its terminator, and the entry count must be from 1
    // to kMaxEntries.
    if (pathLength == 0 || pathLength >= kMaxProviderPath || numberOfEntries == 0 ||
        numberOfEntries > catalogfile::kMaxEntries) {
        return Fail(errorCode, WSAEINVAL);
    }
    for (uint32_t i = 0; i < numberOfEntries; ++i) {
        const WSAPROTOCOL_INFOW& info = protocolInfoList[i];
        // Each entry is checked before the lock is taken: chain length from 0 to
        // MAX_PROTOCOL_CHAIN and a terminated protocol name.
        if (info.ProtocolChain.ChainLen < 0 || info.ProtocolChain.ChainLen > MAX_PROTOCOL_CHAIN ||
            !IsTerminated(info.szProtocol, WSAPROTOCOL_LEN + 1)) {
            return Fail(errorCode, WSAEINVAL);
        }
    }
    int result = ChangeCatalog("WSCInstallProvider", [&](Catalog& catalog) {
        for (const Record& record : catalog.records) {
            if (record.info.ProviderId == *providerId) {
                return WSAEINVAL;  // installed already: remove it first
            }
        }
        for (uint32_t i = 0; i < numberOfEntries; ++i) {
            const WSAPROTOCOLCHAIN& chain = protocolInfoList[i].ProtocolChain;
            // A chain (ChainLen above BASE_PROTOCOL) may name only ids already in the catalog; ids
            // this call adds aren't there yet.
            for (int slot = 0; chain.ChainLen > BASE_PROTOCOL && slot < chain.ChainLen; ++slot) {
                if (!HasEntry(catalog, chain.ChainEntries[slot])) {
                    return WSAEINVAL;
                }
            }
        }
        // Capacity and id overflow are checked before anything is added, so the catalog gains all
        // entries or none; written as a subtraction, nextId plus numberOfEntries never wraps.
        if (catalog.records.size() + numberOfEntries > catalogfile::kMaxEntries ||
            catalog.nextId > std::numeric_limits<uint32_t>::max() - numberOfEntries) {
            return WSA_NOT_ENOUGH_MEMORY;
        }
        for (uint32_t i = 0; i < numberOfEntries; ++i) {
            Record record{};
            record.info = protocolInfoList[i];
            // The caller's provider and entry ids are overwritten: every entry of the call shares
            // providerId and receives the next fresh catalog id.
            record.info.ProviderId = *providerId;
            record.info.dwCatalogEntryId = catalog.nextId++;
            // record was zero-initialized and pathLength is below kMaxProviderPath, so the copied
            // path stays terminated.
            std::memcpy(record.path, providerDllPath, pathLength * sizeof(char16_t));
            catalog.records.push_back(record);
        }
        return 0;
    });
    return result == 0 ? 0 : Fail(errorCode, result);
}

int WSCDeinstallProvider(const GUID* providerId, int* errorCode) {
    if (providerId == nullptr || errorCode == nullptr) {
        return Fail(errorCode, WSAEFAULT);
    }
    int result = ChangeCatalog("WSCDeinstallProvider", [&](Catalog& catalog) {
        // Removes every entry of the provider; finding none gives WSAEINVAL and nothing is
        // written.
        auto removed = std::remove_if(
            catalog.records.begin(), catalog.records.end(),
            [providerId](const Record& record) { return record.info.ProviderId == *providerId; });
        if (removed == catalog.records.end()) {
            return WSAEINVAL;
        }
        catalog.records.erase(removed, catalog.records.end());
        return 0;
    });
    return result == 0 ? 0 : Fail(errorCode, result);
}

// Unlike the other calls, the error is the return value itself: 0 or a catalog error.
int WSCWriteProviderOrder(const uint32_t* catalogEntryIds, uint32_t numberOfEntries) {
    if (catalogEntryIds == nullptr) {
        return WSAEINVAL;
    }
    return ChangeCatalog("WSCWriteProviderOrder", [&](Catalog& catalog) {
        // The ids must be a permutation of the current entries: with entries A, B, C the list C,
        // A, B reorders them, while C, A, A fails on the repeat.
        if (numberOfEntries != catalog.records.size()) {
            return WSAEINVAL;
        }
        std::vector<Record> ordered;
        ordered.reserve(numberOfEntries);
        std::vector<bool> taken(catalog.records.size(), false);
        for (uint32_t i = 0; i < numberOfEntries; ++i) {
            auto found = std::find_if(catalog.records.begin(), catalog.records.end(),
                                      [id = catalogEntryIds[i]](const Record& record) {
                                          return record.info.dwCatalogEntryId == id;
                                      });
            size_t index = static_cast<size_t>(found - catalog.records.begin());
            if (found == catalog.records.end() || taken[index]) {
                return WSAEINVAL;  // unknown or repeated id
            }
            taken[index] = true;
            ordered.push_back(*found);
        }
        catalog.records = std::move(ordered);
        return 0;
    });
}

int WSCGetProviderPath(const GUID* providerId, char16_t* providerDllPath,
                       int* providerDllPathLength, int* errorCode) {
    if (providerId == nullptr || providerDllPath == nullptr || providerDllPathLength == nullptr ||
        errorCode == nullptr) {
        return Fail(errorCode, WSAEFAULT);
    }
    Catalog catalog;
    try {
        if (int error = ReadCatalog(CatalogPath(), "WSCGetProviderPath", catalog); error != 0) {
            return Fail(errorCode, error);
        }
    } catch (const std::bad_alloc&) {
        return Fail(errorCode, WSA_NOT_ENOUGH_MEMORY);
    }
    for (const Record& record : catalog.records) {
        if (record.info.ProviderId == *providerId) {
            size_t length = std::char_traits<char16_t>::length(record.path);
            // Lengths are in char16_t units; a short buffer gets the size with the terminator and
            // WAEFAULT, while success writes back the length without it.
            if (*providerDllPathLength < 0 ||
                static_cast<size_t>(*providerDllPathLength) < length + 1) {
                *providerDllPathLength = static_cast<int>(length + 1);
                return Fail(errorCode, WSAEFAULT);
            }
            std::memcpy(providerDllPath, record.path, (length + 1) * sizeof(char16_t));
            *providerDllPathLength = static_cast<int>(length);
            return 0;
        }
    }
    // No entry carries this provider id.
    return Fail(errorCode, WSAEINVAL);
}

int32_t UuidCreate(GUID* uuid) {
    if (uuid == nullptr) {
        SetLastError(EINVAL);
        return RPC_S_UUID_NO_ADDRESS;
    }
    // Sixteen bytes from getrandom, looping over partial reads and EINTR.
    uint8_t bytes[16];
    size_t done = 0;
    while (done < sizeof bytes) {
        ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return RPC_S_UUID_NO_ADDRESS;  // errno stays for GetLastError
        }
        done += static_cast<size_t>(n);
    }
    // The fields are filled in native byte order; only the version and variant bits are then
    // forced.
    std::memcpy(&uuid->Data1, bytes, 4);
    std::memcpy(&uuid->Data2, bytes + 4, 2);
    std::memcpy(&uuid->Data3, bytes + 6, 2);
    std::memcpy(uuid->Data4, bytes + 8, 8);
    uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);   // version 4
    uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return RPC_S_OK;
}

// Turns each CheckProviderFile outcome into a phrase that reads after the file's name; the
// Unreadable phrase uses the errno left by the check.
bool IsProviderFileTrusted(std::u16string_view providerDllPath, std::string& reason) {
    const std::string path = ToUtf8(providerDllPath);
    switch (catalogfile::CheckProviderFile(path.c_str())) {
        case catalogfile::ProviderFileTrust::Trusted:
            return true;
        case catalogfile::ProviderFileTrust::Unreadable:
            reason = std::string("cannot be read (") + std::strerror(errno) + ")";
            return false;
        case catalogfile::ProviderFileTrust::NotRegular:
            reason = "is not a regular file";
            return false;
        case catalogfile::ProviderFileTrust::ForeignOwner:
            reason = "belongs to another account than root or the caller";
            return false;
        case catalogfile::ProviderFileTrust::WritableByOthers:
            reason = "is writable by group or others";
            return false;
    }
    return false;
}

}  // namespace platform
