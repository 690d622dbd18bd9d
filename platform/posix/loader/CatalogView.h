#pragma once
// What the loader knows of the catalog: for each usable entry (a base entry or a protocol
// chain, in catalog order) the family, type and protocols it serves and, once started, the
// procedures of its provider. Views are read without a lock; a changed catalog file gives a new
// view, and old ones stay valid (they are few and small: reloads are capped).
#include <stdint.h>

#include <atomic>

#include "platform/WinsockSpi.h"
#include "platform/posix/WinsockCatalogFile.h"

namespace kivws2 {

enum class ChainState : int { NotStarted, Starting, Started, Failed };

struct ChainSlot {
    int family;
    int type;
    int protocol;
    int protocolMaxOffset;
    int chainLength;
    uint32_t catalogEntryId;
    std::atomic<const platform::WSPPROC_TABLE*> table;  // set once the chain's provider started
    std::atomic<ChainState> state;
};

struct CatalogView {
    platform::catalogfile::FileIdentity identity;
    // Bit 1 << family for each address family with a chain of a layered provider, so that
    // connects of other families pass without a look at their socket.
    uint32_t layeredFamilies;
    uint32_t count;
    ChainSlot* slots;
    // The view this one replaced: threads may still read it, so it is kept, and kept reachable.
    const CatalogView* previous;
};

// The current view, refreshed when the catalog file may have changed (looked at once a second).
// The first call reads the catalog; null only when not even an empty view could be made.
const CatalogView* CurrentView();

// The first slot in catalog order that serves the socket; null when none does.
ChainSlot* FindChain(const CatalogView& view, int family, int type, int protocol);

inline bool HasLayeredChain(const CatalogView& view, int family) {
    return family >= 0 && family < 32 && (view.layeredFamilies & (1u << family)) != 0;
}

// Copies the catalog file's entry `catalogEntryId` (read afresh) into `record`.
bool ReadCatalogRecord(uint32_t catalogEntryId, platform::catalogfile::Record* record);

}  // namespace kivws2
