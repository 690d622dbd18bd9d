/*
 * Publishes the loader's view of the catalog and replaces it when the file changes. CurrentView
 * looks at the clock and, at most once per coarse second, Refresh takes the loader lock, compares
 * the file's identity with the view's and has BuildView load the file through LoadCatalog into a
 * new view. A new view is published with a release store, while the old one stays linked through
 * previous and is never freed. FindChain scans a view's slots for a socket, and ReadCatalogRecord
 * rereads the file for one entry when a chain is started.
 */
#include "platform/posix/loader/CatalogView.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "platform/posix/loader/LoaderLock.h"
#include "platform/posix/loader/LoaderLog.h"

namespace kivws2 {

namespace {

namespace catalogfile = platform::catalogfile;

// A program whose catalog changes this often is left with the last view rather than memory
// that grows with every change.
constexpr uint32_t kMaxReloads = 1024;

// Null until the first Refresh publishes a view; readers load it with acquire, so a view's slots
// are complete before they are seen.
constinit std::atomic<CatalogView*> g_view{nullptr};
// INT64_MIN makes the first CurrentView call refresh; INT64_MAX stops checking for good.
constinit std::atomic<int64_t> g_nextCheck{INT64_MIN};
// Written under the lock before the first view is published.
char g_path[4096];
size_t g_pathLength = 0;
// Counts replaced views only, the first one excluded; once it reaches kMaxReloads no further view
// is built.
uint32_t g_reloads = 0;

// Monotonic whole seconds, so a change of wall-clock time neither hastens nor delays a check.
int64_t CoarseSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

const char* StatusText(catalogfile::Status status) {
    switch (status) {
        case catalogfile::Status::Ok:
            return "read";
        case catalogfile::Status::Missing:
            return "missing";
        case catalogfile::Status::Untrusted:
            return "not trusted (owner or write permission)";
        case catalogfile::Status::Damaged:
            return "damaged";
        case catalogfile::Status::Failed:
            break;
    }
    return "unreadable";
}

CatalogView* AllocateView(uint32_t count) {
    // One block holds the view and, right after it, its slot array: with count 3,
    // sizeof(CatalogView) plus three slots; the slots are left for BuildView to construct.
    size_t size = sizeof(CatalogView) + count * sizeof(ChainSlot);
    void* memory = malloc(size);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* view = new (memory) CatalogView{};
    view->slots =
        reinterpret_cast<ChainSlot*>(static_cast<unsigned char*>(memory) + sizeof(CatalogView));
    view->count = count;
    return view;
}

// Reads the whole trusted catalog file into a new buffer (freed by the caller).
catalogfile::Status LoadCatalog(unsigned char** data, size_t* size, uint32_t* count,
                                catalogfile::FileIdentity* identity, int* error) {
    *data = nullptr;
    catalogfile::OpenedFile file;
    catalogfile::Status status = catalogfile::Status::Failed;
    // Up to three tries; on success the caller owns *data, and on every failure it is null again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        status = catalogfile::OpenTrusted(g_path, &file, error);
        if (status != catalogfile::Status::Ok) {
            return status;
        }
        *identity = file.identity;
        *size = file.size;
        *data = static_cast<unsigned char*>(malloc(file.size));
        if (*data == nullptr) {
            catalogfile::CloseOpened(&file);
            *error = ENOMEM;
            return catalogfile::Status::Failed;
        }
        status = catalogfile::ReadOpened(&file, *data, error);
        if (status == catalogfile::Status::Ok) {
            uint32_t nextId = 0;
            status = catalogfile::Parse(*data, *size, count, &nextId);
            if (status == catalogfile::Status::Ok) {
                return status;
            }
        }
        free(*data);
        *data = nullptr;
        // A file replaced between open and read gives Failed with EAGAIN and is opened again;
        // Damaged, Missing or any other error returns at once.
        if (status != catalogfile::Status::Failed || *error != EAGAIN) {
            break;  // only a file replaced while it was read is read again
        }
    }
    return status;
}

// A new view of the catalog as it is now; started chains of `previous` that are still in the
// catalog keep their procedures (catalog ids are never given out twice).
CatalogView* BuildView(const CatalogView* previous, const catalogfile::FileIdentity& seen) {
    unsigned char* data = nullptr;
    size_t size = 0;
    uint32_t count = 0;
    int error = 0;
    // On failure the empty view keeps the identity Refresh saw, so the same unreadable file is not
    // read again until its identity changes.
    catalogfile::FileIdentity identity = seen;
    catalogfile::Status status = LoadCatalog(&data, &size, &count, &identity, &error);
    if (status != catalogfile::Status::Ok) {
        LoaderLog("[%s] catalog '%s' %s (%d): connect goes straight to the C library.", "BuildView",
                  g_path, StatusText(status), error);
        CatalogView* view = AllocateView(0);
        if (view != nullptr) {
            view->identity = seen;
        }
        return view;
    }
    // Room for every record; layered entries are skipped below, so count is cut back to the slots
    // used.
    CatalogView* view = AllocateView(count);
    if (view == nullptr) {
        free(data);
        return nullptr;
    }
    view->identity = identity;
    uint32_t used = 0;
    catalogfile::Record record;
    for (uint32_t i = 0; i < count; ++i) {
        catalogfile::ReadRecord(data, i, &record);
        const platform::WSAPROTOCOL_INFOW& info = record.info;
        // In Winsock a layered entry has chain length 0, a base entry 1 and a protocol chain more
        // than 1.
        if (info.ProtocolChain.ChainLen < platform::BASE_PROTOCOL) {
            continue;  // a layered entry serves no socket by itself
        }
        ChainSlot* slot = new (&view->slots[used++]) ChainSlot{};
        slot->family = info.iAddressFamily;
        slot->type = info.iSocketType;
        slot->protocol = info.iProtocol;
        slot->protocolMaxOffset = info.iProtocolMaxOffset;
        slot->chainLength = info.ProtocolChain.ChainLen;
        slot->catalogEntryId = info.dwCatalogEntryId;
        slot->table.store(nullptr, std::memory_order_relaxed);
        slot->state.store(ChainState::NotStarted, std::memory_order_relaxed);
        // Only chains set a family bit, and only families 0 to 31 fit: AF_INET6 (10) sets bit 1 <<
        // 10, while a family of 32 or more sets none and its connects pass straight through.
        if (slot->chainLength > platform::BASE_PROTOCOL && slot->family >= 0 && slot->family < 32) {
            view->layeredFamilies |= 1u << slot->family;
        }
        // A chain already started in the old view, matched by catalog id, is taken over as
        // Started, so its provider is not loaded again; slots that had failed or were starting
        // begin again as NotStarted.
        for (uint32_t j = 0; previous != nullptr && j < previous->count; ++j) {
            const ChainSlot& old = previous->slots[j];
            const platform::WSPPROC_TABLE* table = old.table.load(std::memory_order_acquire);
            if (old.catalogEntryId == slot->catalogEntryId && table != nullptr) {
                slot->table.store(table, std::memory_order_relaxed);
                slot->state.store(ChainState::Started, std::memory_order_relaxed);
            }
        }
    }
    view->count = used;
    free(data);
    LoaderLog("[%s] catalog '%s' read: %u usable entries, %s.", "BuildView", g_path, used,
              view->layeredFamilies != 0 ? "layered chains present" : "no layered chain");
    return view;
}

void Refresh(int64_t now) {
    bool first = g_view.load(std::memory_order_acquire) == nullptr;
    // The first connect waits for the catalog; later ones never wait for a reload.
    if (first) {
        LockLoader();
    } else if (!TryLockLoader()) {
        return;
    }
    InsideLoaderScope inside;
    CatalogView* current = g_view.load(std::memory_order_acquire);
    // Checked again under the lock: a thread that waited for it finds the next check already moved
    // forward by the thread before it.
    if (current != nullptr && g_nextCheck.load(std::memory_order_relaxed) > now) {
        UnlockLoader();
        return;  // another thread looked meanwhile
    }
    // Set before the file is looked at, so a failed build is retried a second later rather than on
    // every connect.
    g_nextCheck.store(now + 1, std::memory_order_relaxed);
    if (g_pathLength == 0) {
        g_pathLength = catalogfile::GetPath(g_path, sizeof g_path);
    }
    if (g_pathLength == 0) {
        // No usable catalog path: an empty view for good.
        if (current == nullptr) {
            // If even this allocation fails, g_view stays null and, with checks stopped,
            // CurrentView returns null for good.
            g_view.store(AllocateView(0), std::memory_order_release);
        }
        g_nextCheck.store(INT64_MAX, std::memory_order_relaxed);
        UnlockLoader();
        return;
    }
    catalogfile::FileIdentity seen = catalogfile::Identify(g_path);
    // Past kMaxReloads a changed file is ignored and the last view stays; a failed BuildView also
    // leaves the current view in place.
    if (current == nullptr || (!(current->identity == seen) && g_reloads < kMaxReloads)) {
        CatalogView* next = BuildView(current, seen);
        if (next != nullptr) {
            next->previous = current;
            if (current != nullptr) {
                ++g_reloads;
            }
            g_view.store(next, std::memory_order_release);
        }
    }
    UnlockLoader();
}

bool ServesProtocol(const ChainSlot& slot, int protocol) {
    if (slot.protocol == protocol) {
        return true;
    }
    // A protocol range: protocol 6 with a max offset of 10 serves 6 through 16.
    return slot.protocolMaxOffset > 0 && protocol >= slot.protocol &&
           protocol - slot.protocol <= slot.protocolMaxOffset;
}

}  // namespace

