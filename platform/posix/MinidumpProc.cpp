/*
 * Reads facts about its own process with raw system calls and caller buffers, so that it allocates
 * nothing. ProcLineReader streams a /proc text file one line at a time, and ParseMapsLine splits
 * one maps line into a MapsEntry whose path points into that line. ReadBuildId reads an ELF
 * image's headers and note segments from memory through process_vm_readv, then scans the notes for
 * the GNU build id. ListThreadIds walks /proc/self/task with getdents64. The small parsing helpers
 * move a cursor `p` toward `end` and report whether they matched.
 */
#include "platform/posix/MinidumpProc.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace platform::minidump {

namespace {

// Reads this process's memory without risking a fault on an unmapped address.
bool ReadSelf(uint64_t address, void* out, size_t size) {
    // Returns true only when the whole range was transferred, so a partial read counts as a
    // failure.
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Consumes digits of the given base and returns true if there was at least one. For "7f3a-" in
// base 16, value becomes 0x7f3a and p stops at '-'. HexDigit accepts letters, so base 10 rejects
// 'a' through the `digit >= base` check.
bool ParseNumber(const char*& p, const char* end, int base, uint64_t& value) {
    const char* start = p;
    value = 0;
    while (p < end) {
        int digit = HexDigit(*p);
        if (digit < 0 || digit >= base) {
            break;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        ++p;
    }
    return p != start;
}

bool Expect(const char*& p, const char* end, char c) {
    if (p >= end || *p != c) {
        return false;
    }
    ++p;
    return true;
}

void SkipBlanks(const char*& p, const char* end) {
    while (p < end && *p == ' ') {
        ++p;
    }
}

// Stops at the next space or at `end`, without checking what it skipped.
void SkipField(const char*& p, const char* end) {
    while (p < end && *p != ' ') {
        ++p;
    }
}

// Note name and descriptor fields are padded to 4 bytes. For example, 5 becomes 8 and 4 stays 4.
size_t Align4(size_t value) {
    return (value + 3) & ~size_t{3};
}

// Each note is a 12-byte header followed by its padded name and padded descriptor. With n_namesz 4
// and n_descsz 20, the next note starts 36 bytes later. The `next <= pos` test stops a wrapped
// size from looping. Returns the number of bytes copied, cut to `capacity`, or 0 when no build-id
// note lies wholly inside `size`.
size_t FindBuildIdNote(const uint8_t* notes, size_t size, uint8_t* out, size_t capacity) {
    size_t pos = 0;
    while (pos + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes + pos, sizeof header);
        size_t nameAt = pos + sizeof header;
        size_t descAt = nameAt + Align4(header.n_namesz);
        size_t next = descAt + Align4(header.n_descsz);
        if (next > size || next <= pos) {
            return 0;
        }
        // The name "GNU" with its terminating NUL is exactly 4 bytes.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes + nameAt, "GNU", 4) == 0) {
            size_t length = header.n_descsz < capacity ? header.n_descsz : capacity;
            std::memcpy(out, notes + descAt, length);
            return length;
        }
        pos = next;
    }
    return 0;
}

}  // namespace

// If open fails, fd_ stays negative. IsOpen then reports false and Next returns false at once.
ProcLineReader::ProcLineReader(const char* path, char* buffer, size_t bufferSize, char* line,
                               size_t lineCapacity)
    : fd_(open(path, O_RDONLY | O_CLOEXEC)),
      buffer_(buffer),
      bufferSize_(bufferSize),
      line_(line),
      lineCapacity_(lineCapacity) {}

ProcLineReader::~ProcLineReader() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Both a read error and end of file leave the buffer empty and return false.
bool ProcLineReader::Fill_() {
    for (;;) {
        ssize_t got = read(fd_, buffer_, bufferSize_);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        begin_ = 0;
        end_ = got > 0 ? static_cast<size_t>(got) : 0;
        return end_ > 0;
    }
}

// Characters past lineCapacity_ - 1 are consumed but dropped, which keeps room for the NUL. With
// lineCapacity_ 8 and "abcdefghij\n", the line is "abcdefg" of length 7, and the next call starts
// after the newline. A last line without a newline is still returned, and "\n" alone gives an
// empty line. False comes only when no byte could be read.
bool ProcLineReader::Next(const char*& line, size_t& length) {
    if (fd_ < 0 || lineCapacity_ == 0) {
        return false;
    }
    size_t used = 0;
    bool any = false;
    for (;;) {
        if (begin_ == end_ && !Fill_()) {
            break;
        }
        any = true;
        char c = buffer_[begin_++];
        if (c == '\n') {
            break;
        }
        if (used + 1 < lineCapacity_) {
            line_[used++] = c;
        }
    }
    if (!any) {
        return false;
    }
    line_[used] = '\0';
    line = line_;
    length = used;
    return true;
}

