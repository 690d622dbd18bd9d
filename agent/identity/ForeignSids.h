#pragma once
// SIDs of other domains in a user's tokenGroups, which the user's own directory cannot name
// (it holds at most a foreign security principal without a name for them). The account
// lookup resolves them through the trusts; here the forest's global catalog is asked first,
// then the directory of the trusted domain that issued the SID, found by the trust object in
// the user's directory.
#include <string>

#include "agent/identity/SidNames.h"
#include "platform/DirectoryClient.h"

// `home` is the open connection to the user's directory and `homeContext` its partition;
// `forest` the DNS name of the forest root (empty: the home domain's). Names what it can in
// `lookup`; what stays unnamed keeps its reason.
void NameForeignSids(platform::DirectoryConnection& home, const std::string& homeContext,
                     const std::string& forest, const platform::DirectoryCredentials& credentials,
                     SidNames& lookup);
