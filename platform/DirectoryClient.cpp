// The parts of the directory connection that do not depend on the client library.
#include "platform/DirectoryClient.h"

#include "platform/DirectoryText.h"

namespace platform {

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        x = x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x;
        y = y >= 'A' && y <= 'Z' ? static_cast<char>(y - 'A' + 'a') : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool IsValidHostText(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || c == '/' || c == '?' || c == '#' || c == '%' || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

const std::vector<std::string>* DirectoryEntry::Find(std::string_view name) const {
    for (const DirectoryAttribute& attribute : attributes) {
        if (EqualsAsciiIgnoreCase(attribute.name, name)) {
            return &attribute.values;
        }
    }
    return nullptr;
}

bool DirectoryConnection::Fail_(int code) {
    error_ = code;
    return false;
}

std::string DirectoryConnection::LastErrorText() const {
    return DirectoryErrorText(error_);
}

bool DirectoryConnection::ReadRootDse(const std::vector<std::string>& attributes,
                                      DirectoryEntry& entry) {
    std::vector<DirectoryEntry> entries;
    if (!Search("", DirectoryScope::Base, "(objectClass=*)", attributes, entries, 1)) {
        return false;
    }
    if (entries.empty()) {
        return Fail_(kDirectoryNoSuchObject);
    }
    entry = std::move(entries.front());
    return true;
}

}  // namespace platform
