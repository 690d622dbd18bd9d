#pragma once
// Subordinate uids (/etc/subuid, "account:first:count" per line): the ranges a user's rootless
// containers and user namespaces run as. A process of such a container connects on the host's
// network under a uid that has no account name of its own; it belongs to the range's owner.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SubordinateRange {
    std::string owner;  // an account name, or a uid in decimal
    uint32_t first = 0;
    uint32_t count = 0;
};

// The ranges in `text`; lines that are not "owner:first:count" are skipped.
std::vector<SubordinateRange> ParseSubordinateIds(const std::string& text);

// The owner of `uid` by the host's /etc/subuid (read again when the file changes): its account
// name. False when no range holds it or the owner has no name.
bool SubordinateOwnerName(uint32_t uid, std::u16string& name);

// The uid's account name as the socket tables name accounts, else its subordinate range's
// owner's. May ask the name service: not for a thread that holds connects.
bool NameOfUid(uint32_t uid, std::u16string& name);

}  // namespace platform
