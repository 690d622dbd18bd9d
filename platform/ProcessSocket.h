#pragma once
// Whether a process holds a given socket, asked of the process itself rather than of the
// socket tables: a socket that is bound but not yet connected (the moment a connect is reported)
// is in no table.
#include <cstdint>

namespace platform {

struct ProcessSocket {
    uint32_t uid = 0;  // the account that created the socket
    uint32_t localAddr = 0;
    uint16_t localPort = 0;
};

// Looks through the open descriptors of process `pid` for an IPv4 TCP socket bound to
// `localPort` (network byte order) and, when `localAddr` is not 0, to that address. True when
// one was found, with its facts in `socket`. False with ENOENT when the process holds no such
// socket, ESRCH when there is no such process, EPERM/EACCES when its descriptors may not be
// looked at.
bool FindProcessTcpSocket(uint32_t pid, uint32_t localAddr, uint16_t localPort,
                          ProcessSocket& socket);

}  // namespace platform
