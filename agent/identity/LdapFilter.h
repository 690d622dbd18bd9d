#pragma once
// Values placed into LDAP search filters. Every character with a meaning in a filter ("*", "(",
// ")", "\" and NUL) is escaped as "\xx", so an account name can only ever match itself.
#include <string>
#include <string_view>

// A UTF-8 text value.
std::string EscapeLdapFilterValue(std::string_view value);
// A binary value (a SID): every byte escaped.
std::string EscapeLdapFilterBytes(std::string_view bytes);
