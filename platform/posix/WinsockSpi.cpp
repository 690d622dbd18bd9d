/*
 * Exports SOL_SOCKET and SO_TYPE as constants, and fails compilation if SOCK_STREAM differs from
 * kSockStream.
 */
#include "platform/WinsockSpi.h"

#include <sys/socket.h>

namespace platform {

const int kSpiSolSocket = SOL_SOCKET;
const int kSpiSoType = SO_TYPE;

static_assert(SOCK_STREAM == kSockStream);

}  // namespace platform
