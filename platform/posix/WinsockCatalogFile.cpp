// Also compiled into the loader, which must not depend on the C++ library: plain C calls only.
#include "platform/posix/WinsockCatalogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemDirectory.h"

namespace platform::catalogfile {

namespace {

// Offsets within the 32-byte header: an 8-byte magic, then the version, count and next id as
// 32-bit values. Bytes 20 to 31 must stay zero.
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 8;
constexpr size_t kCountOffset = 12;
constexpr size_t kNextIdOffset = 16;

// Loads through memcpy, so a field at any offset of a byte buffer reads without an aligned
// pointer. Byte order is host order, matching StoreU32.
uint32_t LoadU32(const unsigned char* data) {
    uint32_t value;
    memcpy(&value, data, sizeof value);
    return value;
}

void StoreU32(unsigned char* data, uint32_t value) {
    memcpy(data, &value, sizeof value);
}

// Takes every field FileIdentity compares. Because ctime is included, a chmod or chown also
// changes the identity, as a write does.
FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity identity;
    identity.exists = true;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.mtimeSeconds = st.st_mtim.tv_sec;
    identity.mtimeNanoseconds = st.st_mtim.tv_nsec;
    identity.ctimeSeconds = st.st_ctim.tv_sec;
    identity.ctimeNanoseconds = st.st_ctim.tv_nsec;
    return identity;
}

// Only the group and other write bits count; the owner's own write bit is allowed.
bool WritableByOthers(mode_t mode) {
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Units before the first zero, or `capacity` when there is none.
size_t TerminatedLength(const char16_t* text, size_t capacity) {
    size_t n = 0;
    // Never reads past `capacity`, so an unterminated field is measured without running off it.
    // Parse passes WSAPROTOCOL_LEN + 1 for szProtocol and refuses a result above WSAPROTOCOL_LEN,
    // which means no zero was found.
    while (n < capacity && text[n] != u'\0') {
        ++n;
    }
    return n;
}

// At most capacity - 1 units are copied and the rest is zero-filled. Example: capacity 4 and "ab"
// then garbage gives "ab\0\0".
void CopyZeroFilled(char16_t* to, const char16_t* from, size_t capacity) {
    size_t n = TerminatedLength(from, capacity);
    if (n == capacity) {
        n = capacity - 1;  // writers check first; never write an unterminated text
    }
    memcpy(to, from, n * sizeof(char16_t));
    memset(to + n, 0, (capacity - n) * sizeof(char16_t));
}

// The directory part of `path`, into `buffer`.
bool DirectoryOf(const char* path, char* buffer, size_t size) {
    // Examples: "cat" gives ".", "/cat" gives "/", and "/a/b/cat" gives "/a/b". False when the
    // result and its terminator do not fit `size`.
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        if (size < 2) {
            return false;
        }
        memcpy(buffer, ".", 2);
        return true;
    }
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length + 1 > size) {
        return false;
    }
    memcpy(buffer, path, length);
    buffer[length] = '\0';
    return true;
}

}  // namespace

// A root-owned file is accepted in every process. Any other owner must equal the real uid, and
// only when the effective uid is the same.
bool IsTrustedOwner(uint32_t owner) {
    if (owner == 0) {
        return true;
    }
    // A setuid program (real and effective ids differ) trusts root only.
    uid_t real = getuid();
    return real == geteuid() && owner == real;
}

// Applies the same file rules as OpenTrusted, but by path (stat follows links) and naming the rule
// that failed. The directory is not checked here.
ProviderFileTrust CheckProviderFile(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return ProviderFileTrust::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        return ProviderFileTrust::NotRegular;
    }
    if (!IsTrustedOwner(st.st_uid)) {
        return ProviderFileTrust::ForeignOwner;
    }
    return WritableByOthers(st.st_mode) ? ProviderFileTrust::WritableByOthers
                                        : ProviderFileTrust::Trusted;
}

// A root directory "/" gets no second slash. Also 0 when the directory lookup gives 0 or fills the
// whole buffer.
size_t GetPath(char* buffer, size_t size) {
    size_t length = GetWindowsDirectoryUtf8(buffer, size);
    if (length == 0 || length >= size) {
        return 0;
    }
    size_t nameLength = strlen(kFileName);
    bool root = length == 1 && buffer[0] == '/';
    size_t total = length + (root ? 0 : 1) + nameLength;
    if (total + 1 > size) {
        return 0;
    }
    if (!root) {
        buffer[length++] = '/';
    }
    memcpy(buffer + length, kFileName, nameLength + 1);
    return total;
}

// A failed stat yields an identity with `exists` false, which compares unequal to any identity of
// an existing file.
FileIdentity Identify(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return {};
    }
    return IdentityOf(st);
}

