#pragma once
// Thread #5: one box connection, and the dispatch of the box's commands.
#include <cstdint>
#include <string>

#include "common/protocol/UserInfoRecord.h"
#include "platform/Socket.h"

// Owns the cell and the socket in it: closes the socket and deletes the cell when it ends.
uint32_t ThreadTalktoBOXD(platform::SOCKET* cell);

// Handles one received line; false ends the connection.
bool SubCmdFromBOXDProcessor(const char* line, platform::SOCKET socket);
// The box's answer to a logon event: the bsid it assigned.
bool ProcessDataFromBoxd(const UserInfoRecord& entry);
// Stores a new bsid for the user, sending a logoff for the old one first when it is replaced.
bool UpdateUserBsid(const std::u16string& userName, uint32_t newBsid);

// QUERY commands received and answered since start.
uint32_t ReceivedQueryCount();
uint32_t ProcessedQueryCount();
