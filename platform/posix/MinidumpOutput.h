#pragma once
// Buffered output of a dump file for the fatal path: fixed buffer, plain system calls, no
// allocation. Positions are the file offsets (RVAs) that records refer to.
#include <cstddef>
#include <cstdint>

namespace platform::minidump {

class MinidumpOutput {
  public:
    MinidumpOutput(int fd, uint8_t* buffer, size_t capacity)
        : fd_(fd), buffer_(buffer), capacity_(capacity) {}
    MinidumpOutput(const MinidumpOutput&) = delete;
    MinidumpOutput& operator=(const MinidumpOutput&) = delete;

    // Offset of the next byte written; RVAs are 32-bit, so a dump stops growing at 4 GiB.
    uint32_t Position() const { return static_cast<uint32_t>(position_); }
    bool Failed() const { return failed_; }

    bool Write(const void* data, size_t size);
    bool WriteZeros(size_t size);
    bool Align(size_t alignment);
    // Copies this process's memory; parts that cannot be read are written as zeros so that
    // the layout promised by the records holds.
    bool WriteMemory(uint64_t address, size_t size);
    // Copies a whole file (a /proc file) through `scratch`; `copied` receives its length.
    bool WriteFileContents(const char* path, uint8_t* scratch, size_t scratchSize,
                           uint32_t& copied);
    bool Flush();
    // Overwrites bytes already written (the header); flushes first.
    bool WriteAt(uint32_t offset, const void* data, size_t size);

  private:
    bool Reserve_(size_t size);
    bool Advance_(size_t size);

    int fd_;
    uint8_t* buffer_;
    size_t capacity_;
    size_t used_ = 0;
    uint64_t position_ = 0;
    bool failed_ = false;
};

}  // namespace platform::minidump
