// Reads the directory that KIV_DIRECTORY_URI names through the Windows directory client, for
// the Wine stage:
//   directory_probe [--user NAME --password PASSWORD] BASE FILTER
// Prints "open failed: TEXT" or "open ok", then "rootdse defaultNamingContext=DN", then the
// subtree search of FILTER under BASE: "entries=N" (or "search failed: TEXT") and, for the first
// three entries, "dn=DN" with "objectSid bytes=N" when the entry has one.
// Exit code 0 when everything was read, 1 otherwise, 2 on bad arguments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/DirectoryClient.h"

int main(int argc, char** argv) {
    platform::DirectoryCredentials credentials;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            credentials.user = argv[++i];
        } else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            credentials.password = argv[++i];
        } else {
            rest.emplace_back(argv[i]);
        }
    }
    if (rest.size() != 2) {
        std::fprintf(stderr,
                     "usage: directory_probe [--user NAME --password PASSWORD] BASE FILTER\n");
        return 2;
    }
    platform::DirectoryConnection directory;
    if (!directory.Open("", "", credentials)) {
        std::printf("open failed: %s\n", directory.LastErrorText().c_str());
        return 1;
    }
    std::printf("open ok\n");
    platform::DirectoryEntry root;
    if (!directory.ReadRootDse({"defaultNamingContext"}, root)) {
        std::printf("rootdse failed: %s\n", directory.LastErrorText().c_str());
        return 1;
    }
    const std::vector<std::string>* context = root.Find("defaultNamingContext");
    std::printf("rootdse defaultNamingContext=%s\n",
                context != nullptr && !context->empty() ? context->front().c_str() : "");
    std::vector<platform::DirectoryEntry> entries;
    if (!directory.Search(rest[0], platform::DirectoryScope::Subtree, rest[1], {"cn", "objectSid"},
                          entries)) {
        std::printf("search failed: %s\n", directory.LastErrorText().c_str());
        return 1;
    }
    std::printf("entries=%zu\n", entries.size());
    for (size_t i = 0; i < entries.size() && i < 3; ++i) {
        std::printf("dn=%s\n", entries[i].dn.c_str());
        if (const std::vector<std::string>* sid = entries[i].Find("objectSid"); sid != nullptr) {
            std::printf("objectSid bytes=%zu\n", sid->empty() ? size_t{0} : sid->front().size());
        }
    }
    return 0;
}
