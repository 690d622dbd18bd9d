// Profile files on POSIX: a per-process cache of parsed files for reads, and locked, atomic
// rewrites for writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Log.h"
#include "platform/ProfileFileStore.h"
#include "platform/SystemError.h"
#include "platform/Text.h"
#include "platform/posix/WriteAll.h"

namespace platform {

namespace {

constexpr uint32_t kLogError = 1;
constexpr uint32_t kLogWarning = 2;
// Far beyond any real profile file; each line costs a few dozen bytes once parsed, so both
// limits keep a corrupt file from taking the memory of the program that reads it.
constexpr off_t kMaxFileSize = off_t{32} << 20;
constexpr size_t kMaxLines = size_t{1} << 21;
constexpr size_t kMaxCachedFiles = 16;
constexpr mode_t kNewFileMode = 0644;
constexpr std::string_view kTemporaryInfix = ".tmp.";

std::string ErrorText(int error) {
    return "[" + std::to_string(error) + "]" + SystemMessage(static_cast<uint32_t>(error));
}

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// What tells one version of a file from another without reading it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t mtime = 0;
    long mtimeNanoseconds = 0;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Reads a whole open file; a file that changes while it is read gets a zero identity, so that it
// is read again next time.
int ReadOpenFile(int fd, std::string& text, Identity& identity) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat before {};
        if (fstat(fd, &before) != 0) {
            return errno;
        }
        if (!S_ISREG(before.st_mode)) {
            return EINVAL;
        }
        if (before.st_size > kMaxFileSize) {
            return EFBIG;
        }
        text.resize(static_cast<size_t>(before.st_size) + 1);
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        size_t lines = 0;
        for (const char* p = text.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p))) !=
             nullptr;
             ++p) {
            if (++lines > kMaxLines) {
                return EFBIG;
            }
        }
        struct stat after {};
        if (fstat(fd, &after) != 0) {
            return errno;
        }
        if (IdentityOf(before) == IdentityOf(after) &&
            done == static_cast<size_t>(before.st_size)) {
            identity = IdentityOf(after);
            return 0;
        }
    }
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
        return EFBIG;
    }
    identity = {};
    return 0;
}

struct CachedFile {
    Identity identity;
    // Holding the file open keeps its inode allocated, so no later file can get the same inode
    // number and pass for the cached version.
    UniqueFd pin;
    // Handed out as const; a writer may take it over when no reader holds it.
    std::shared_ptr<ProfileDocument> document;
    uint64_t lastUse = 0;
    int lastError = 0;  // the read failure logged last, so that each is logged once
};

class ProfileFileStore {
  public:
    static ProfileFileStore& Instance() {
        // Never destroyed: threads may still read profiles while the process exits.
        static auto* store = new ProfileFileStore;
        return *store;
    }

    std::shared_ptr<const ProfileDocument> Read(const std::string& path);
    // Applies the edits to the current file under the lock; `apply` tells whether it changed.
    bool Commit(const std::string& path, const char* function,
                const std::function<bool(ProfileDocument&)>& apply);

  private:
    CachedFile& Entry_(const std::string& path);
    UniqueFd Lock_(const std::string& path, const char* function);
    void RemoveStaleTemporaries_(int directory, const std::string& base, const char* function);

    std::mutex mutex_;
    std::map<std::string, CachedFile> cache_;
    uint64_t uses_ = 0;
    const std::shared_ptr<const ProfileDocument> empty_ = std::make_shared<ProfileDocument>();
};

CachedFile& ProfileFileStore::Entry_(const std::string& path) {
    auto found = cache_.find(path);
    if (found == cache_.end()) {
        if (cache_.size() >= kMaxCachedFiles) {
            auto oldest = cache_.begin();
            for (auto it = cache_.begin(); it != cache_.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse) {
                    oldest = it;
                }
            }
            cache_.erase(oldest);
        }
        found = cache_.emplace(path, CachedFile{}).first;
    }
    found->second.lastUse = ++uses_;
    return found->second;
}

