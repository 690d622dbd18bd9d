#pragma once
// The addresses of this host that a connect may go to without being reported: "127.0.0.1;"
// followed by the first IPv4 address of each network adapter and ";".
#include <string>
#include <string_view>
#include <vector>

#include "platform/AdapterInfo.h"

class LocalAddressList {
  public:
    static constexpr size_t kMaxLength = 1023;

    // Starts again from "127.0.0.1;" and appends each adapter's first address that is not
    // "0.0.0.0", as long as the text stays within kMaxLength characters.
    void Build(const std::vector<platform::IpAdapterInfo>& adapters);

    // True when `address` is one whole entry of the list. (A plain substring search would
    // take 10.0.0.1 for local on a host that has 10.0.0.12.)
    bool Contains(std::string_view address) const;

    const std::string& Text() const { return text_; }

  private:
    std::string text_ = "127.0.0.1;";
};
