/*
 * Answers path and environment questions for the running program on Linux. It finds the executable
 * through /proc/self/exe and the object holding this code through dladdr and realpath, returning
 * both as UTF-16 via FromUtf8. Environment reads go through secure_getenv. HostPath prefixes the
 * optional KIV_HOST_ROOT, and ExpandEnvironmentStrings replaces %NAME% references.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/Text.h"

namespace platform {

namespace {

std::u16string ReadSelfExe() {
    char path[PATH_MAX];
    // readlink does not NUL-terminate, so the length it returns is passed along explicitly. An
    // error yields an empty string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    return FromUtf8(std::string_view(path, static_cast<size_t>(length)));
}

// Keeps the trailing separator, so "/opt/app/bin" becomes "/opt/app/". A path with no separator
// yields an empty string.
std::u16string CutAfterLastSeparator(const std::u16string& path) {
    size_t slash = path.find_last_of(kPathSeparator);
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

}  // namespace

std::u16string GetModuleFileName() {
    return ReadSelfExe();
}

std::u16string GetModuleDirectory() {
    return CutAfterLastSeparator(ReadSelfExe());
}

std::u16string GetCurrentModuleFileName() {
    Dl_info info{};
    // The address of this function lies in whichever loaded object contains this code, which may
    // be a shared library rather than the executable.
    if (dladdr(reinterpret_cast<void*>(&GetCurrentModuleFileName), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    char resolved[PATH_MAX];
    // If realpath fails, the name dladdr reported is returned unresolved.
    if (realpath(info.dli_fname, resolved) == nullptr) {
        return FromUtf8(info.dli_fname);
    }
    return FromUtf8(resolved);
}

bool GetSecureEnvironment(const char* name, std::string& value) {
    // False when the variable is unset, or when secure_getenv hides it in secure-execution mode. A
    // set but empty variable returns true with an empty value.
    const char* text = secure_getenv(name);
    if (text == nullptr) {
        return false;
    }
    value = text;
    return true;
}

std::string HostPath(std::string_view absolutePath) {
    std::string root;
    // With KIV_HOST_ROOT "/host//" and "/etc/os-release", the trailing slashes are trimmed and the
    // result is "/host/etc/os-release". An unset or empty root leaves the path unchanged.
    if (!GetSecureEnvironment("KIV_HOST_ROOT", root) || root.empty()) {
        return std::string(absolutePath);
    }
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + std::string(absolutePath);
}

std::string ExpandEnvironmentStrings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find('%', pos);
        // With HOME set to "/h", "a%HOME%b" becomes "a/hb". A lone '%' with no partner is copied
        // verbatim. "%%" has an empty name, so the first '%' is kept and the scan restarts at the
        // second one, giving "%%".
        size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        std::string name(text.substr(open + 1, close - open - 1));
        // A setuid program sees no variables: a path expanded here may name code to load.
        const char* value = name.empty() ? nullptr : secure_getenv(name.c_str());
        if (value != nullptr) {
            out.append(value);
            pos = close + 1;
        } else {
            // Unknown names stay as written; the closing '%' may open the next reference.
            out.append(text.substr(open, close - open));
            pos = close;
        }
    }
    return out;
}

// Only a leading '/' makes a path full, so an empty path is not full.
bool IsFullPath(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

}  // namespace platform
