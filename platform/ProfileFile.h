#pragma once
// Profile (INI) files with the semantics of the Windows profile functions, shared safely by
// every process that writes them.
//
// On disk a profile file is UTF-8 text; a byte order mark is skipped and kept; lines end in
// "\r\n" or "\n", and new lines take the ending of the file's first line ("\n" for a file this
// layer creates). Untouched lines, comments included, stay byte for byte.
//
// Every write takes an exclusive lock on "<file>.lock" (never delete it while programs run),
// reads the current file, applies the change and replaces the file by a synced temporary file
// "<file>.tmp.XXXXXX" renamed over it, keeping the file's mode (0644 for a new file) and owner.
// So concurrent writers never lose each other's keys and a crash at any moment leaves either the
// old or the new file; a temporary left by a killed writer is removed by the next write.
// Reads use a per-process cache of the parsed file, checked against the file's identity on
// every call. Files over 32 MiB or 2 Mi lines are refused (read as missing, never rewritten).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProfileDocument.h"

namespace platform {

// Copies the value of `key` in `section` into `buffer`, cut to size - 1 characters; the result
// is the number of characters copied. A missing key gives `deflt` (null: "") without its
// trailing blanks. A null section lists the section names, a null key the keys of the section
// (the default when it has none), as NUL-terminated names followed by one more NUL; a list that
// does not fit is cut and ends in two NULs, and the result is then size - 2.
uint32_t GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                                  const char16_t* deflt, char16_t* buffer, uint32_t size,
                                  const char16_t* file);

// The value as an integer (see ParseProfileInt): a missing or empty value gives `deflt`,
// text without digits gives 0. Negative numbers come back as their 32-bit pattern.
uint32_t GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int32_t deflt,
                               const char16_t* file);

// Sets a value, creating the section at the end of the file and the key at the end of its
// section. A null key deletes the whole section, a null value deletes the key. A section, key
// or value holding a line break, or a key that would read back as something else (starting
// with '[' or ';', holding '='), is refused with an ERROR line and the file is left unchanged.
bool WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* file);

// The whole value, never cut (quotes and blanks dropped as above); `deflt` when missing.
std::u16string GetProfileString(std::u16string_view file, std::u16string_view section,
                                std::u16string_view key, std::u16string_view deflt = {});
int32_t GetProfileInt(std::u16string_view file, std::u16string_view section,
                      std::u16string_view key, int32_t deflt);

// Writes collected and then applied under one lock as one rewrite of the file, in order. Each
// writeString has the null semantics of WritePrivateProfileStringW; a refused write returns
// false, is logged and left out, and the others still go. commit applies and empties the batch;
// it returns false when the file could not be rewritten (nothing of the batch is then written).
// Uncommitted writes are dropped with the object.
class ProfileBatch {
  public:
    explicit ProfileBatch(std::u16string_view file);

    bool writeString(const char16_t* section, const char16_t* key, const char16_t* value);
    bool commit();
    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        ProfileEdit::Kind kind;
        uint32_t section;  // offsets into text_; each field's length follows it
        uint32_t sectionLength;
        uint32_t key;
        uint32_t keyLength;
        uint32_t value;
        uint32_t valueLength;
    };

    std::u16string file_;
    std::u16string text_;  // the texts of all entries, one after another
    std::vector<Entry> entries_;
};

}  // namespace platform
