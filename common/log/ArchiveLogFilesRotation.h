#pragma once
// Keeps gzip copies of full log files in an archive directory next to the log file, named
// after the file's creation and last-write times, and at most a configured number of them.
// Runs only under the logger's lock; no locking of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CArchiveLogFilesRotation {
  public:
    static constexpr int32_t kArchiveTypeGzip = 1;

    CArchiveLogFilesRotation() = default;
    CArchiveLogFilesRotation(const CArchiveLogFilesRotation&) = delete;
    CArchiveLogFilesRotation& operator=(const CArchiveLogFilesRotation&) = delete;
    virtual ~CArchiveLogFilesRotation() = default;

    // Set-up, once, in this order.
    void SetLogFilePath(const std::string& path);
    void SetMaxArchiveNum(int32_t maxArchives) { maxArchives_ = maxArchives; }
    void SetArchiveSubDir(const std::string& subDirectory) { subDirectory_ = subDirectory; }
    void SetArchiveType(int32_t type) { type_ = type; }

    // Makes sure the archive directory exists and lists the archives in it, oldest first.
    // 1 when the directory is usable, 0 otherwise (see GetLastError).
    int Prepare();
    size_t GetArchiveCount() const { return archives_.size(); }
    int32_t GetMaxArchiveNum() const { return maxArchives_; }
    // Deletes the oldest listed archives until fewer than the maximum remain.
    void RemoveOldestArchives();
    // Bytes the listed archives hold.
    uint64_t GetArchiveBytes() const;
    // Deletes the oldest listed archive; false when none is listed or it could not be deleted.
    bool RemoveOldestArchive();
    // Compresses a copy of the file into the archive directory; 1 on success, 0 otherwise.
    int ArchiveFile(const std::string& path);

    // Text of the most recent failure; kept for inspection, logged nowhere.
    const std::string& GetLastError() const { return lastError_; }
    const std::string& GetLogFilePath() const { return logFilePath_; }
    const std::string& GetLogDirectory() const { return logDirectory_; }
    const std::string& GetLogFileName() const { return logFileName_; }
    const std::string& GetBaseName() const { return baseName_; }
    std::string GetArchiveDirectory() const;

  private:
    struct ArchiveEntry {
        std::string path;
        int64_t lastWriteTime;  // Unix seconds
        uint64_t size;
    };

    bool GenerateArchiveFileName_(const std::string& path, std::string& name);
    static bool ReadWholeFile_(const std::string& path, std::vector<unsigned char>& data);

    int32_t type_ = 0;
    std::string logFilePath_;
    std::string logDirectory_;
    std::string logFileName_;
    std::string baseName_;
    bool pathParsed_ = false;
    std::string subDirectory_;
    int32_t maxArchives_ = 30;
    std::string lastError_;
    std::vector<ArchiveEntry> archives_;
};
