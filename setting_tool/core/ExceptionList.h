#pragma once
// The destination exception list as section [Exception] of "DAZaver.ini" holds it.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ProfileFile.h"

enum ExceptionType : int { kHostIp = 0, kNetworkIp = 1, kRangeIp = 2 };

// Hosts in wide-character order without duplicates; networks and ranges in insertion order,
// each entry with its type number.
struct ExceptionCollections {
    std::set<std::u16string> hosts;
    std::vector<std::pair<int, std::u16string>> networks;
    std::vector<std::pair<int, std::u16string>> ranges;

    bool operator==(const ExceptionCollections&) const = default;
};

struct ExceptionRow {
    ExceptionType type = kHostIp;
    std::u16string text;  // "a.b.c.d", or two such joined by "-"

    bool operator==(const ExceptionRow&) const = default;
};

// The list's label of a type (strings 112 to 114) and back; false for any other text.
const char* ExceptionTypeLabel(ExceptionType type);
bool ExceptionTypeFromLabel(std::string_view label, ExceptionType& type);

// The rows of the list: hosts in set order, then networks, then ranges.
std::vector<ExceptionRow> ExceptionRows(const ExceptionCollections& collections);

// Section [Exception] of `file`; missing keys and empty values are skipped.
ExceptionCollections LoadExceptionList(const std::u16string& file);

// One entry: the type's count key = index + 1, then its indexed key = text, in that order.
void WriteExceptionEntry(platform::ProfileBatch& batch, ExceptionType type, int index,
                         const std::u16string& text);

// Replaces the whole section with the collections, as one rewrite of the file; a type without
// entries gets no keys. False (logged) when the file could not be written.
bool RewriteExceptionSection(const std::u16string& file, const ExceptionCollections& collections);
