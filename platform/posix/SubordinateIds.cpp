/*
 * Maps a uid that has no account of its own to the owner of the /etc/subuid range that holds it.
 * The parsed file lives in one process-wide cache guarded by a mutex. Each lookup stats the file
 * and reparses only when its device, inode, size or modification time differ from the cached ones.
 * The matching owner is copied out under the lock and resolved after it is released: through
 * LookupAccountUid when written as a uid, otherwise as a bare account name. NameOfUid tries the
 * uid's own account first and falls back to this lookup.
 */
#include "platform/posix/SubordinateIds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/posix/AccountUid.h"

namespace platform {

namespace {

// A file of more lines is read up to here: the ranges of this many users.
constexpr size_t kMaxRanges = 65536;
// A larger file has only its first 4 MiB parsed.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

// Accepts only a whole, non-empty decimal that fits 32 bits: from_chars takes no sign or leading
// space, and the ptr check rejects trailing text, so "12x" and "" both fail.
bool ParseNumber(const std::string& text, uint32_t& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// The cached parse plus the stat fields identifying the file it came from; read stays false while
// the file is absent, so a later lookup parses it once it appears.
struct SubuidFile {
    std::mutex lock;
    bool read = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    off_t size = -1;
    std::vector<SubordinateRange> ranges;
};

SubuidFile& TheFile() {
    static SubuidFile file;
    return file;
}

}  // namespace

std::vector<SubordinateRange> ParseSubordinateIds(const std::string& text) {
    std::vector<SubordinateRange> ranges;
    std::istringstream lines(text);
    std::string line;
    // Only accepted ranges count toward kMaxRanges; skipped lines don't.
    while (ranges.size() < kMaxRanges && std::getline(lines, line)) {
        const size_t first = line.find(':');
        // second stays npos when there is no first colon, so one check rejects any line with fewer
        // than two colons.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        // An empty owner is skipped here; an empty first field fails ParseNumber below, and any
        // further colon lands in the count text and fails it too.
        if (second == std::string::npos || first == 0) {
            continue;
        }
        SubordinateRange range;
        range.owner = line.substr(0, first);
        std::string count = line.substr(second + 1);
        // Only the count is trimmed, so CRLF files parse: "alice:100000:65536\r" gives count
        // 65536.
        while (!count.empty() && (count.back() == '\r' || count.back() == ' ')) {
            count.pop_back();
        }
        if (!ParseNumber(line.substr(first + 1, second - first - 1), range.first) ||
            !ParseNumber(count, range.count) || range.count == 0) {
            continue;
        }
        ranges.push_back(std::move(range));
    }
    return ranges;
}

bool SubordinateOwnerName(uint32_t uid, std::u16string& name) {
    const std::string path = HostPath("/etc/subuid");
    struct stat status {};
    // A failed stat counts as an absent file: the cache is emptied and no uid gets an owner.
    const bool present = ::stat(path.c_str(), &status) == 0;
    std::string owner;
    {
        SubuidFile& file = TheFile();
        std::lock_guard<std::mutex> guard(file.lock);
        const bool same = file.read && present && file.device == status.st_dev &&
                          file.inode == status.st_ino && file.size == status.st_size &&
                          file.modified.tv_sec == status.st_mtim.tv_sec &&
                          file.modified.tv_nsec == status.st_mtim.tv_nsec;
        if (!same) {
            file.ranges.clear();
            file.read = present;
            if (present) {
                file.device = status.st_dev;
                file.inode = status.st_ino;
                file.size = status.st_size;
                file.modified = status.st_mtim;
                std::ifstream in(path, std::ios::binary);
                // gcount trims the buffer when the file shrank or could not be read, so an
                // unreadable file parses as empty text.
                std::string text(std::min(static_cast<size_t>(status.st_size), kMaxFileBytes),
                                 '\0');
                in.read(text.data(), static_cast<std::streamsize>(text.size()));
                text.resize(static_cast<size_t>(in.gcount()));
                file.ranges = ParseSubordinateIds(text);
            }
        }
        for (const auto& range : file.ranges) {
            // Written as a difference so first plus count never overflows: first 100000, count
            // 65536 holds uid 165535 (difference 65535) but not 165536. The first matching line
            // wins.
            if (uid >= range.first && uid - range.first < range.count) {
                owner = range.owner;
                break;
            }
        }
    }
    if (owner.empty()) {
        errno = ENOENT;
        return false;
    }
    uint32_t ownerUid = 0;
    if (ParseNumber(owner, ownerUid)) {
        // A range may name its owner by uid; a uid inside a range is never its own owner.
        return ownerUid != uid && LookupAccountUid(ownerUid, name);
    }
    name = FromUtf8(BareAccountName(owner));
    return true;
}

bool NameOfUid(uint32_t uid, std::u16string& name) {
    return LookupAccountUid(uid, name) || SubordinateOwnerName(uid, name);
}

}  // namespace platform
