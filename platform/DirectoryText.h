#pragma once
// Text checks the directory clients of both backends share.
#include <string_view>

namespace platform {

// Attribute and mechanism names compare ignoring ASCII case.
bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b);
// A host name or port as given: no blank, control character or URI delimiter, so it cannot
// change the URI it is put into.
bool IsValidHostText(std::string_view text);

}  // namespace platform
