/*
 * Decides whether the log's own files fill the disk and frees them one at a time, the backup
 * before any archive. LogFilesFillDisk measures the space of the log directory's file system and
 * adds up the open file, the "<path>.bak" backup and, when a rotation is given and its Prepare
 * returns 1, its archive bytes. FreeOldestLogFile deletes in the same order. Both find the backup
 * through LogBackupPath.
 */
#include "common/log/LogFileRoom.h"

#include <vector>

#include "common/log/ArchiveLogFilesRotation.h"
#include "platform/FileSystem.h"

namespace {

// "dir/app.log" gives "dir", "/app.log" gives "/" so that a file at the root keeps its root, and a
// bare name gives ".".
std::string DirectoryOf(const std::string& path) {
    const std::string::size_type split = path.find_last_of("\\/");
    if (split == std::string::npos) {
        return ".";
    }
    return path.substr(0, split == 0 ? 1 : split);
}

// A failed search and a missing backup both count as 0 bytes.
uint64_t BackupSize(const std::string& path) {
    std::vector<platform::FindData> found;
    if (!platform::FindFiles(LogBackupPath(path), found) || found.empty()) {
        return 0;
    }
    return found.front().size;
}

// False when no backup exists, so that FreeOldestLogFile goes on to the archives.
bool DeleteBackup(const std::string& path) {
    const std::string backup = LogBackupPath(path);
    return platform::GetFileAttributes(backup) != platform::kInvalidFileAttributes &&
           platform::DeleteFile(backup);
}

}  // namespace

std::string LogBackupPath(const std::string& path) {
    return path + ".bak";
}

bool LogFilesFillDisk(const std::string& path, uint64_t openSize,
                      CArchiveLogFilesRotation* archives, uint64_t needed) {
    uint64_t total = 0;
    uint64_t available = 0;
    // With room left the failure is not the disk's (quota, I/O error): deleting would not help.
    if (!platform::GetDiskSpace(DirectoryOf(path), total, available) || available >= needed) {
        return false;
    }
    // Compared with total - total / 2, which rounds up: with a total of 9 bytes, own must reach 5.
    uint64_t own = openSize + BackupSize(path);
    if (archives != nullptr && archives->Prepare() == 1) {
        own += archives->GetArchiveBytes();
    }
    // Below half, another writer fills the disk: the log keeps its history and waits.
    return own >= total - total / 2;
}

// At most one file is deleted per call.
bool FreeOldestLogFile(const std::string& path, CArchiveLogFilesRotation* archives) {
    return DeleteBackup(path) ||
           (archives != nullptr && archives->Prepare() == 1 && archives->RemoveOldestArchive());
}
