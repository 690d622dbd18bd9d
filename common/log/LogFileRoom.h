#pragma once
// The log file's own files beside it (its backup and its archives) when the disk is full:
// whether they fill the disk, and freeing them one at a time. The log frees its own files,
// never another's.
#include <cstdint>
#include <string>

class CArchiveLogFilesRotation;

// "<path>.bak": the full file kept when it is not archived.
std::string LogBackupPath(const std::string& path);
// True when the file system of `path` has less than `needed` bytes available and the log's own
// files (the open file's `openSize` bytes, its backup and, with `archives`, its archives) hold
// at least half of it.
bool LogFilesFillDisk(const std::string& path, uint64_t openSize,
                      CArchiveLogFilesRotation* archives, uint64_t needed);
// Deletes the backup, or else the oldest of `archives` (when given); false when none was.
bool FreeOldestLogFile(const std::string& path, CArchiveLogFilesRotation* archives);
