/*
 * Builds dump file paths without the C library's time functions. SetPrefix stores the fixed start
 * of the path once, and each Format call writes the time stamp and extension after it in the same
 * buffer. Local time is the Unix time plus an offset that RefreshUtcOffset took earlier, turned
 * into a date by CivilFromUnixTime's integer arithmetic, which UnixTimeFromCivil undoes.
 */
#include "common/crash/DumpFileName.h"

#include <cstring>

namespace {

// Division rounding towards minus infinity instead of C++'s truncation: FloorDiv(-7, 2) gives -3 -
// 1 = -4, so times before 1970 fall into the earlier day and era.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a date, counting years from March so that leap days come last.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // January and February belong to the previous March-based year. For 1970-01-01 this gives year
    // 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, and 4 * 146097 + 135080 =
    // 719468, which the last line maps to 0.
    year -= month <= 2 ? 1 : 0;
    int64_t era = FloorDiv(year, 400);
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Appends `value` with at least `digits` digits; false when it does not fit.
bool AppendNumber(char* out, size_t capacity, size_t& used, int64_t value, int digits) {
    char text[24];
    size_t length = 0;
    bool negative = value < 0;
    // Negated as unsigned so the most negative value has a magnitude too; zero padding goes before
    // the sign, so -5 with 2 digits reads "-05".
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        text[length++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (length < static_cast<size_t>(digits)) {
        text[length++] = '0';
    }
    if (negative) {
        text[length++] = '-';
    }
    if (used + length > capacity) {
        return false;
    }
    while (length > 0) {
        out[used++] = text[--length];
    }
    return true;
}

bool AppendText(char* out, size_t capacity, size_t& used, std::string_view text) {
    if (used + text.size() > capacity) {
        return false;
    }
    std::memcpy(out + used, text.data(), text.size());
    used += text.size();
    return true;
}

}  // namespace

platform::SystemTime CivilFromUnixTime(int64_t unixSeconds) {
    // Floor division keeps the second of day in 0..86399: -1 gives day -1 and second 86399, that
    // is 1969-12-31 23:59:59.
    int64_t days = FloorDiv(unixSeconds, 86400);
    int64_t secondOfDay = unixSeconds - days * 86400;
    days += 719468;
    int64_t era = FloorDiv(days, 146097);
    int64_t dayOfEra = days - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return platform::SystemTime{static_cast<int>(year),
                                month,
                                day,
                                static_cast<int>(secondOfDay / 3600),
                                static_cast<int>(secondOfDay / 60 % 60),
                                static_cast<int>(secondOfDay % 60),
                                0};
}

int64_t UnixTimeFromCivil(const platform::SystemTime& time) {
    return DaysFromCivil(time.year, time.month, time.day) * 86400 + int64_t{time.hour} * 3600 +
           int64_t{time.minute} * 60 + time.second;
}

// Room for the time stamp and extension: "-YYYY.MM.DD-hh.mm.ss.dmp".
constexpr size_t kSuffixLength = 24;

bool CDumpFileName::SetPrefix(std::string_view pathPrefix) {
    size_t used = 0;
    // The prefix keeps kSuffixLength bytes free, so Format's stamp with a four-digit year fits,
    // and path_ has one more byte for the terminator.
    if (!AppendText(path_, kMaxPath - kSuffixLength, used, pathPrefix)) {
        prefixLength_ = 0;
        path_[0] = '\0';
        return false;
    }
    prefixLength_ = used;
    path_[used] = '\0';
    return true;
}

bool CDumpFileName::SetPrefix(std::string_view directory, std::string_view programName,
                              std::string_view versionText) {
    size_t used = 0;
    // The directory is joined without a separator, so it must end with one; a failure leaves an
    // empty prefix rather than a partial one.
    if (!AppendText(path_, kMaxPath - kSuffixLength, used, directory) ||
        !AppendText(path_, kMaxPath - kSuffixLength, used, programName) ||
        !AppendText(path_, kMaxPath - kSuffixLength, used, "-") ||
        !AppendText(path_, kMaxPath - kSuffixLength, used, versionText)) {
        prefixLength_ = 0;
        path_[0] = '\0';
        return false;
    }
    prefixLength_ = used;
    path_[used] = '\0';
    return true;
}

void CDumpFileName::RefreshUtcOffset() {
    int64_t now = platform::CurrentUnixTime();
    // Local time read as if it were UTC, minus the real UTC time: two hours ahead of UTC gives
    // 7200. The atomic store lets a fatal handler on another thread read it.
    SetUtcOffset(static_cast<int32_t>(UnixTimeFromCivil(platform::UnixTimeToLocal(now)) - now));
}

const char* CDumpFileName::Format(int64_t unixTime) {
    platform::SystemTime local = CivilFromUnixTime(unixTime + utcOffset_.load());
    // Writing restarts at the end of the prefix on each call, so one prefix serves every dump. For
    // 2014-03-07 16:05:09 the loop writes "-2014.03.07-16.05.09", then ".dmp" follows.
    size_t used = prefixLength_;
    const int64_t fields[] = {local.year, local.month,  local.day,
                              local.hour, local.minute, local.second};
    const char* separators[] = {"-", ".", ".", "-", ".", "."};
    for (size_t i = 0; i < 6; ++i) {
        if (!AppendText(path_, kMaxPath, used, separators[i]) ||
            !AppendNumber(path_, kMaxPath, used, fields[i], 2)) {
            return nullptr;
        }
    }
    if (!AppendText(path_, kMaxPath, used, ".dmp")) {
        return nullptr;
    }
    path_[used] = '\0';
    return path_;
}
