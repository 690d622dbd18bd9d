// A full disk that the log's own files fill: the log frees its own files, never another's, until
// the line that found the disk full is written.
#include <vector>

#include "common/log/LogFile.h"
#include "platform/FileSystem.h"

namespace {

// Room for the loss line written before the line.
constexpr uint64_t kNoticeRoom = 256;

std::string DirectoryOf(const std::string& path) {
    const std::string::size_type split = path.find_last_of("\\/");
    if (split == std::string::npos) {
        return ".";
    }
    return path.substr(0, split == 0 ? 1 : split);
}

}  // namespace

bool LogFile::makeRoom_(std::string_view line) {
    if (!ownFilesFillDisk_(line.size() + kNoticeRoom)) {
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
        } else if (!deleteBackup_() && !deleteOldestArchive_()) {
            return false;
        }
        if ((stream_ != nullptr || open()) && writeLine_(line)) {
            return true;
        }
    }
}

bool LogFile::ownFilesFillDisk_(uint64_t needed) {
    uint64_t total = 0;
    uint64_t available = 0;
    // With room left the failure is not the disk's (quota, I/O error): deleting would not help.
    if (!platform::GetDiskSpace(DirectoryOf(path_), total, available) || available >= needed) {
        return false;
    }
    uint64_t own = size_ + backupSize_();
    if (archive_ && rotation_.Prepare() == 1) {
        own += rotation_.GetArchiveBytes();
    }
    // Below half, another writer fills the disk: the log keeps its history and waits.
    return own >= total - total / 2;
}

uint64_t LogFile::backupSize_() const {
    std::vector<platform::FindData> found;
    if (!platform::FindFiles(path_ + ".bak", found) || found.empty()) {
        return 0;
    }
    return found.front().size;
}

bool LogFile::deleteBackup_() {
    const std::string backup = path_ + ".bak";
    return platform::GetFileAttributes(backup) != platform::kInvalidFileAttributes &&
           platform::DeleteFile(backup);
}

bool LogFile::deleteOldestArchive_() {
    return archive_ && rotation_.Prepare() == 1 && rotation_.RemoveOldestArchive();
}
