#pragma once
// Starting a protocol chain: loading the provider named by the chain's catalog entry and calling
// its WSPStartup with the chain's protocol information, as Winsock does for a chain's first
// socket.
#include "platform/WinsockSpi.h"
#include "platform/posix/loader/CatalogView.h"

namespace kivws2 {

// The procedures of the chain's provider, starting it on first use; null when it cannot be
// started (the socket's calls then go straight to the C library). A failed start is not tried
// again until the catalog changes.
const platform::WSPPROC_TABLE* ChainProcedures(ChainSlot& slot);

}  // namespace kivws2
