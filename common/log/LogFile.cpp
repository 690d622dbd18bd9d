#include "common/log/LogFile.h"

#include "common/log/LogFileRoom.h"
#include "platform/FileSystem.h"
#include "platform/Module.h"

namespace {

constexpr uint32_t kMegabyte = 1048576;
constexpr uint32_t kMaxMegabytes = 20;
constexpr uint32_t kDefaultMegabytes = 5;
// Room for the loss line written before the line.
constexpr uint64_t kNoticeRoom = 256;

// "<time> [tid:<id>] " of a logger line, so the loss line carries the time it is written at.
std::string_view StampOf(std::string_view line) {
    const std::string_view::size_type tid = line.find(" [tid:");
    const std::string_view::size_type end =
        tid == std::string_view::npos ? tid : line.find("] ", tid);
    return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 2);
}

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
        (void)std::fclose(stream_);  // unbuffered: nothing waits to be written
        stream_ = nullptr;
    }
}

bool LogFile::open() {
    close_();
    path_ = platform::ExpandEnvironmentStrings(path_);
    if (!path_.empty()) {
        // Binary: the bytes counted are the bytes in the file, on every system.
        stream_ = platform::OpenFileShared(path_, "a+b");
    }
    if (stream_ != nullptr) {
        // Unbuffered: each line goes to the file in one write, and what fwrite reports is what
        // the file took; a failed write leaves nothing behind in a buffer.
        (void)std::setvbuf(stream_, nullptr, _IONBF, 0);
        // A fresh append stream stands at 0: seek to the end to learn what is already there.
        const long position = std::fseek(stream_, 0, SEEK_END) == 0 ? std::ftell(stream_) : 0;
        size_ = position > 0 ? static_cast<uint64_t>(position) : 0;
        endsInsideLine_ = false;
        opened_ = true;
    }
    return stream_ != nullptr;
}

void LogFile::write(std::string_view line, uint32_t /*level*/) {
    // A file that never opened drops every line; one that could not be begun again after a
    // rotation (a full disk) is tried again at each line, and the lines meanwhile are lost.
    if (stream_ == nullptr) {
        if (!opened_) {
            return;
        }
        if (!open()) {
            ++lost_;
            return;
        }
    }
    // The size is counted rather than asked for: ftell on an append stream costs a system call
    // per line (as much as the write itself). Each program is the only writer of its file.
    if (size_ > sizeLimit_) {
        rotate_();
        if (!open()) {
            ++lost_;
            return;
        }
    }
    if (!writeLine_(line) && !makeRoom_(line)) {
        ++lost_;
    }
}

bool LogFile::append_(std::string_view bytes) {
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    size_ += written;
    if (written != 0) {
        endsInsideLine_ = bytes[written - 1] != '\n';
    }
    if (written == bytes.size()) {
        return true;
    }
    std::clearerr(stream_);
    return false;
}

bool LogFile::writeLine_(std::string_view line) {
    if (lost_ != 0 || endsInsideLine_) {
        // One write for both, so the count is never written without the end of the cut line.
        std::string notice = endsInsideLine_ ? "\n" : "";
        if (lost_ != 0) {
            notice.append(StampOf(line));
            notice.append("ERROR: [LogFile::write] '" + std::to_string(lost_) +
                          "' lines lost: the log file could not take them.\n");
        }
        if (!append_(notice)) {
            return false;
        }
        lost_ = 0;
    }
    return append_(line);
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
    const std::string backup = LogBackupPath(path_);
    if (platform::GetFileAttributes(backup) != platform::kInvalidFileAttributes) {
        platform::DeleteFile(backup);
    }
    platform::MoveFile(path_, backup);
}

bool LogFile::makeRoom_(std::string_view line) {
    CArchiveLogFilesRotation* archives = archive_ ? &rotation_ : nullptr;
    if (!LogFilesFillDisk(path_, size_, archives, line.size() + kNoticeRoom)) {
        return false;
    }
    // Least loss first: the rotation the size limit brings anyway (it replaces the backup or
    // prunes the archives), then the backup, then the archives, oldest first. Every step after
    // the rotation deletes one of the log's files, so the loop ends.
    bool rotated = false;
    for (;;) {
        if (!rotated && stream_ != nullptr && size_ > 0) {
            rotate_();
            rotated = true;
        } else if (!FreeOldestLogFile(path_, archives)) {
            return false;
        }
        if ((stream_ != nullptr || open()) && writeLine_(line)) {
            return true;
        }
    }
}
