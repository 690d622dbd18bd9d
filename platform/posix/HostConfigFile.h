#pragma once
// Reads the host's INI-like configuration files (smb.conf, sssd.conf, krb5.conf) line by line
// without allocating: "[section]" headers, "key = value" lines, "name = {" ... "}" blocks of
// krb5.conf, "#" and ";" comment lines and smb.conf's trailing-backslash continuations. Lines
// longer than the line buffer are skipped whole. Used inside every monitored program, so it
// keeps no state and uses the stack only.
#include <cstddef>

namespace platform {

struct HostConfigLine {
    const char* section;  // the last "[section]" seen, "" before the first
    const char* block;    // the enclosing "name = {" block of krb5.conf, "" outside one
    const char* key;      // trimmed
    const char* value;    // trimmed; "" for a key without "="
};

using HostConfigLineHandler = void (*)(void* context, const HostConfigLine& line);

enum class HostConfigRead { Read, Missing, Unreadable };

// Calls `handler` for every key line of the file. Unreadable leaves errno set.
HostConfigRead ReadHostConfigFile(const char* path, HostConfigLineHandler handler, void* context);

// Keys and section names compare ignoring ASCII case, blanks and underscores, the way Samba
// matches parameter names ("netbios name" is "netbiosname").
bool HostConfigNameIs(const char* text, const char* name);

// Copies `text` into `out` (of `size` bytes) when it fits with its terminator; false otherwise,
// leaving `out` empty.
bool CopyHostConfigText(char* out, size_t size, const char* text);

}  // namespace platform
