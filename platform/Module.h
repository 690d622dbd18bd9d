#pragma once
// Where the running program and the host's files are.
#include <string>
#include <string_view>

namespace platform {

#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
#else
inline constexpr char16_t kPathSeparator = u'/';
#endif

// Full path of the running executable (GetModuleFileName of the program).
std::u16string GetModuleFileName();
// The executable's path cut after its last separator: the directory with a trailing separator.
std::u16string GetModuleDirectory();
// Full path of the file this code was loaded from (the shared library for code in one).
std::u16string GetCurrentModuleFileName();

// A host file the platform reads (/etc/login.defs, /var/run/utmp, ...). KIV_HOST_ROOT prefixes
// it for tests; setuid programs ignore the variable.
std::string HostPath(std::string_view absolutePath);

// The value of an environment variable for configuration overrides; setuid programs see none.
bool GetSecureEnvironment(const char* name, std::string& value);

// Whether a path names a file without depending on the current directory or drive ("/usr/bin/x";
// "C:\dir\x" or "\\server\share\x" on Windows).
bool IsFullPath(std::string_view path);

// Expands %NAME% references like ExpandEnvironmentStrings; unknown names stay as written, and
// setuid programs expand nothing.
std::string ExpandEnvironmentStrings(std::string_view text);

}  // namespace platform
