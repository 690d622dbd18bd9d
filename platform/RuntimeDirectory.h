#pragma once
// The agent's runtime directory: where the driver channel's socket, the single-instance guard and
// the status file live. On POSIX it is /run/kiv, a directory only the agent's account (root) may
// write; KIV_RUN_DIR names another one (read with secure_getenv, so setuid programs ignore it).
#include <string>

namespace platform {

// The directory, without a trailing separator.
std::string RuntimeDirectoryPath();

// For the agent: creates the directory (mode 0755, owned by the caller) or accepts an existing
// one only when it is a real directory (not a symbolic link) owned by the caller and writable by
// no one else, so nothing another account planted there is ever used. False with the last error
// set otherwise (EACCES for a directory that is not the caller's, ENOTDIR for anything else).
bool PrepareRuntimeDirectory();

// A file name inside the runtime directory.
std::string RuntimeFilePath(const char* name);

}  // namespace platform
