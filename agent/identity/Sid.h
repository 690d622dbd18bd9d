#pragma once
// The binary form of a security identifier as the directory stores it: revision 1, a count of
// sub-authorities (at most 15), a 6-byte authority, then the sub-authorities, 4 bytes each.
#include <string>
#include <string_view>

bool IsValidSid(std::string_view bytes);
// The SID of the domain that issued `sid`: the same SID without its last sub-authority (the
// relative id). Empty for an invalid SID or one without sub-authorities.
std::string DomainSidOf(std::string_view sid);
