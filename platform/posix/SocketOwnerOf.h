#pragma once
// A socket table row's owner: the kernel reports uid 0 and inode 0 for a socket its owner has
// closed, whoever owned it, so only an open socket (inode set) names an account.
#include <cstdint>

#include "platform/SocketTable.h"
#include "platform/posix/AccountUid.h"

namespace platform {

inline SocketOwner SocketOwnerOf(uint32_t uid, uint64_t inode) {
    SocketOwner owner;
    owner.object = inode;
    if (inode != 0) {
        owner.account = AccountOfUid(uid);
    }
    return owner;
}

}  // namespace platform
