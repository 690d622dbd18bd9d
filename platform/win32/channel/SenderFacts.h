#pragma once
// What the kernel says about the process that wrote a record and the socket it names there: the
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

// The user SID of the process's token as text ("S-1-5-..."); false when it cannot be read.
bool ProcessUserSid(void* process, std::wstring& sidText);

// Fills the sender and socket facts of `delivery` for `process` (opened with
// PROCESS_DUP_HANDLE and PROCESS_QUERY_LIMITED_INFORMATION) and the handle value `socket` in
// it. Facts that cannot be read stay false.
void InspectSender(void* process, uint64_t socket, AccountNameCache& accounts,
                   ChannelDelivery& delivery);

}  // namespace platform::win32
