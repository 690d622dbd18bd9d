#pragma once
// The socket provider catalog file: its format, the trust check and the parser. Shared by the
// catalog functions and the loader, so it neither allocates nor uses the C++ library.
//
// Layout, in host byte order:
//   header, 32 bytes: magic "KivWsCat", format version 1, entry count, the next catalog entry
//                     id to give out, 16 zero bytes
//   count records of 1148 bytes, in catalog order: the entry (WSAPROTOCOL_INFOW, 628 bytes)
//                     and its provider path (260 UTF-16 units, zero-terminated, zero-filled)
// A file is whole or refused: the size must match the count exactly, names and paths must be
// terminated, chains at most 7 long, catalog ids unique and below the next id.
#include <stddef.h>
#include <stdint.h>

#include "platform/WinsockCatalog.h"

namespace platform::catalogfile {

inline constexpr const char* kFileName = "winsock.catalog";
inline constexpr char kMagic[8] = {'K', 'i', 'v', 'W', 's', 'C', 'a', 't'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kMaxEntries = 256;
inline constexpr uint32_t kFirstCatalogEntryId = 1001;

struct Record {
    WSAPROTOCOL_INFOW info;
    char16_t path[kMaxProviderPath];
};

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kRecordSize = sizeof(Record);
inline constexpr size_t kMaxFileSize = kHeaderSize + kMaxEntries * kRecordSize;
static_assert(kRecordSize == 1148);

// What tells one version of the file from another without reading it.
struct FileIdentity {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;
    int64_t ctimeSeconds = 0;  // a change of owner or mode changes the trust
    int64_t ctimeNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class Status {
    Ok,
    Missing,    // no catalog file: the base entries hold
    Untrusted,  // owned by another account or writable by others (the file or its directory)
    Damaged,    // not a catalog file of this format
    Failed,     // a system call failed; the error number says why
};

// "<system directory>/winsock.catalog" into `buffer`: its length, or 0 when it does not fit.
size_t GetPath(char* buffer, size_t size);

FileIdentity Identify(const char* path);

// An open, trusted catalog file of a size the format allows, ready to be read whole.
struct OpenedFile {
    int fd = -1;
    size_t size = 0;
    FileIdentity identity;
};

// Opens the file and checks that it and its directory are owned by root or by the calling
// account and writable by no one else (a sticky directory may be), and that its size is within
// the format's bounds. On Ok the caller reads it with ReadOpened.
Status OpenTrusted(const char* path, OpenedFile* file, int* error);
// Reads the whole opened file into `buffer` (file->size bytes) and closes it. A file that
// changed while it was read is Failed with EAGAIN.
Status ReadOpened(OpenedFile* file, unsigned char* buffer, int* error);
void CloseOpened(OpenedFile* file);

// Checks every byte of a read file; on Ok gives the entry count and the next catalog id.
Status Parse(const unsigned char* data, size_t size, uint32_t* count, uint32_t* nextId);
// Copies record `index` of a parsed file.
void ReadRecord(const unsigned char* data, uint32_t index, Record* record);

// Writers: the header, and one record at data + kHeaderSize + index * kRecordSize. Names and
// paths are written zero-filled after their terminating zero.
void WriteHeader(unsigned char* data, uint32_t count, uint32_t nextId);
void WriteRecord(unsigned char* data, uint32_t index, const Record& record);

// Whether the account may trust a file it did not write: owned by root or by the caller (who
// could change its own processes anyway), and not writable by group or others.
bool IsTrustedOwner(uint32_t owner);

// Whether a provider file passes the same test: code that every process of every user loads.
enum class ProviderFileTrust { Trusted, Unreadable, NotRegular, ForeignOwner, WritableByOthers };
ProviderFileTrust CheckProviderFile(const char* path);

}  // namespace platform::catalogfile
