#pragma once
// Names of SIDs taken from the directory objects that carry them (objectSid to
// sAMAccountName), what the account lookup gives for the groups of a token.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/DirectoryClient.h"

struct SidNames {
    explicit SidNames(std::vector<std::string> binarySids);

    std::vector<std::string> sids;      // binary SIDs
    std::vector<std::u16string> names;  // names[i] empty while sids[i] is not named
    std::vector<std::string> reasons;   // why sids[i] is not named (the last failure)

    size_t Unnamed() const;
};

// Searches the subtree of `base` ("" on a global catalog: the whole forest) for the objects of
// the SIDs still unnamed whose index is in `only` (all when empty), a batch of SIDs per
// search. A failed search gives its SIDs its reason, or, with `failure` given, leaves the
// reasons alone, tells the failure there and ends the lookup. Returns how many SIDs it named.
size_t NameSidsUnder(platform::DirectoryConnection& connection, const std::string& base,
                     SidNames& lookup, const std::vector<size_t>& only = {},
                     std::string* failure = nullptr);
