/*
 * Builds the log path "<moduleDirectory><sep>LOG<sep><logFileName>" in wide characters and
 * converts it to the system code page. It then creates the directory, registers a LogFile as the
 * module "file" and configures archiving. The module must be added before enableFileArchive and
 * getFileRotation run, because both act on the module "file". Without it they would reach only the
 * spare rotation.
 */
#include "common/log/LoggerSetup.h"

#include <memory>

#include "common/log/ArchiveLogFilesRotation.h"
#include "common/log/LogFile.h"
#include "common/log/Logger.h"
#include "platform/FileSystem.h"
#include "platform/Module.h"
#include "platform/Text.h"

namespace {

constexpr const char* kFileModule = "file";

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

}  // namespace

// 3 gives 3, 5 and 9 give 5, -1 gives 5, and 0 stays 0, which writes nothing.
uint32_t ClampLogLevel(int64_t configured) {
    // A negative value read as unsigned is far above 5.
    if (configured < 0 || configured >= kMaxLogLevel) {
        return kMaxLogLevel;
    }
    return static_cast<uint32_t>(configured);
}

bool SetUpLogger(const LoggerSettings& settings) {
    Logger& logger = Logger::getInstance();
    logger.setLevel(ClampLogLevel(settings.level));

    // Built in wide characters, handed to the file layer in the system code page.
    std::u16string directory = settings.moduleDirectory;
    // A separator is added only when one is missing, so "C:\App\" and "C:\App" both lead to
    // "C:\App\LOG".
    if (!directory.empty() && !IsSeparator(directory.back())) {
        directory += platform::kPathSeparator;
    }
    directory += u"LOG";
    const std::u16string widePath = directory + platform::kPathSeparator + settings.logFileName;
    std::string logDirectory;
    std::string logPath;
    uint32_t error = 0;
    // A failed conversion returns before any file module is added, although the threshold has
    // already been set.
    if (!platform::WideToAnsi(directory, logDirectory, &error) ||
        !platform::WideToAnsi(widePath, logPath, &error)) {
        return false;
    }
    // The result is ignored: a failure shows up only as a log file that does not open.
    platform::CreateDirectory(logDirectory);

    auto file = std::make_unique<LogFile>(logPath, settings.megabytes, settings.keepBackup);
    // Read before the move, which leaves `file` empty.
    const bool open = file->isOpen();
    logger.addModule(kFileModule, std::move(file));

    if (settings.archive) {
        logger.enableFileArchive(true);
        CArchiveLogFilesRotation& rotation = logger.getFileRotation();
        rotation.SetLogFilePath(logPath);
        rotation.SetMaxArchiveNum(settings.maxArchives);
        rotation.SetArchiveSubDir(settings.archiveSubDirectory);
        rotation.SetArchiveType(CArchiveLogFilesRotation::kArchiveTypeGzip);
    }
    return open;
}
