/*
 * Writes a dump file through a fixed caller-supplied buffer using plain write, lseek and
 * process_vm_readv calls. position_ counts every byte accepted so far and is the file offset that
 * records use as an RVA, while used_ counts only the bytes still waiting in the buffer. Write,
 * WriteZeros and WriteMemory share the same loop: Reserve_ flushes when the buffer is full, a
 * chunk that fits the free space is filled, and Advance_ counts it and enforces the 32-bit size
 * cap. Once failed_ is set, every later write or flush returns false, so a caller may check
 * Failed() once at the end. WriteAt patches bytes already written, such as the header.
 */
#include "platform/posix/MinidumpOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace platform::minidump {

namespace {

// RVAs are 32-bit, so no byte may lie beyond this offset.
constexpr uint64_t kMaxDumpSize = 0xFFFFFFFFu;

// Loops over partial writes and retries a write that a signal interrupted before it wrote
// anything.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

bool MinidumpOutput::Advance_(size_t size) {
    // With position_ at 0xFFFFFF00, a chunk of 0x200 fails here. Bytes already copied into the
    // buffer for that chunk are not counted in used_, so they are never flushed.
    if (position_ + size > kMaxDumpSize) {
        failed_ = true;
        return false;
    }
    used_ += size;
    position_ += size;
    return true;
}

bool MinidumpOutput::Reserve_(size_t size) {
    if (failed_) {
        return false;
    }
    // Callers ask for a single byte. After a flush, used_ is 0, so the whole capacity is free
    // again.
    if (capacity_ - used_ < size && !Flush()) {
        return false;
    }
    return true;
}

bool MinidumpOutput::Write(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (!Reserve_(1)) {
            return false;
        }
        // The chunk is the smaller of the free space and the bytes still to go. With 100 bytes
        // free and 300 left, 100 bytes are copied now and the rest after the next flush.
        size_t chunk = capacity_ - used_ < size ? capacity_ - used_ : size;
        std::memcpy(buffer_ + used_, bytes, chunk);
        if (!Advance_(chunk)) {
            return false;
        }
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

bool MinidumpOutput::WriteZeros(size_t size) {
    while (size > 0) {
        if (!Reserve_(1)) {
            return false;
        }
        size_t chunk = capacity_ - used_ < size ? capacity_ - used_ : size;
        std::memset(buffer_ + used_, 0, chunk);
        if (!Advance_(chunk)) {
            return false;
        }
        size -= chunk;
    }
    return true;
}

bool MinidumpOutput::Align(size_t alignment) {
    size_t remainder = static_cast<size_t>(position_ % alignment);
    // With position 13 and alignment 8, the remainder is 5, so 3 zero bytes are written to reach
    // offset 16.
    return remainder == 0 || WriteZeros(alignment - remainder);
}

bool MinidumpOutput::WriteMemory(uint64_t address, size_t size) {
    // process_vm_readv reports an unmapped page as an error instead of faulting: the memory
    // of a crashed process may be anything.
    const pid_t self = getpid();
    while (size > 0) {
        if (!Reserve_(1)) {
            return false;
        }
        size_t chunk = capacity_ - used_ < size ? capacity_ - used_ : size;
        iovec local{buffer_ + used_, chunk};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), chunk};
        // Reads straight into the buffer. A short or failed read leaves `valid` below `chunk`, and
        // the rest of the chunk is zeroed so that the size stated in the records still holds.
        ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
        size_t valid = got > 0 ? static_cast<size_t>(got) : 0;
        if (valid < chunk) {
            std::memset(buffer_ + used_ + valid, 0, chunk - valid);
        }
        if (!Advance_(chunk)) {
            return false;
        }
        address += chunk;
        size -= chunk;
    }
    return true;
}

bool MinidumpOutput::WriteFileContents(const char* path, uint8_t* scratch, size_t scratchSize,
                                       uint32_t& copied) {
    // Counts only bytes accepted by Write. A read error other than an interrupted call returns
    // false, while end of file returns true.
    copied = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (;;) {
        ssize_t got = read(fd, scratch, scratchSize);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!Write(scratch, static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        copied += static_cast<uint32_t>(got);
    }
    close(fd);
    return ok;
}

bool MinidumpOutput::Flush() {
    if (failed_) {
        return false;
    }
    // used_ is cleared only after a successful write, and a failed write sets failed_ so that
    // nothing is written after a gap.
    if (used_ > 0 && !WriteAll(fd_, buffer_, used_)) {
        failed_ = true;
        return false;
    }
    used_ = 0;
    return true;
}

bool MinidumpOutput::WriteAt(uint32_t offset, const void* data, size_t size) {
    if (!Flush()) {
        return false;
    }
    // The buffer has just been flushed, so the file ends at position_. Seeking back there
    // afterwards makes the next flush append at the end rather than after the patched bytes.
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ||
        !WriteAll(fd_, static_cast<const uint8_t*>(data), size) ||
        lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) {
        failed_ = true;
        return false;
    }
    return true;
}

}  // namespace platform::minidump
