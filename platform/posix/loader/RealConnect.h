#pragma once
// The C library's connect, found once behind the loader's own.
#include <sys/socket.h>

namespace kivws2 {

using ConnectFunction = int (*)(int fd, const struct sockaddr* address, socklen_t length);

// Null only when no connect other than the loader's exists in the process.
ConnectFunction RealConnect();

}  // namespace kivws2
