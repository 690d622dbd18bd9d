/*
 * Keeps compressed copies of log files and prunes them. SetLogFilePath splits the log path into
 * directory, file name and the name before its last dot. Prepare then lists the archive
 * directory's .gz files oldest first, or creates the directory, and RemoveOldestArchives,
 * RemoveOldestArchive and GetArchiveBytes work on that list. ArchiveFile names a copy after the
 * base name and the file's two times, reads the file whole and hands it to CGZibArchive. It does
 * not add the new archive to the list, so the next Prepare counts it; failures leave their text in
 * lastError_.
 */
#include "common/log/ArchiveLogFilesRotation.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "common/log/ZLibArchive.h"
#include "platform/FileSystem.h"
#include "platform/Module.h"
#include "platform/Time.h"

namespace {

constexpr char kSeparator = static_cast<char>(platform::kPathSeparator);
constexpr const char* kArchiveExtension = "gz";
constexpr size_t kReadPiece = 512;
// A log file is at most its 20 MB limit plus one line; anything far larger was written by
// someone else, and reading it whole would let that writer grow this process without bound.
constexpr long kMaxArchiveInput = 64L * 1024 * 1024;

// Both separators count on every system, so paths written either way split.
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

void StripTrailingSeparators(std::string& path) {
    while (!path.empty() && IsSeparator(path.back())) {
        path.pop_back();
    }
}

// Splits at the later of the last "\" and the last "/"; false when there is neither.
bool SplitPath(const std::string& path, std::string& directory, std::string& fileName) {
    // Trailing separators go first, so "/var/log/" splits into "/var" and "log" rather than an
    // empty file name; "/var/log/agent.log" gives "/var/log" and "agent.log".
    std::string copy = path;
    StripTrailingSeparators(copy);
    const std::string::size_type split = copy.find_last_of("\\/");
    if (split == std::string::npos) {
        return false;
    }
    directory = copy.substr(0, split);
    StripTrailingSeparators(directory);
    fileName = copy.substr(split + 1);
    return true;
}

// Fourteen digits, year to second, e.g. 20140307160509 for 2014-03-07 16:05:09 local time.
std::string FormatLocalTime(int64_t unixSeconds) {
    const platform::SystemTime t = platform::UnixTimeToLocal(unixSeconds);
    char text[32];
    (void)std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
    return text;
}

// Invalid attributes mean the path does not exist; a directory is not taken as a file.
bool IsExistingFile(uint32_t attributes) {
    return attributes != platform::kInvalidFileAttributes &&
           (attributes & platform::kFileAttributeDirectory) == 0;
}

// Only a read-only file has its attributes changed, so the delete that follows is not refused by
// that attribute.
void ClearReadOnly(const std::string& path, uint32_t attributes) {
    if ((attributes & platform::kFileAttributeReadOnly) != 0) {
        platform::SetFileAttributes(path, attributes & ~platform::kFileAttributeReadOnly);
    }
}

}  // namespace

void CArchiveLogFilesRotation::SetLogFilePath(const std::string& path) {
    logFilePath_ = path;
    std::string directory;
    std::string fileName;
    if (!SplitPath(path, directory, fileName)) {
        lastError_ = "Failed to parse out path and filename";
        return;
    }
    logDirectory_ = directory;
    logFileName_ = fileName;
    const std::string::size_type dot = fileName.rfind('.');
    // Everything before the last dot: "agent.log" gives "agent", "a.b.log" gives "a.b", and a name
    // with no dot gives an empty base.
    baseName_ = dot == std::string::npos ? std::string() : fileName.substr(0, dot);
    pathParsed_ = true;
}

std::string CArchiveLogFilesRotation::GetArchiveDirectory() const {
    return subDirectory_.empty() ? logDirectory_ : logDirectory_ + kSeparator + subDirectory_;
}

int CArchiveLogFilesRotation::Prepare() {
    lastError_.clear();
    // Cleared first, so a failed Prepare leaves no stale list for the pruning calls.
    archives_.clear();
    // Without a parsed path the archive directory would be a sub-directory of the root.
    if (!pathParsed_) {
        lastError_ = "Failed to parse out path and filename";
        return 0;
    }
    const std::string directory = GetArchiveDirectory();
    const uint32_t attributes = platform::GetFileAttributes(directory);
    if (attributes != platform::kInvalidFileAttributes &&
        (attributes & platform::kFileAttributeDirectory) != 0) {
        std::vector<platform::FindData> found;
        // Every .gz file in the directory is listed, whatever its name, so each counts towards the
        // maximum and may be pruned.
        const std::string pattern = directory + kSeparator + "*." + kArchiveExtension;
        // Archives that cannot be listed cannot be pruned either: refuse to add more.
        if (!platform::FindFiles(pattern, found)) {
            lastError_ = "Failed to list archives in " + directory;
            return 0;
        }
        for (const platform::FindData& entry : found) {
            // Sub-directories matching the pattern are skipped.
            if ((entry.attributes & platform::kFileAttributeDirectory) == 0) {
                archives_.push_back(
                    {directory + kSeparator + entry.name, entry.lastWriteTime, entry.size});
            }
        }
        // Unix seconds order like the local times they stand for, without the DST ambiguity.
        std::stable_sort(archives_.begin(), archives_.end(),
                         [](const ArchiveEntry& a, const ArchiveEntry& b) {
                             return a.lastWriteTime < b.lastWriteTime;
                         });
    } else if (!platform::CreateDirectory(directory)) {
        lastError_ = "Failed to create directory " + directory;
        return 0;
    }
    return 1;
}

