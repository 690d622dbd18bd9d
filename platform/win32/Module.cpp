// Where the running program is, and the environment, over the W module and environment calls.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Module.h"

#include "platform/win32/WideText.h"

namespace platform {

namespace {

std::u16string ModulePath(HMODULE module) {
    // Paths may exceed MAX_PATH: grow until the whole name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return win32::ToU16(path);
        }
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
}

std::u16string CutAfterLastSeparator(const std::u16string& path) {
    const size_t separator = path.find_last_of(u"\\/");
    return separator == std::u16string::npos ? std::u16string() : path.substr(0, separator + 1);
}

}  // namespace

std::u16string GetModuleFileName() {
    return ModulePath(nullptr);
}

std::u16string GetModuleDirectory() {
    return CutAfterLastSeparator(ModulePath(nullptr));
}

std::u16string GetCurrentModuleFileName() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<const wchar_t*>(&GetCurrentModuleFileName), &module)) {
        return {};
    }
    return ModulePath(module);
}

bool GetSecureEnvironment(const char* name, std::string& value) {
    const std::wstring wideName = win32::Wide(name);
    const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        return false;
    }
    std::wstring text(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), text.data(), size);
    if (length == 0 || length >= size) {
        return false;
    }
    text.resize(length);
    value = win32::Narrow(text);
    return true;
}

std::string HostPath(std::string_view absolutePath) {
    // The host files of the POSIX backend have no Windows counterpart read through this.
    return std::string(absolutePath);
}

std::string ExpandEnvironmentStrings(std::string_view text) {
    const std::wstring wide = win32::Wide(text);
    const DWORD size = ::ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        return std::string(text);
    }
    std::wstring expanded(size, L'\0');
    const DWORD length = ::ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), size);
    if (length == 0 || length > size) {
        return std::string(text);
    }
    expanded.resize(length - 1);  // the count includes the terminating NUL
    return win32::Narrow(expanded);
}

bool IsFullPath(std::string_view path) {
    // "C:\dir" or "\\server\share"; "C:dir" and "\dir" depend on the current drive.
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && separator(path[2])) {
        return true;
    }
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

}  // namespace platform
