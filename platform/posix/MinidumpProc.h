#pragma once
// What the dump writer reads about its own process from /proc, with caller-provided buffers
// and plain system calls only, so that it can run inside a fatal signal handler.
#include <cstddef>
#include <cstdint>

namespace platform::minidump {

// Reads a /proc text file line by line through fixed buffers. Lines longer than the line
// buffer are cut to its size.
class ProcLineReader {
  public:
    ProcLineReader(const char* path, char* buffer, size_t bufferSize, char* line,
                   size_t lineCapacity);
    ~ProcLineReader();
    ProcLineReader(const ProcLineReader&) = delete;
    ProcLineReader& operator=(const ProcLineReader&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // The next line without its line break, NUL-terminated; false at the end.
    bool Next(const char*& line, size_t& length);

  private:
    bool Fill_();

    int fd_;
    char* buffer_;
    size_t bufferSize_;
    size_t begin_ = 0;
    size_t end_ = 0;
    char* line_;
    size_t lineCapacity_;
};

// One line of /proc/PID/maps.
struct MapsEntry {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint64_t inode;
    bool readable;
    bool executable;
    const char* path;  // empty for anonymous mappings; points into the parsed line
    size_t pathLength;
};
bool ParseMapsLine(const char* line, size_t length, MapsEntry& entry);

// Copies the GNU build id of the ELF image loaded at `base` (its first mapping) into `out`;
// 0 when it has none or its headers cannot be read.
size_t ReadBuildId(uint64_t base, uint8_t* out, size_t capacity);

// Ids of the threads of this process, from /proc/self/task; at most `capacity`.
size_t ListThreadIds(uint32_t* ids, size_t capacity, uint8_t* scratch, size_t scratchSize);

}  // namespace platform::minidump
