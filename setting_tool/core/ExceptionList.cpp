/*
 * Reads and writes section [Exception], where hosts, networks and ranges each have a count key and
 * indexed value keys, and turns the three collections into dialog rows. LoadExceptionList fills
 * the collections from the file. RewriteExceptionSection clears the section, writes every entry
 * again in collection order with each type renumbered from index 0, and reports whether the batch
 * committed.
 */
#include "setting_tool/core/ExceptionList.h"

#include "common/log/Log.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "setting_tool/core/ToolIni.h"
#include "setting_tool/core/ToolStrings.h"

namespace {

constexpr const char16_t* kSection = u"Exception";

struct TypeKeys {
    const char16_t* count;
    const char16_t* stem;
};

// Host and any other value share the host keys.
TypeKeys KeysOf(ExceptionType type) {
    switch (type) {
        case kNetworkIp:
            return {u"NetworkIpNum", u"NetworkIp"};
        case kRangeIp:
            return {u"RangeIpNum", u"RangeIp"};
        case kHostIp:
            break;
    }
    return {u"HostIpNum", u"HostIp"};
}

// The non-empty values of one type's keys, in file order.
std::vector<std::u16string> ReadType(const std::u16string& file, ExceptionType type) {
    const TypeKeys keys = KeysOf(type);
    std::vector<std::u16string> values;
    // Reads the indexed keys below the stored count and drops empty values, so a count of 3 with
    // one blank value gives two entries.
    const int count = ToolIni::ReadCount(file, kSection, keys.count);
    for (int i = 0; i < count; ++i) {
        std::u16string value =
            ToolIni::ReadString(file, kSection, ToolIni::IndexedKey(keys.stem, i).c_str());
        if (!value.empty()) {
            values.push_back(std::move(value));
        }
    }
    return values;
}

}  // namespace

const char* ExceptionTypeLabel(ExceptionType type) {
    switch (type) {
        case kNetworkIp:
            return LoadToolString(IDS_NETWORK_IP);
        case kRangeIp:
            return LoadToolString(IDS_RANGE_IP);
        case kHostIp:
            break;
    }
    return LoadToolString(IDS_HOST_IP);
}

bool ExceptionTypeFromLabel(std::string_view label, ExceptionType& type) {
    // Labels come from the tool strings, so matching follows the loaded text exactly; a label that
    // matches none leaves `type` untouched and returns false.
    for (ExceptionType candidate : {kHostIp, kNetworkIp, kRangeIp}) {
        if (label == ExceptionTypeLabel(candidate)) {
            type = candidate;
            return true;
        }
    }
    return false;
}

// Rows come hosts first, then networks, then ranges, each in its collection's own order.
std::vector<ExceptionRow> ExceptionRows(const ExceptionCollections& collections) {
    std::vector<ExceptionRow> rows;
    rows.reserve(collections.hosts.size() + collections.networks.size() +
                 collections.ranges.size());
    for (const std::u16string& host : collections.hosts) {
        rows.push_back({kHostIp, host});
    }
    for (const auto& network : collections.networks) {
        rows.push_back({kNetworkIp, network.second});
    }
    for (const auto& range : collections.ranges) {
        rows.push_back({kRangeIp, range.second});
    }
    return rows;
}

ExceptionCollections LoadExceptionList(const std::u16string& file) {
    ExceptionCollections collections;
    for (std::u16string& host : ReadType(file, kHostIp)) {
        collections.hosts.insert(std::move(host));
    }
    for (std::u16string& network : ReadType(file, kNetworkIp)) {
        collections.networks.emplace_back(kNetworkIp, std::move(network));
    }
    for (std::u16string& range : ReadType(file, kRangeIp)) {
        collections.ranges.emplace_back(kRangeIp, std::move(range));
    }
    return collections;
}

void WriteExceptionEntry(platform::ProfileBatch& batch, ExceptionType type, int index,
                         const std::u16string& text) {
    const TypeKeys keys = KeysOf(type);
    // Each entry rewrites the count as index + 1, so after the last entry it holds the type's
    // total: three networks end with count 3, and a type with no entries gets no count key.
    batch.writeString(kSection, keys.count, ToWideDecimal(index + 1).c_str());
    batch.writeString(kSection, ToolIni::IndexedKey(keys.stem, index).c_str(), text.c_str());
}

bool RewriteExceptionSection(const std::u16string& file, const ExceptionCollections& collections) {
    platform::ProfileBatch batch(file);
    // Cleared first so that entries removed from the collections leave no keys behind.
    batch.writeString(kSection, nullptr, nullptr);
    int index = 0;
    for (const std::u16string& host : collections.hosts) {
        WriteExceptionEntry(batch, kHostIp, index++, host);
    }
    // Each type numbers its keys from 0 again.
    index = 0;
    for (const auto& network : collections.networks) {
        WriteExceptionEntry(batch, kNetworkIp, index++, network.second);
    }
    index = 0;
    for (const auto& range : collections.ranges) {
        WriteExceptionEntry(batch, kRangeIp, index++, range.second);
    }
    // A failed commit is logged and returns false; the collections passed in are not changed here
    // in either case.
    if (!batch.commit()) {
        printlog(LOG_ERROR, "[%s] Write section 'Exception' of '%s' failed.",
                 "RewriteExceptionSection", WideToNarrow(file).c_str());
        return false;
    }
    return true;
}
