#include "common/log/LogFile.h"

#include "platform/FileSystem.h"
#include "platform/Module.h"

namespace {

constexpr uint32_t kMegabyte = 1048576;
constexpr uint32_t kMaxMegabytes = 20;
constexpr uint32_t kDefaultMegabytes = 5;

}  // namespace

uint32_t LogFile::SizeLimitFor(uint32_t megabytes) {
    if (megabytes < 1 || megabytes > kMaxMegabytes) {
        megabytes = kDefaultMegabytes;
    }
    return megabytes * kMegabyte;
}

LogFile::LogFile(const std::string& path, uint32_t megabytes, bool keepBackup)
    : path_(path), sizeLimit_(SizeLimitFor(megabytes)), keepBackup_(keepBackup) {
    open();
}

LogFile::~LogFile() {
    close_();
}

void LogFile::close_() {
    if (stream_ != nullptr) {
        (void)std::fclose(stream_);  // every line was flushed when written
        stream_ = nullptr;
    }
}

bool LogFile::open() {
    close_();
    path_ = platform::ExpandEnvironmentStrings(path_);
    if (!path_.empty()) {
        stream_ = platform::OpenFileShared(path_, "a+");
    }
    if (stream_ != nullptr) {
        // A fresh append stream stands at 0: seek to the end to learn what is already there.
        const long position = std::fseek(stream_, 0, SEEK_END) == 0 ? std::ftell(stream_) : 0;
        size_ = position > 0 ? static_cast<uint64_t>(position) : 0;
    }
    return stream_ != nullptr;
}

void LogFile::write(std::string_view line, uint32_t /*level*/) {
    if (stream_ == nullptr) {
        return;
    }
    // The size is counted rather than asked for: ftell on an append stream costs a system call
    // per line (as much as the write itself). Each program is the only writer of its file.
    if (size_ > sizeLimit_) {
        rotate_();
        if (!open()) {
            return;
        }
    }
    size_ += std::fwrite(line.data(), 1, line.size(), stream_);
    // A failed flush (disk full) has nowhere to be reported: the logger is the report channel.
    (void)std::fflush(stream_);
}

bool LogFile::archive_full_file_() {
    // Archiving keeps at most MaxGzipNum files; a maximum below 1 cannot be kept (nothing
    // could be pruned to make room), so it means no archiving: the file goes the .bak way.
    if (!archive_ || rotation_.GetMaxArchiveNum() < 1) {
        return false;
    }
    try {
        // Without a usable, listed archive directory nothing could be pruned: keep a backup.
        if (rotation_.Prepare() != 1) {
            return false;
        }
        if (rotation_.GetArchiveCount() >= static_cast<size_t>(rotation_.GetMaxArchiveNum())) {
            rotation_.RemoveOldestArchives();
        }
        return rotation_.ArchiveFile(path_) == 1;
    } catch (...) {
        return false;  // out of memory: fall back to the backup and keep logging
    }
}

void LogFile::rotate_() {
    close_();
    if (archive_full_file_() || !keepBackup_) {
        platform::DeleteFile(path_);
        return;
    }
    const std::string backup = path_ + ".bak";
    if (platform::GetFileAttributes(backup) != platform::kInvalidFileAttributes) {
        platform::DeleteFile(backup);
    }
    platform::MoveFile(path_, backup);
}