void CArchiveLogFilesRotation::RemoveOldestArchives() {
    // A maximum below 1 would never be satisfied; the log file refuses to archive then.
    if (maxArchives_ < 1 || archives_.size() < static_cast<size_t>(maxArchives_)) {
        return;
    }
    // Leaves one fewer than the maximum, room for the archive about to be made: with a maximum of
    // 30, 30 listed gives 1 deletion and 33 listed gives 4.
    const size_t excess = archives_.size() - static_cast<size_t>(maxArchives_) + 1;
    for (size_t i = 0; i < excess; ++i) {
        const std::string& path = archives_[i].path;
        ClearReadOnly(path, platform::GetFileAttributes(path));
        platform::DeleteFile(path);  // a failed delete is ignored
    }
    // The entries leave the list whether or not their delete succeeded.
    archives_.erase(archives_.begin(), archives_.begin() + static_cast<std::ptrdiff_t>(excess));
}

uint64_t CArchiveLogFilesRotation::GetArchiveBytes() const {
    uint64_t bytes = 0;
    for (const ArchiveEntry& entry : archives_) {
        bytes += entry.size;
    }
    return bytes;
}

bool CArchiveLogFilesRotation::RemoveOldestArchive() {
    if (archives_.empty()) {
        return false;
    }
    // Copied before the erase, which would otherwise leave the reference dangling; the entry
    // leaves the list even when the delete fails, so repeated calls each move on to the next
    // archive.
    const std::string path = archives_.front().path;
    archives_.erase(archives_.begin());
    ClearReadOnly(path, platform::GetFileAttributes(path));
    return platform::DeleteFile(path);
}

bool CArchiveLogFilesRotation::GenerateArchiveFileName_(const std::string& path,
                                                        std::string& name) {
    int64_t creationTime = 0;
    int64_t lastWriteTime = 0;
    // The file must exist and not be a directory, and both of its times must be readable.
    if (!IsExistingFile(platform::GetFileAttributes(path)) ||
        !platform::GetFileTimes(path, creationTime, lastWriteTime)) {
        lastError_ = "[generate archive file name] Did not find file " + path;
        return false;
    }
    // For base "agent", created 2014-03-07 16:05:09 and last written 2014-03-08 10:00:00, this
    // gives "agent_20140307160509_20140308100000.log.gz".
    name = baseName_ + "_" + FormatLocalTime(creationTime) + "_" + FormatLocalTime(lastWriteTime) +
           ".log." + kArchiveExtension;
    return true;
}

bool CArchiveLogFilesRotation::ReadWholeFile_(const std::string& path,
                                              std::vector<unsigned char>& data) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    bool ok = false;
    long length = -1;
    // The size comes from seeking to the end; a file above kMaxArchiveInput, or one whose size
    // cannot be learned, is refused before anything is allocated.
    if (std::fseek(in, 0, SEEK_END) == 0 && (length = std::ftell(in)) >= 0 &&
        length <= kMaxArchiveInput && std::fseek(in, 0, SEEK_SET) == 0) {
        try {
            // May throw std::bad_alloc, caught below, so a large file fails the archive instead of
            // the logger.
            data.assign(static_cast<size_t>(length), 0);
            size_t done = 0;
            while (done < data.size()) {
                const size_t piece = std::min(kReadPiece, data.size() - done);
                const size_t got = std::fread(data.data() + done, 1, piece, in);
                done += got;
                // A short read ends the loop, and the file then counts as unread.
                if (got < piece) {
                    break;
                }
            }
            // An empty file yields empty data and true.
            ok = done == data.size();
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    (void)std::fclose(in);  // read only: nothing to lose
    return ok;
}

int CArchiveLogFilesRotation::ArchiveFile(const std::string& path) {
    std::string name;
    if (!GenerateArchiveFileName_(path, name)) {
        lastError_ = "Failed to generate archive file name for " + path;
        return 0;
    }
    std::string directory;
    std::string fileName;
    if (!SplitPath(path, directory, fileName)) {
        lastError_ = "Failed to parse out path and filename";
        return 0;
    }
    // The archive goes beside the archived file's own directory, plus the sub-directory, which
    // equals GetArchiveDirectory when the file is the log file itself.
    std::string archivePath = directory + kSeparator;
    if (!subDirectory_.empty()) {
        archivePath += subDirectory_ + kSeparator;
    }
    archivePath += name;

    // Two rotations within the same second pair give the same name: the newer one wins.
    const uint32_t existing = platform::GetFileAttributes(archivePath);
    if (IsExistingFile(existing)) {
        ClearReadOnly(archivePath, existing);
        if (!platform::DeleteFile(archivePath)) {
            lastError_ = "Failed to delete the existing archive file " + archivePath;
            return 0;
        }
    }
    // Only gzip is known; any other type, including the default 0, fails here.
    if (type_ != kArchiveTypeGzip) {
        lastError_ = "Not specified archive type, or unknown type";
        return 0;
    }

    std::vector<unsigned char> data;
    bool ok = ReadWholeFile_(path, data);
    if (ok) {
        CGZibArchive archiver;
        // The archiver reports 1 on success.
        ok = archiver.Archive(data.data(), data.size(), archivePath) == 1;
        if (!ok) {
            // A truncated archive would count towards the maximum and push out a good one.
            platform::DeleteFile(archivePath);
        }
    }
    if (!ok) {
        lastError_ = "Failed to archive file " + archivePath;
        return 0;
    }
    return 1;
}
