#include "common/log/Logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log/ArchiveLogFilesRotation.h"
#include "common/log/LogFile.h"
#include "platform/Time.h"

namespace {

constexpr const char* kFileModule = "file";
constexpr const char* kLevelNames[] = {"", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};

// Room for the time stamp (260, as the stamp buffer), the longest level name with ": ", the
// message (at most 32,767 characters and its terminating zero) and the closing line feed.
constexpr size_t kStampSize = 260;
constexpr size_t kLevelSize = 16;
constexpr size_t kMessageSize = 32768;
constexpr size_t kLineSize = kStampSize + kLevelSize + kMessageSize + 1;

Logger* g_instance = nullptr;
// Mirror of the current logger's threshold (0 without a logger), read without the lock so that
// lines below it cost no more than a load.
std::atomic<uint32_t> g_threshold{0};

std::recursive_mutex& LoggerLock() {
    // Never destroyed: threads still running at exit and static destructors may log.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

const char* LevelName(uint32_t level) {
    return level < std::size(kLevelNames) ? kLevelNames[level] : "";
}

size_t AppendDecimal(char* out, uint32_t value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i) {
        out[i] = digits[count - 1 - i];
    }
    return count;
}

// Creating the lock before main runs makes it exist from program start.
struct LockAtStart {
    LockAtStart() { LoggerLock(); }
} g_lockAtStart;

}  // namespace

Logger& Logger::getInstance() {
    std::lock_guard guard(LoggerLock());
    if (g_instance == nullptr) {
        g_instance = new Logger();
    }
    return *g_instance;
}

void Logger::releaseInstance() {
    std::lock_guard guard(LoggerLock());
    // Cleared first: a module that logs while it is destroyed meets a fresh, silent logger.
    Logger* instance = g_instance;
    g_instance = nullptr;
    g_threshold.store(0, std::memory_order_relaxed);
    delete instance;
}

Logger::~Logger() = default;

void Logger::addModule(const std::string& name, std::unique_ptr<LogModule> module) {
    std::lock_guard guard(LoggerLock());
    if (name.empty()) {
        return;
    }
    modules_[name] = std::move(module);
}

LogModule* Logger::getModule(const std::string& name) {
    std::lock_guard guard(LoggerLock());
    const auto found = modules_.find(name);
    return found == modules_.end() ? nullptr : found->second.get();
}

void Logger::setLevel(uint32_t level) {
    std::lock_guard guard(LoggerLock());
    level_ = level;
    if (this == g_instance) {
        g_threshold.store(level, std::memory_order_relaxed);
    }
}

uint32_t Logger::getLevel() {
    std::lock_guard guard(LoggerLock());
    return level_;
}

void Logger::enableFileArchive(bool enable) {
    std::lock_guard guard(LoggerLock());
    if (auto* file = dynamic_cast<LogFile*>(getModule(kFileModule))) {
        file->setArchive(enable);
    }
}

CArchiveLogFilesRotation& Logger::getFileRotation() {
    std::lock_guard guard(LoggerLock());
    if (auto* file = dynamic_cast<LogFile*>(getModule(kFileModule))) {
        return file->rotation();
    }
    static auto* spare = new CArchiveLogFilesRotation();
    return *spare;
}

size_t Logger::formatTimeStamp_(char* out) {
    // Time stamps are UTC, as the trailing "Z" says.
    const int64_t now = platform::CurrentUnixTime();
    if (now != cachedSecond_) {
        const platform::SystemTime t = platform::UnixTimeToUtc(now);
        const int length =
            std::snprintf(cachedTime_, sizeof(cachedTime_), "%04d-%02d-%02dT%02d:%02d:%02dZ",
                          t.year, t.month, t.day, t.hour, t.minute, t.second);
        cachedTimeLength_ =
            length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof(cachedTime_) - 1);
        cachedSecond_ = now;
    }
    // "<time> [tid:<id>] ", not zero-terminated: the line is passed on with its length.
    size_t n = cachedTimeLength_;
    std::copy_n(cachedTime_, n, out);
    std::copy_n(" [tid:", 6, out + n);
    n += 6;
    const uint32_t tid = platform::GetCurrentThreadId();
    // Printed as a signed decimal, like the "%d" it stands for.
    const auto signedTid = static_cast<int32_t>(tid);
    if (signedTid < 0) {
        out[n++] = '-';
        n += AppendDecimal(out + n, 0u - tid);
    } else {
        n += AppendDecimal(out + n, tid);
    }
    std::copy_n("] ", 2, out + n);
    return n + 2;
}

void Logger::writelogtofile(uint32_t level, const char* format, va_list args) {
    std::lock_guard guard(LoggerLock());
    if (modules_.empty()) {
        return;
    }
    // One stack buffer: the message is printed straight behind its prefix, never copied.
    char line[kLineSize];
    size_t length = formatTimeStamp_(line);
    const char* name = LevelName(level);
    const size_t nameLength = std::strlen(name);
    std::copy_n(name, nameLength, line + length);
    length += nameLength;
    line[length++] = ':';
    line[length++] = ' ';

    char* message = line + length;
    size_t messageLength = 0;
    if (format != nullptr) {
        va_list copy;
        va_copy(copy, args);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): `args` comes started from printlog
        const int printed = std::vsnprintf(message, kMessageSize, format, copy);
        va_end(copy);
        messageLength = printed < 0 ? 0 : std::min(static_cast<size_t>(printed), kMessageSize - 1);
    }
    length += messageLength;
    if (messageLength != 0 && message[messageLength - 1] != '\n') {
        line[length++] = '\n';
    }

    const std::string_view text(line, length);
    for (const auto& [moduleName, module] : modules_) {
        if (module) {
            module->write(text, level);
        }
    }
}

void Logger::log(uint32_t level, const char* format, va_list args) {
    if (!isEnabled(level)) {
        return;
    }
    // Held across lookup and write, so that releaseInstance cannot destroy the logger between.
    std::lock_guard guard(LoggerLock());
    Logger& logger = getInstance();
    const uint32_t threshold = logger.getLevel();
    if (threshold != 0 && level <= threshold) {
        logger.writelogtofile(level, format, args);
    }
}

bool Logger::isEnabled(uint32_t level) {
    const uint32_t threshold = g_threshold.load(std::memory_order_relaxed);
    return threshold != 0 && level <= threshold;
}