std::shared_ptr<const ProfileDocument> ProfileFileStore::Read(const std::string& path) {
    std::lock_guard lock(mutex_);
    CachedFile& entry = Entry_(path);
    struct stat st {};
    int error = 0;
    if (stat(path.c_str(), &st) != 0) {
        error = errno;
    } else if (entry.document != nullptr && entry.pin.valid() && entry.identity == IdentityOf(st)) {
        return entry.document;
    }
    std::string text;
    Identity identity;
    UniqueFd fd;
    if (error == 0) {
        fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        error = fd.valid() ? ReadOpenFile(fd.get(), text, identity) : errno;
    }
    entry.identity = {};
    entry.pin.reset();
    entry.document = nullptr;
    if (error == ENOENT || error == ENOTDIR) {
        entry.lastError = 0;
        return empty_;  // a missing file reads as defaults
    }
    if (error != 0) {
        if (error != entry.lastError) {
            Log(kLogError, "[%s] cannot read '%s', reason: '%s'.", "ProfileFileStore::Read",
                path.c_str(), ErrorText(error).c_str());
        }
        entry.lastError = error;
        return empty_;
    }
    entry.lastError = 0;
    entry.document = std::make_shared<ProfileDocument>(ProfileDocument::Parse(text));
    entry.identity = identity;
    entry.pin = std::move(fd);
    return entry.document;
}

