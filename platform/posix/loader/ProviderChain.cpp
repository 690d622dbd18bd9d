#include "platform/posix/loader/ProviderChain.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/posix/loader/LoaderLock.h"
#include "platform/posix/loader/LoaderLog.h"

namespace kivws2 {

namespace {

namespace catalogfile = platform::catalogfile;

// How long a connect waits for another thread's start of the same chain before starting it
// itself.
constexpr int kStartWaitMs = 1000;

// The provider path as UTF-8; false for a path that is not valid UTF-16 or does not fit.
bool PathToUtf8(const char16_t* path, char* out, size_t size) {
    size_t used = 0;
    for (size_t i = 0; i < platform::kMaxProviderPath && path[i] != u'\0'; ++i) {
        char32_t cp = path[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= platform::kMaxProviderPath || path[i + 1] < 0xDC00 ||
                path[i + 1] > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (path[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        char bytes[4];
        size_t n;
        if (cp < 0x80) {
            bytes[0] = static_cast<char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        if (used + n + 1 > size) {
            return false;
        }
        memcpy(out + used, bytes, n);
        used += n;
    }
    if (used == 0) {
        return false;
    }
    out[used] = '\0';
    return true;
}

// A provider file is code for every process: like the catalog it must belong to root (or the
// calling account) and be writable by no one else. A bare name is left to the dynamic linker's
// system paths.
bool IsTrustedProviderFile(const char* path) {
    if (strchr(path, '/') == nullptr) {
        return true;
    }
    return catalogfile::CheckProviderFile(path) == catalogfile::ProviderFileTrust::Trusted;
}

// What the chain's catalog entry names: its protocol information and the provider file, which
// must be trustworthy. Reads only files: safe under the loader's lock.
bool FindProvider(const ChainSlot& slot, catalogfile::Record& record, char (&path)[1024]) {
    if (!ReadCatalogRecord(slot.catalogEntryId, &record) ||
        record.info.ProtocolChain.ChainLen != slot.chainLength) {
        LoaderLog("[%s] catalog entry %u is gone.", "StartChain", slot.catalogEntryId);
        return false;
    }
    if (!PathToUtf8(record.path, path, sizeof path)) {
        LoaderLog("[%s] catalog entry %u has an unusable provider path.", "StartChain",
                  slot.catalogEntryId);
        return false;
    }
    if (!IsTrustedProviderFile(path)) {
        LoaderLog("[%s] provider '%s' is not trusted (owner or write permission).", "StartChain",
                  path);
        return false;
    }
    return true;
}

// Loads the provider and calls its WSPStartup: a copy of its procedure table, or null.
const platform::WSPPROC_TABLE* StartProvider(const ChainSlot& slot, catalogfile::Record& record,
                                             const char* path) {
    // Never unloaded: its procedures stay in use for the life of the process.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        LoaderLog("[%s] cannot load provider '%s': %s.", "StartChain", path,
                  reason != nullptr ? reason : "?");
        return nullptr;
    }
    auto startup =
        reinterpret_cast<platform::LPWSPSTARTUP>(dlsym(library, platform::kWSPStartupName));
    if (startup == nullptr) {
        LoaderLog("[%s] provider '%s' has no WSPStartup.", "StartChain", path);
        return nullptr;
    }
    platform::WSPDATA data{};
    platform::WSPUPCALLTABLE upcalls{};
    platform::WSPPROC_TABLE procedures{};
    int result = startup(platform::kWinsockVersion22, &data, &record.info, upcalls, &procedures);
    if (result != 0) {
        LoaderLog("[%s] WSPStartup of '%s' failed: %d.", "StartChain", path, result);
        return nullptr;
    }
    auto* table = static_cast<platform::WSPPROC_TABLE*>(malloc(sizeof procedures));
    if (table == nullptr) {
        return nullptr;
    }
    memcpy(table, &procedures, sizeof procedures);
    LoaderLog("[%s] chain %u started with provider '%s'.", "StartChain", slot.catalogEntryId, path);
    return table;
}

}  // namespace

const platform::WSPPROC_TABLE* ChainProcedures(ChainSlot& slot) {
    const platform::WSPPROC_TABLE* table = slot.table.load(std::memory_order_acquire);
    if (table != nullptr || slot.state.load(std::memory_order_acquire) == ChainState::Failed) {
        return table;
    }
    ChainState expected = ChainState::NotStarted;
    if (!slot.state.compare_exchange_strong(expected, ChainState::Starting,
                                            std::memory_order_acq_rel)) {
        // Another thread is starting the chain: wait for it, but not for ever. This thread may
        // be running a library constructor and so hold the dynamic linker's lock, which the
        // other thread needs to load the provider; after the wait it starts the chain itself.
        for (int waited = 0; waited < kStartWaitMs &&
                             slot.state.load(std::memory_order_acquire) == ChainState::Starting;
             ++waited) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        table = slot.table.load(std::memory_order_acquire);
        if (table != nullptr || slot.state.load(std::memory_order_acquire) == ChainState::Failed) {
            return table;
        }
    }
    InsideLoaderScope inside;
    catalogfile::Record record;
    char path[1024];
    LockLoader();
    const bool found = FindProvider(slot, record, path);
    UnlockLoader();
    // Loaded and started outside the loader's lock: dlopen takes the dynamic linker's lock,
    // which a library constructor that connects holds while it waits for the loader.
    const platform::WSPPROC_TABLE* started = found ? StartProvider(slot, record, path) : nullptr;
    const platform::WSPPROC_TABLE* none = nullptr;
    if (started != nullptr &&
        !slot.table.compare_exchange_strong(none, started, std::memory_order_acq_rel)) {
        free(const_cast<platform::WSPPROC_TABLE*>(started));  // a waiter that gave up won
    }
    table = slot.table.load(std::memory_order_acquire);
    slot.state.store(table != nullptr ? ChainState::Started : ChainState::Failed,
                     std::memory_order_release);
    return table;
}

}  // namespace kivws2
