#pragma once
// Which file object a path or a running program is, whatever name shows it: the volume and the
// file's index on that volume (GetFileInformationByHandle's volume serial number and file index
// on Windows; st_dev and st_ino on Linux). Two names of one file give one identity.
#include <cstdint>
#include <string>

namespace platform {

struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The file `path` names for the calling process, links followed. False when the path names no
// file or may not be looked at.
bool GetFileIdentity(const std::u16string& path, FileIdentity& identity);

// The program file process `pid` runs: the file itself, not the path it shows. On Linux that
// path is the one of the process's own mount namespace, where its user may have bound another
// file over any path; the identity is that of the file the process really runs. False with
// ESRCH (ERROR_INVALID_PARAMETER) when there is no such process, as GetProcessImageFileName
// otherwise.
bool GetProcessImageFileIdentity(uint32_t pid, FileIdentity& identity);

}  // namespace platform
