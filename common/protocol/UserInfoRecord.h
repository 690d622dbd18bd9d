#pragma once
// One user of the agent's user list; copied by value between the components.
#include <cstdint>
#include <string>

#include "common/protocol/BoxCommands.h"

struct UserInfoRecord {
    uint32_t bsid = DEFAULT_BSID;  // box session id; travels as a signed number on the wire
    int32_t wsid = -1;             // Windows session id, -1 when unknown
    std::u16string userName;       // account name without domain
    std::u16string domain;         // DNS domain name, empty for a local account
    std::u16string groups;         // group names joined by ","

    bool operator==(const UserInfoRecord&) const = default;
};
