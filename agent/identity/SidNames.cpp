#include "agent/identity/SidNames.h"

#include <algorithm>

#include "agent/identity/LdapFilter.h"
#include "platform/Text.h"

namespace {

// SIDs named by one search; keeps the filter well below the servers' request size limits.
constexpr size_t kSidsPerSearch = 50;

}  // namespace

SidNames::SidNames(std::vector<std::string> binarySids)
    : sids(std::move(binarySids)),
      names(sids.size()),
      reasons(sids.size(), platform::DirectoryErrorText(platform::kDirectoryNoSuchObject)) {}

size_t SidNames::Unnamed() const {
    return static_cast<size_t>(std::count_if(names.begin(), names.end(),
                                             [](const std::u16string& n) { return n.empty(); }));
}

size_t NameSidsUnder(platform::DirectoryConnection& connection, const std::string& base,
                     SidNames& lookup, const std::vector<size_t>& only, std::string* failure) {
    std::vector<size_t> wanted;
    for (size_t i = 0; i < lookup.sids.size(); ++i) {
        if (lookup.names[i].empty() &&
            (only.empty() || std::find(only.begin(), only.end(), i) != only.end())) {
            wanted.push_back(i);
        }
    }
    size_t named = 0;
    // One search per batch of SIDs instead of one per SID: a user in many groups costs a few
    // round trips to the server, not one per group.
    for (size_t first = 0; first < wanted.size(); first += kSidsPerSearch) {
        const size_t last = std::min(wanted.size(), first + kSidsPerSearch);
        std::string filter = "(|";
        for (size_t k = first; k < last; ++k) {
            filter += "(objectSid=" + EscapeLdapFilterBytes(lookup.sids[wanted[k]]) + ")";
        }
        filter += ")";
        std::vector<platform::DirectoryEntry> found;
        if (!connection.Search(base, platform::DirectoryScope::Subtree, filter,
                               {"objectSid", "sAMAccountName"}, found, 2 * (last - first))) {
            if (failure != nullptr) {
                *failure = connection.LastErrorText();
                break;  // a server that cannot be reached is not tried batch after batch
            }
            for (size_t k = first; k < last; ++k) {
                lookup.reasons[wanted[k]] = connection.LastErrorText();
            }
            continue;
        }
        // Foreign security principals carry another domain's SID without a name: they name
        // nothing.
        for (const platform::DirectoryEntry& entry : found) {
            const auto* sid = entry.Find("objectSid");
            const auto* account = entry.Find("sAMAccountName");
            if (sid == nullptr || sid->empty() || account == nullptr || account->empty() ||
                account->front().empty()) {
                continue;
            }
            for (size_t k = first; k < last; ++k) {
                const size_t i = wanted[k];
                if (lookup.sids[i] == sid->front() && lookup.names[i].empty()) {
                    lookup.names[i] = platform::FromUtf8(account->front());
                    ++named;
                }
            }
        }
    }
    return named;
}
