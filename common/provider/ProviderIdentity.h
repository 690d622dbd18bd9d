#pragma once
// The catalog identity of the layered provider KivDriver, shared by the provider (which finds
// its own layered entry by it) and by the registrar (which installs that entry under it).
#include "platform/WinsockCatalog.h"

inline constexpr platform::GUID kProviderGuid = {
    0xD3C21122, 0x85E1, 0x48F3, {0x9A, 0xB6, 0x23, 0xD9, 0x0C, 0x73, 0x07, 0xEF}};