// For "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/app", this yields start 0x400000, end
// 0x452000, readable, executable, offset 0, inode 173521, and the path "/usr/bin/app". The device
// field is skipped unparsed, and the path is the whole rest of the line.
bool ParseMapsLine(const char* line, size_t length, MapsEntry& entry) {
    // "start-end perms offset major:minor inode   path"
    const char* p = line;
    const char* end = line + length;
    if (!ParseNumber(p, end, 16, entry.start) || !Expect(p, end, '-') ||
        !ParseNumber(p, end, 16, entry.end) || !Expect(p, end, ' ') || end - p < 4) {
        return false;
    }
    entry.readable = p[0] == 'r';
    entry.executable = p[2] == 'x';
    p += 4;
    SkipBlanks(p, end);
    if (!ParseNumber(p, end, 16, entry.offset)) {
        return false;
    }
    SkipBlanks(p, end);
    SkipField(p, end);  // device
    SkipBlanks(p, end);
    if (!ParseNumber(p, end, 10, entry.inode)) {
        return false;
    }
    SkipBlanks(p, end);
    entry.path = p;
    entry.pathLength = static_cast<size_t>(end - p);
    return true;
}

size_t ReadBuildId(uint64_t base, uint8_t* out, size_t capacity) {
    Elf64_Ehdr header;
    if (!ReadSelf(base, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return 0;
    }
    constexpr size_t kMaxHeaders = 64;
    Elf64_Phdr headers[kMaxHeaders];
    // Program headers past the 64th are ignored.
    size_t count = header.e_phnum < kMaxHeaders ? header.e_phnum : kMaxHeaders;
    if (!ReadSelf(base + header.e_phoff, headers, count * sizeof(Elf64_Phdr))) {
        return 0;
    }
    // `base` maps file offset 0: the image is shifted by base minus the address that the
    // segment holding offset 0 was linked at (0 for shared objects and PIE programs).
    uint64_t bias = base;
    for (size_t i = 0; i < count; ++i) {
        if (headers[i].p_type == PT_LOAD && headers[i].p_offset == 0) {
            // A non-PIE program linked at 0x400000 and mapped there gets bias 0. A shared object
            // linked at 0 and mapped at 0x7f0000000000 gets bias 0x7f0000000000.
            bias = base - headers[i].p_vaddr;
            break;
        }
    }
    uint8_t notes[1024];
    for (size_t i = 0; i < count; ++i) {
        if (headers[i].p_type != PT_NOTE) {
            continue;
        }
        // Only the first 1024 bytes of a note segment are scanned, so a build id beyond them
        // yields 0 for that segment.
        size_t size = headers[i].p_filesz < sizeof notes ? headers[i].p_filesz : sizeof notes;
        // A segment that cannot be read is skipped, and the next note segment is tried.
        if (!ReadSelf(bias + headers[i].p_vaddr, notes, size)) {
            continue;
        }
        size_t length = FindBuildIdNote(notes, size, out, capacity);
        if (length > 0) {
            return length;
        }
    }
    return 0;
}

// Reads directory records in batches until getdents64 returns 0 or an error. Only names made
// entirely of decimal digits are kept, so "." and ".." are dropped. Ids beyond `capacity` are
// dropped while the walk continues.
size_t ListThreadIds(uint32_t* ids, size_t capacity, uint8_t* scratch, size_t scratchSize) {
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // getdents64 directly: opendir allocates. Each record: inode (8 bytes), offset (8),
    // record length (2), type (1), then the NUL-terminated name.
    constexpr size_t kLengthAt = 16;
    constexpr size_t kNameAt = 19;
    size_t count = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, fd, scratch, scratchSize);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (long pos = 0; pos < got;) {
            uint16_t recordLength = 0;
            std::memcpy(&recordLength, scratch + pos + kLengthAt, sizeof recordLength);
            // A zero record length would keep `pos` from advancing, so the batch is abandoned
            // instead.
            if (recordLength == 0) {
                break;
            }
            const char* name = reinterpret_cast<const char*>(scratch + pos + kNameAt);
            uint64_t id = 0;
            const char* p = name;
            const char* end = name + std::strlen(name);
            if (ParseNumber(p, end, 10, id) && p == end && count < capacity) {
                ids[count++] = static_cast<uint32_t>(id);
            }
            pos += recordLength;
        }
    }
    close(fd);
    return count;
}

}  // namespace platform::minidump