UniqueFd ProfileFileStore::Lock_(const std::string& path, const char* function) {
    std::string lockPath = path + ".lock";
    for (int attempt = 0; attempt < 16; ++attempt) {
        UniqueFd fd(open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
        if (!fd.valid()) {
            break;
        }
        int result;
        while ((result = flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            break;
        }
        // The lock is only shared with processes that opened the same inode: if the lock file
        // was replaced meanwhile, lock the new one.
        struct stat held {};
        struct stat current {};
        if (fstat(fd.get(), &held) == 0 && stat(lockPath.c_str(), &current) == 0 &&
            held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
            if ((held.st_mode & 0777) != 0644 && held.st_uid == geteuid()) {
                fchmod(fd.get(), 0644);  // readable by every writer despite a narrow umask
            }
            return fd;
        }
    }
    Log(kLogError, "[%s] cannot lock '%s', reason: '%s'.", function, lockPath.c_str(),
        ErrorText(errno).c_str());
    return UniqueFd();
}

// Every writer holds the lock while its temporary file exists, so under the lock any
// temporary of this file is left over from a writer that died.
void ProfileFileStore::RemoveStaleTemporaries_(int directory, const std::string& base,
                                               const char* function) {
    int scan = dup(directory);
    if (scan < 0) {
        return;
    }
    DIR* dir = fdopendir(scan);
    if (dir == nullptr) {
        close(scan);
        return;
    }
    std::string prefix = base + std::string(kTemporaryInfix);
    while (dirent* item = readdir(dir)) {
        std::string_view name(item->d_name);
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
            if (unlinkat(directory, item->d_name, 0) == 0) {
                Log(kLogWarning, "[%s] removed the stale temporary file '%s'.", function,
                    item->d_name);
            }
        }
    }
    closedir(dir);
}

bool ProfileFileStore::Commit(const std::string& path, const char* function,
                              const std::function<bool(ProfileDocument&)>& apply) {
    size_t slash = path.rfind('/');
    std::string directoryPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        Log(kLogError, "[%s] '%s' names no file.", function, path.c_str());
        return false;
    }
    UniqueFd lock = Lock_(path, function);
    if (!lock.valid()) {
        return false;
    }

    // The current file, read under the lock: the cached document when it is still the same file,
    // taken over when no reader holds it, copied otherwise.
    std::shared_ptr<ProfileDocument> document;
    mode_t mode = kNewFileMode;
    bool existed = false;
    struct stat st {};
    Identity readIdentity;  // of the version the document holds
    UniqueFd current(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!current.valid() && errno != ENOENT) {
        Log(kLogError, "[%s] cannot read '%s', reason: '%s'.", function, path.c_str(),
            ErrorText(errno).c_str());
        return false;
    }
    if (current.valid()) {
        existed = true;
        if (fstat(current.get(), &st) != 0) {
            Log(kLogError, "[%s] cannot read '%s', reason: '%s'.", function, path.c_str(),
                ErrorText(errno).c_str());
            return false;
        }
        mode = st.st_mode & 07777;
        {
            std::lock_guard guard(mutex_);
            auto found = cache_.find(path);
            if (found != cache_.end() && found->second.document != nullptr &&
                found->second.pin.valid() && found->second.identity == IdentityOf(st)) {
                // Readers copy the pointer only under this mutex, so a count of one stays one.
                readIdentity = found->second.identity;
                if (found->second.document.use_count() == 1) {
                    document = std::move(found->second.document);
                } else {
                    document = std::make_shared<ProfileDocument>(*found->second.document);
                }
            }
        }
        if (document == nullptr) {
            std::string text;
            if (int error = ReadOpenFile(current.get(), text, readIdentity); error != 0) {
                // Rewriting what could not be read would lose it.
                Log(kLogError, "[%s] cannot read '%s', reason: '%s'.", function, path.c_str(),
                    ErrorText(error).c_str());
                return false;
            }
            document = std::make_shared<ProfileDocument>(ProfileDocument::Parse(text));
        }
    } else {
        document = std::make_shared<ProfileDocument>();
    }

    if (!apply(*document)) {
        if (existed) {
            // Unchanged, so still the cached version of the file.
            std::lock_guard guard(mutex_);
            CachedFile& entry = Entry_(path);
            entry.document = std::move(document);
            entry.identity = readIdentity;
            entry.pin = std::move(current);
        }
        return true;  // nothing to rewrite
    }
    std::string text = document->Serialize();

    UniqueFd directory(open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        Log(kLogError, "[%s] cannot open the directory of '%s', reason: '%s'.", function,
            path.c_str(), ErrorText(errno).c_str());
        return false;
    }
    RemoveStaleTemporaries_(directory.get(), base, function);

    std::string temporary = path + std::string(kTemporaryInfix) + "XXXXXX";
    UniqueFd out(mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) {
        Log(kLogError, "[%s] cannot create a temporary file for '%s', reason: '%s'.", function,
            path.c_str(), ErrorText(errno).c_str());
        return false;
    }
    struct stat written {};
    bool ok = WriteAll(out.get(), text) && fchmod(out.get(), mode) == 0;
    if (ok && existed && (st.st_uid != geteuid() || st.st_gid != getegid())) {
        // Keep the owner when allowed (a root writer); otherwise the file becomes ours.
        (void)fchown(out.get(), st.st_uid, st.st_gid);
    }
    ok = ok && fsync(out.get()) == 0 && fstat(out.get(), &written) == 0;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        Log(kLogError, "[%s] cannot write '%s', reason: '%s'.", function, path.c_str(),
            ErrorText(error).c_str());
        return false;
    }
    if (fsync(directory.get()) != 0) {
        Log(kLogWarning, "[%s] cannot sync the directory of '%s', reason: '%s'.", function,
            path.c_str(), ErrorText(errno).c_str());
    }

    if (document->StorageSize() > text.size() + text.size() / 2 + 4096) {
        document->Compact();  // drop the text of replaced lines
    }
    std::lock_guard guard(mutex_);
    CachedFile& entry = Entry_(path);
    entry.document = std::move(document);
    entry.identity = IdentityOf(written);
    entry.pin = std::move(out);
    entry.lastError = 0;
    return true;
}

}  // namespace

std::shared_ptr<const ProfileDocument> ReadProfileFile(const std::string& path) {
    return ProfileFileStore::Instance().Read(path);
}

bool CommitProfileFile(const std::string& path, const char* function,
                       const std::function<bool(ProfileDocument&)>& apply) {
    return ProfileFileStore::Instance().Commit(path, function, apply);
}

}  // namespace platform
