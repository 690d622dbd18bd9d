#pragma once
// The log module that appends lines to a text file, keeping it under a size limit: a full file
// is archived (when enabled), kept as "<path>.bak" or deleted, and a new one begun.
//
// The size it counts is what the file holds: only bytes the file took are counted. A line the
// file does not take (a full disk) is counted as lost; the next line that can be written is
// preceded by one line saying how many were lost. When the disk is full and the log's own files
// hold at least half of it, the log makes room before giving up on the line (LogFileRoom.h).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/log/ArchiveLogFilesRotation.h"
#include "common/log/LogModule.h"

class LogFile : public LogModule {
  public:
    // `megabytes` outside 1-20 gives 5 MB. Opens the file at once.
    LogFile(const std::string& path, uint32_t megabytes, bool keepBackup);

    void write(std::string_view line, uint32_t level) override;
    ~LogFile() override;

    // Expands %NAME% references in the path and opens it for appending; true when open.
    bool open();
    bool isOpen() const { return stream_ != nullptr; }

    const std::string& path() const { return path_; }
    uint32_t sizeLimit() const { return sizeLimit_; }
    void setArchive(bool archive) { archive_ = archive; }
    bool archive() const { return archive_; }
    CArchiveLogFilesRotation& rotation() { return rotation_; }
    // Bytes the open file holds: its size at opening plus what it took since.
    uint64_t size() const { return size_; }
    // Lines the file did not take since the last line it took.
    uint64_t lostLines() const { return lost_; }

    static uint32_t SizeLimitFor(uint32_t megabytes);

  private:
    void close_();
    bool archive_full_file_();
    void rotate_();
    // Appends bytes; true when all of them reached the file.
    bool append_(std::string_view bytes);
    // The pending loss line (and the end of a line cut short), then `line`.
    bool writeLine_(std::string_view line);

    // Frees the log's own files until `line` is written, when the disk is full and they hold
    // at least half of it. True when the line was written.
    bool makeRoom_(std::string_view line);

    std::string path_;
    uint32_t sizeLimit_;
    std::FILE* stream_ = nullptr;
    bool opened_ = false;  // once open, a closed file is opened again at each line
    uint64_t size_ = 0;
    uint64_t lost_ = 0;
    bool endsInsideLine_ = false;  // the file ends in a line cut short by a failed write
    bool keepBackup_;
    bool archive_ = false;
    CArchiveLogFilesRotation rotation_;
};
