#pragma once
// Where a channel's socket lives: the channel name (a prefix of object names) with "Channel"
// appended, without its "Global\" prefix, in the agent's runtime directory
// ("Global\KivDriver_KivAgent_Use_" is /run/kiv/KivDriver_KivAgent_Use_Channel).
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace platform {

// False (ENAMETOOLONG) when the path does not fit a socket address.
bool ChannelSocketAddress(const std::u16string& prefix, sockaddr_un& address, socklen_t& length);

}  // namespace platform
