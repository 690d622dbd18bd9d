#include "platform/posix/loader/ProviderChain.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/posix/loader/LoaderLock.h"
#include "platform/posix/loader/LoaderLog.h"

namespace kivws2 {

namespace {

namespace catalogfile = platform::catalogfile;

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
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && catalogfile::IsTrustedOwner(st.st_uid) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

const platform::WSPPROC_TABLE* StartChain(ChainSlot& slot) {
    catalogfile::Record record;
    if (!ReadCatalogRecord(slot.catalogEntryId, &record) ||
        record.info.ProtocolChain.ChainLen != slot.chainLength) {
        LoaderLog("[%s] catalog entry %u is gone.", "StartChain", slot.catalogEntryId);
        return nullptr;
    }
    char path[1024];
    if (!PathToUtf8(record.path, path, sizeof path)) {
        LoaderLog("[%s] catalog entry %u has an unusable provider path.", "StartChain",
                  slot.catalogEntryId);
        return nullptr;
    }
    if (!IsTrustedProviderFile(path)) {
        LoaderLog("[%s] provider '%s' is not trusted (owner or write permission).", "StartChain",
                  path);
        return nullptr;
    }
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
    LockLoader();
    {
        InsideLoaderScope inside;
        if (slot.state.load(std::memory_order_acquire) == ChainState::NotStarted) {
            table = StartChain(slot);
            slot.table.store(table, std::memory_order_release);
            slot.state.store(table != nullptr ? ChainState::Started : ChainState::Failed,
                             std::memory_order_release);
        }
        table = slot.table.load(std::memory_order_acquire);
    }
    UnlockLoader();
    return table;
}

}  // namespace kivws2
