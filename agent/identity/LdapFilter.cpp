/*
 * Escapes values for LDAP search filters through one helper that writes a backslash and two
 * lowercase hex digits for a byte.
 */
#include "agent/identity/LdapFilter.h"

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '\\';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

}  // namespace

std::string EscapeLdapFilterValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            AppendEscaped(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

std::string EscapeLdapFilterBytes(std::string_view bytes) {
    std::string out;
    // Each byte becomes exactly three characters, e.g. 0x2a becomes "\2a", so this reserve is
    // exact.
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        AppendEscaped(out, static_cast<unsigned char>(c));
    }
    return out;
}
