// Profile files on Windows: each write takes an exclusive LockFileEx lock on "<file>.lock",
// re-reads the file, applies the change and moves a flushed temporary over the file; reads parse
// the file again only when its size or last-write time changed.
//
// Encoding: the file is read as UTF-16 when it starts with the UTF-16LE byte order mark (what the
// Windows profile functions write into a file created that way), as UTF-8 when it is valid UTF-8,
// and as the system code page otherwise (what WritePrivateProfileStringW writes into a plain
// file), so a file written by earlier Windows tools reads back. A rewrite keeps UTF-16 files in
// UTF-16 and writes every other file as UTF-8.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/ProfileFileStore.h"

#include <map>
#include <mutex>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/Text.h"
#include "platform/win32/WideText.h"

namespace platform {

namespace {

constexpr uint32_t kLogError = 1;
constexpr uint64_t kMaxFileSize = uint64_t{32} << 20;
constexpr size_t kMaxCachedFiles = 16;
constexpr int kReplaceAttempts = 20;  // a reader without FILE_SHARE_DELETE blocks the move briefly

enum class Encoding { Utf8, Utf16, Ansi };

std::string ErrorText(DWORD error) {
    return "[" + std::to_string(error) + "]" + SystemMessage(error);
}

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

  private:
    HANDLE handle_;
};

struct Identity {
    uint64_t size = 0;
    uint64_t lastWrite = 0;
    bool operator==(const Identity&) const = default;
};

struct CachedFile {
    std::shared_ptr<const ProfileDocument> document;
    Identity identity;
    Encoding encoding = Encoding::Utf8;
};

// Reads the whole file as UTF-8 text; false with the error for anything but "missing".
bool ReadText(const std::wstring& path, std::string& text, Identity& identity, Encoding& encoding,
              DWORD& error) {
    text.clear();
    encoding = Encoding::Utf8;
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        error = ::GetLastError();
        return false;
    }
    identity.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.lastWrite = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
    if (identity.size > kMaxFileSize) {
        error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    std::string bytes(static_cast<size_t>(identity.size), '\0');
    DWORD read = 0;
    if (!bytes.empty() &&
        !::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
        error = ::GetLastError();
        return false;
    }
    bytes.resize(read);
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        encoding = Encoding::Utf16;
        std::u16string wide((bytes.size() - 2) / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i) {
            wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                            static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
        }
        text = ToUtf8(wide);
        return true;
    }
    std::u16string wide;
    if (Utf8ToWide(bytes, wide, nullptr)) {
        text = std::move(bytes);
        return true;
    }
    encoding = Encoding::Ansi;
    if (!AnsiToWide(bytes, wide, nullptr)) {
        wide = FromUtf8(bytes);
    }
    text = ToUtf8(wide);
    return true;
}

std::string Encode(const std::string& text, Encoding encoding) {
    if (encoding != Encoding::Utf16) {
        return text;
    }
    const std::u16string wide = FromUtf8(text);
    std::string bytes("\xFF\xFE", 2);
    bytes.reserve(2 + wide.size() * 2);
    for (char16_t unit : wide) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

bool WriteTemporary(const std::wstring& path, const std::string& bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    DWORD written = 0;
    if (!bytes.empty() && (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                        &written, nullptr) ||
                           written != bytes.size())) {
        return false;
    }
    return ::FlushFileBuffers(file.get()) != 0;
}

class Store {
  public:
    static Store& Instance() {
        // Never destroyed: threads may still read profiles while the process exits.
        static auto* store = new Store;
        return *store;
    }

    std::shared_ptr<const ProfileDocument> Read(const std::string& path) {
        std::string text;
        Identity identity;
        Encoding encoding;
        DWORD error = 0;
        // A cheap look at size and time first: most reads find the cached version.
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const std::wstring wide = win32::Wide(path);
        if (::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
            const Identity current{
                (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime};
            std::lock_guard guard(mutex_);
            auto found = cache_.find(path);
            if (found != cache_.end() && found->second.identity == current) {
                return found->second.document;
            }
        }
        if (!ReadText(wide, text, identity, encoding, error)) {
            Log(kLogError, "[%s] cannot read '%s', reason: '%s'.", "ProfileFileStore::Read",
                path.c_str(), ErrorText(error).c_str());
            return empty_;
        }
        auto document = std::make_shared<const ProfileDocument>(ProfileDocument::Parse(text));
        Remember_(path, document, identity, encoding);
        return document;
    }

    bool Commit(const std::string& path, const char* function,
                const std::function<bool(ProfileDocument&)>& apply) {
        const std::wstring wide = win32::Wide(path);
        Handle lock(::CreateFileW((wide + L".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        OVERLAPPED whole{};
        if (!lock.valid() ||
            !::LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            Log(kLogError, "[%s] cannot lock '%s.lock', reason: '%s'.", function, path.c_str(),
                ErrorText(::GetLastError()).c_str());
            return false;
        }
        std::string text;
        Identity identity;
        Encoding encoding;
        DWORD error = 0;
        if (!ReadText(wide, text, identity, encoding, error)) {
            Log(kLogError, "[%s] cannot read '%s', reason: '%s'.", function, path.c_str(),
                ErrorText(error).c_str());
            return false;
        }
        ProfileDocument document = ProfileDocument::Parse(text);
        if (!apply(document)) {
            return true;
        }
        const std::wstring temporary = wide + L".tmp." + std::to_wstring(::GetCurrentProcessId()) +
                                       L"." + std::to_wstring(::GetCurrentThreadId());
        bool moved = WriteTemporary(temporary, Encode(document.Serialize(), encoding));
        error = moved ? ERROR_SUCCESS : ::GetLastError();
        for (int attempt = 0; moved && attempt < kReplaceAttempts; ++attempt) {
            if (::MoveFileExW(temporary.c_str(), wide.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                error = ERROR_SUCCESS;
                break;
            }
            error = ::GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
                break;
            }
            ::Sleep(10);
        }
        if (error != ERROR_SUCCESS) {
            ::DeleteFileW(temporary.c_str());
            Log(kLogError, "[%s] cannot rewrite '%s', reason: '%s'.", function, path.c_str(),
                ErrorText(error).c_str());
            return false;
        }
        std::lock_guard guard(mutex_);
        cache_.erase(path);  // the next read takes the new file's identity
        return true;
    }

  private:
    void Remember_(const std::string& path, std::shared_ptr<const ProfileDocument> document,
                   const Identity& identity, Encoding encoding) {
        std::lock_guard guard(mutex_);
        if (cache_.size() >= kMaxCachedFiles && cache_.find(path) == cache_.end()) {
            cache_.erase(cache_.begin());
        }
        cache_[path] = CachedFile{std::move(document), identity, encoding};
    }

    std::mutex mutex_;
    std::map<std::string, CachedFile> cache_;
    const std::shared_ptr<const ProfileDocument> empty_ = std::make_shared<ProfileDocument>();
};

}  // namespace

std::shared_ptr<const ProfileDocument> ReadProfileFile(const std::string& path) {
    return Store::Instance().Read(path);
}

bool CommitProfileFile(const std::string& path, const char* function,
                       const std::function<bool(ProfileDocument&)>& apply) {
    return Store::Instance().Commit(path, function, apply);
}

}  // namespace platform
