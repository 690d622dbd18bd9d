#pragma once
// What the kernel says about the process a record names and the socket it names there: the
// process's account (its token's user) and the socket's kind, state and bound address, read
// from a duplicate of the process's own socket handle.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/RecordChannel.h"

namespace platform::win32 {

// Account names by SID, kept a few seconds: a busy user's connects name it again and again.
class AccountNameCache {
  public:
    // False when the process's token or its user's name cannot be read.
    bool NameOfProcess(void* process, std::u16string& name);

  private:
    struct Entry {
        std::u16string name;
        bool known;
        int64_t expiresMs;
    };
    std::unordered_map<std::wstring, Entry> entries_;
};

// Fills the sender and socket facts of `delivery` for process `pid` and the handle value
// `socket` in it. Facts that cannot be read stay false.
void InspectSender(uint32_t pid, uint64_t socket, AccountNameCache& accounts,
                   ChannelDelivery& delivery);

}  // namespace platform::win32