Status OpenTrusted(const char* path, OpenedFile* file, int* error) {
    *error = 0;
    file->fd = -1;
    // O_NONBLOCK keeps open from blocking on a FIFO at the path; the S_ISREG check then refuses
    // it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return *error == ENOENT || *error == ENOTDIR ? Status::Missing : Status::Failed;
    }
    struct stat st;
    // All checks use the open descriptor, so the file checked is the one later read, whatever the
    // path names by then.
    if (fstat(fd, &st) != 0) {
        *error = errno;
        close(fd);
        return Status::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return Status::Damaged;
    }
    if (!IsTrustedOwner(st.st_uid) || WritableByOthers(st.st_mode)) {
        close(fd);
        return Status::Untrusted;
    }
    // Whoever may write the directory may put another file in the catalog's place.
    char directory[4096];
    struct stat dir;
    // When DirectoryOf fails and errno is zero, the error reported is ENAMETOOLONG.
    if (!DirectoryOf(path, directory, sizeof directory) || stat(directory, &dir) != 0) {
        *error = errno != 0 ? errno : ENAMETOOLONG;
        close(fd);
        return Status::Failed;
    }
    if (!IsTrustedOwner(dir.st_uid) ||
        (WritableByOthers(dir.st_mode) && (dir.st_mode & S_ISVTX) == 0)) {
        close(fd);
        return Status::Untrusted;
    }
    // Example of the bounds: from 32 bytes up to 32 + 256 * 1148 = 293920 bytes, so the caller can
    // size its buffer before reading.
    if (st.st_size < static_cast<off_t>(kHeaderSize) ||
        st.st_size > static_cast<off_t>(kMaxFileSize)) {
        close(fd);
        return Status::Damaged;
    }
    // On Ok the descriptor stays open and belongs to `file`; ReadOpened or CloseOpened closes it.
    file->fd = fd;
    file->size = static_cast<size_t>(st.st_size);
    file->identity = IdentityOf(st);
    return Status::Ok;
}

Status ReadOpened(OpenedFile* file, unsigned char* buffer, int* error) {
    *error = 0;
    size_t done = 0;
    // pread at explicit offsets ignores the file position. `buffer` must hold file->size bytes.
    while (done < file->size) {
        ssize_t n = pread(file->fd, buffer + done, file->size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = n < 0 ? errno : EAGAIN;  // shorter than it was: replaced meanwhile
            CloseOpened(file);
            return Status::Failed;
        }
        done += static_cast<size_t>(n);
    }
    struct stat after;
    // A write, truncate or chmod between open and this check changes the identity, and the read
    // ends Failed with EAGAIN.
    if (fstat(file->fd, &after) != 0 || !(IdentityOf(after) == file->identity)) {
        *error = EAGAIN;
        CloseOpened(file);
        return Status::Failed;
    }
    CloseOpened(file);
    return Status::Ok;
}

// fd -1 marks a closed file, so repeated calls do nothing.
void CloseOpened(OpenedFile* file) {
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
}

// On any failure, count and nextId are left unwritten.
Status Parse(const unsigned char* data, size_t size, uint32_t* count, uint32_t* nextId) {
    if (size < kHeaderSize || memcmp(data + kMagicOffset, kMagic, sizeof kMagic) != 0 ||
        LoadU32(data + kVersionOffset) != kFormatVersion) {
        return Status::Damaged;
    }
    for (size_t i = kNextIdOffset + 4; i < kHeaderSize; ++i) {
        if (data[i] != 0) {
            return Status::Damaged;
        }
    }
    uint32_t entries = LoadU32(data + kCountOffset);
    uint32_t next = LoadU32(data + kNextIdOffset);
    // The count bound is checked first, so entries * kRecordSize stays at most 256 * 1148.
    // Example: 2 entries need a size of exactly 32 + 2296 = 2328.
    if (entries > kMaxEntries || size != kHeaderSize + entries * kRecordSize) {
        return Status::Damaged;
    }
    Record record;
    for (uint32_t i = 0; i < entries; ++i) {
        // Records are copied out instead of cast in place, since `data` carries no alignment
        // guarantee.
        ReadRecord(data, i, &record);
        const WSAPROTOCOL_INFOW& info = record.info;
        // Both texts must hold a zero inside their field, and each id must lie in 1 .. next - 1.
        if (info.ProtocolChain.ChainLen < 0 || info.ProtocolChain.ChainLen > MAX_PROTOCOL_CHAIN ||
            TerminatedLength(info.szProtocol, WSAPROTOCOL_LEN + 1) > WSAPROTOCOL_LEN ||
            TerminatedLength(record.path, kMaxProviderPath) >= kMaxProviderPath ||
            info.dwCatalogEntryId == 0 || info.dwCatalogEntryId >= next) {
            return Status::Damaged;
        }
        // Each id is compared with every earlier record's id, read straight from `data`. At 256
        // entries that is at most 32640 comparisons.
        for (uint32_t j = 0; j < i; ++j) {
            uint32_t other;
            memcpy(&other,
                   data + kHeaderSize + j * kRecordSize +
                       offsetof(WSAPROTOCOL_INFOW, dwCatalogEntryId),
                   sizeof other);
            if (other == info.dwCatalogEntryId) {
                return Status::Damaged;
            }
        }
    }
    *count = entries;
    *nextId = next;
    return Status::Ok;
}

// No bounds check: `index` must be below the count Parse gave for this `data`.
void ReadRecord(const unsigned char* data, uint32_t index, Record* record) {
    memcpy(record, data + kHeaderSize + index * kRecordSize, kRecordSize);
}

void WriteHeader(unsigned char* data, uint32_t count, uint32_t nextId) {
    // Zeroing first leaves bytes 20 to 31 zero, as Parse demands.
    memset(data, 0, kHeaderSize);
    memcpy(data + kMagicOffset, kMagic, sizeof kMagic);
    StoreU32(data + kVersionOffset, kFormatVersion);
    StoreU32(data + kCountOffset, count);
    StoreU32(data + kNextIdOffset, nextId);
}

void WriteRecord(unsigned char* data, uint32_t index, const Record& record) {
    // Works on a local copy, leaving the caller's record unchanged; both text fields are then
    // rewritten zero-filled.
    Record clean;
    memcpy(&clean, &record, sizeof clean);
    CopyZeroFilled(clean.info.szProtocol, record.info.szProtocol, WSAPROTOCOL_LEN + 1);
    CopyZeroFilled(clean.path, record.path, kMaxProviderPath);
    memcpy(data + kHeaderSize + index * kRecordSize, &clean, kRecordSize);
}

}  // namespace platform::catalogfile
