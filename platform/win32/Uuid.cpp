// New GUIDs (rpcrt4): used by the registrar, kept apart from the catalog functions the provider
// links so that rpcrt4 is never loaded into a monitored program.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <rpc.h>

#include "platform/WinsockCatalog.h"

namespace platform {

int32_t UuidCreate(GUID* uuid) {
    static_assert(sizeof(GUID) == sizeof(::GUID));
    const RPC_STATUS status = ::UuidCreate(reinterpret_cast<::GUID*>(uuid));
    return status == RPC_S_OK ? RPC_S_OK : RPC_S_UUID_NO_ADDRESS;
}

}  // namespace platform
