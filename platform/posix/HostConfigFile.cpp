/*
 * Turns an INI-like host configuration file into a stream of key lines for a caller's callback,
 * using fixed stack buffers only. ReadHostConfigFile pulls logical lines through ReadLogicalLine,
 * trims them, and tracks the current section and the krb5-style block depth. It hands each
 * remaining key line, with its section and outermost block name, to the handler. HostConfigNameIs
 * supplies the loose name matching that handlers apply to those fields, and CopyHostConfigText the
 * bounded copy used for section and block names.
 */
#include "platform/posix/HostConfigFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Room for one logical line, continuations and terminator included; a line needing more is skipped
// whole.
constexpr size_t kLineSize = 4096;
// A section or block name of 256 bytes or more does not fit and is stored as empty.
constexpr size_t kNameSize = 256;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Leading blanks are skipped by moving the pointer and trailing ones are cut by writing
// terminators in place, so the text must be writable.
char* Trim(char* text) {
    while (IsBlank(*text)) {
        ++text;
    }
    size_t length = std::strlen(text);
    while (length > 0 && IsBlank(text[length - 1])) {
        text[--length] = '\0';
    }
    return text;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsIgnoredInName(char c) {
    return c == ' ' || c == '\t' || c == '_';
}

// One logical line: a physical line plus its backslash continuations. False at the end of the
// file; `overlong` tells a line that did not fit (it has been read past and is to be skipped).
bool ReadLogicalLine(FILE* file, char* line, bool& overlong) {
    // Bytes already joined from earlier physical lines; the next fgets appends right after them.
    size_t used = 0;
    overlong = false;
    bool any = false;
    for (;;) {
        // Returning `any` means end of file in the middle of a continuation still yields the part
        // joined so far, while end of file before anything was read ends the caller's loop.
        if (std::fgets(line + used, static_cast<int>(kLineSize - used), file) == nullptr) {
            return any;
        }
        any = true;
        size_t length = used + std::strlen(line + used);
        // No newline while not at end of file means fgets filled the buffer; a last line without a
        // newline is not overlong because feof is already set.
        if (length > 0 && line[length - 1] != '\n' && !std::feof(file)) {
            // The buffer is full before the line ended: drop the rest of the physical line.
            overlong = true;
            int c;
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
            return true;
        }
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
            line[--length] = '\0';
        }
        // A trailing backslash becomes a blank and the next physical line is appended: "a = b \"
        // followed by "c" gives "a = b  c". The length test keeps at least two bytes free so fgets
        // can still read a character.
        if (length > 0 && line[length - 1] == '\\' && length + 1 < kLineSize) {
            line[length - 1] = ' ';
            used = length;
            continue;
        }
        return true;
    }
}

}  // namespace

// Both strings are walked in step, skipping blanks and underscores on each side before every
// comparison, so "netbios_name" matches "NetBIOS Name"; they are equal only when both run out
// together.
bool HostConfigNameIs(const char* text, const char* name) {
    for (;;) {
        while (IsIgnoredInName(*text)) {
            ++text;
        }
        while (IsIgnoredInName(*name)) {
            ++name;
        }
        if (*text == '\0' || *name == '\0') {
            return *text == *name;
        }
        if (LowerAscii(*text) != LowerAscii(*name)) {
            return false;
        }
        ++text;
        ++name;
    }
}

// The text needs length plus one bytes: with size 4, "abc" fits, while "abcd" leaves out empty and
// returns false.
bool CopyHostConfigText(char* out, size_t size, const char* text) {
    const size_t length = std::strlen(text);
    if (size == 0) {
        return false;
    }
    if (length >= size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text, length + 1);
    return true;
}

HostConfigRead ReadHostConfigFile(const char* path, HostConfigLineHandler handler, void* context) {
    // The "e" flag, a glibc extension, opens the stream close-on-exec so its descriptor is not
    // inherited by programs this process starts.
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        // A missing file, or a path component that is not a directory, counts as Missing; every
        // other open failure is Unreadable.
        return errno == ENOENT || errno == ENOTDIR ? HostConfigRead::Missing
                                                   : HostConfigRead::Unreadable;
    }
    char line[kLineSize];
    char section[kNameSize] = "";
    char block[kNameSize] = "";
    int depth = 0;
    bool overlong = false;
    while (ReadLogicalLine(file, line, overlong)) {
        if (overlong) {
            continue;
        }
        char* text = Trim(line);
        if (*text == '\0' || *text == '#' || *text == ';') {
            continue;
        }
        // A header without a closing bracket is ignored and the previous section stays in force; a
        // valid header also ends any open block.
        if (*text == '[') {
            char* close = std::strchr(text, ']');
            if (close != nullptr) {
                *close = '\0';
                (void)CopyHostConfigText(section, sizeof section, Trim(text + 1));
                block[0] = '\0';
                depth = 0;
            }
            continue;
        }
        // Only the brace that closes the outermost block clears the block name; nested closing
        // braces just lower the depth.
        if (*text == '}') {
            if (depth > 0 && --depth == 0) {
                block[0] = '\0';
            }
            continue;
        }
        // The split is at the first "=", so a value may itself contain "="; a line without one
        // becomes a key with an empty value.
        char* equals = std::strchr(text, '=');
        const char* value = "";
        if (equals != nullptr) {
            *equals = '\0';
            value = Trim(equals + 1);
        }
        const char* key = Trim(text);
        // A value of exactly "{" opens a block, and only the outermost name is kept, so lines
        // inside nested blocks report the outer block.
        if (std::strcmp(value, "{") == 0) {
            if (depth++ == 0) {
                (void)CopyHostConfigText(block, sizeof block, key);
            }
            continue;
        }
        handler(context, HostConfigLine{section, block, key, value});
    }
    // The error flag and errno are both captured before fclose, which may change errno itself.
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    (void)std::fclose(file);
    if (failed) {
        errno = error;
        return HostConfigRead::Unreadable;
    }
    return HostConfigRead::Read;
}

}  // namespace platform
