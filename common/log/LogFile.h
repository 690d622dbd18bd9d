#pragma once
// The log module that appends lines to a text file, keeping it under a size limit: a full file
// is archived (when enabled), kept as "<path>.bak" or deleted, and a new one begun.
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

    static uint32_t SizeLimitFor(uint32_t megabytes);

  private:
    void close_();
    bool archive_full_file_();
    void rotate_();

    std::string path_;
    uint32_t sizeLimit_;
    std::FILE* stream_ = nullptr;
    // Bytes in the file as this stream knows it: its position at opening plus what it wrote.
    uint64_t size_ = 0;
    bool keepBackup_;
    bool archive_ = false;
    CArchiveLogFilesRotation rotation_;
};