const CatalogView* CurrentView() {
    int64_t now = CoarseSeconds();
    if (now >= g_nextCheck.load(std::memory_order_relaxed)) {
        Refresh(now);
    }
    return g_view.load(std::memory_order_acquire);
}

ChainSlot* FindChain(const CatalogView& view, int family, int type, int protocol) {
    // The earliest entry in catalog order wins; the slot is returned mutable because
    // ChainProcedures updates its table and state.
    for (uint32_t i = 0; i < view.count; ++i) {
        ChainSlot& slot = view.slots[i];
        if (slot.family == family && slot.type == type && ServesProtocol(slot, protocol)) {
            return &slot;
        }
    }
    return nullptr;
}

bool ReadCatalogRecord(uint32_t catalogEntryId, catalogfile::Record* record) {
    unsigned char* data = nullptr;
    size_t size = 0;
    uint32_t count = 0;
    int error = 0;
    catalogfile::FileIdentity identity;
    // Reads the file anew from g_path, which an earlier Refresh set, without looking at any view;
    // on a miss, record holds the last record read.
    catalogfile::Status status = LoadCatalog(&data, &size, &count, &identity, &error);
    if (status != catalogfile::Status::Ok) {
        LoaderLog("[%s] catalog '%s' %s (%d).", "ReadCatalogRecord", g_path, StatusText(status),
                  error);
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        catalogfile::ReadRecord(data, i, record);
        found = record->info.dwCatalogEntryId == catalogEntryId;
    }
    free(data);
    return found;
}

}  // namespace kivws2
