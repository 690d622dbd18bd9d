/*
 * Builds the semicolon-terminated text of local addresses from adapter data, and tests whether an
 * address is one whole entry of it.
 */
#include "driver/LocalAddressList.h"

void LocalAddressList::Build(const std::vector<platform::IpAdapterInfo>& adapters) {
    text_ = "127.0.0.1;";
    for (const platform::IpAdapterInfo& adapter : adapters) {
        if (adapter.ipAddresses.empty() || adapter.ipAddresses.front() == "0.0.0.0") {
            continue;
        }
        const std::string& address = adapter.ipAddresses.front();
        // The +1 counts the trailing ';'. An address that would pass kMaxLength is skipped, but a
        // shorter address from a later adapter may still fit.
        if (text_.size() + address.size() + 1 <= kMaxLength) {
            text_ += address;
            text_ += ';';
        }
    }
}

bool LocalAddressList::Contains(std::string_view address) const {
    if (address.empty() || text_.empty()) {
        return false;
    }
    std::string_view rest(text_);
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        if (rest.substr(0, end) == address) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}
