// Serves the identity fixture's directory (tests/support/DirectoryServer) for a test that is no
// C++ program of this build, such as a Windows program under Wine:
//   directory_fixture [--users N] [--sizelimit SPEC]
// --users N        adds N users user0..user<N-1> under cn=Users of corp.example.com
// --sizelimit SPEC slapd's sizelimit (e.g. "size.soft=500 size.hard=unlimited
//                  size.prtotal=unlimited": at most 500 entries per search unless it is paged)
// Prints "uri=ldap://127.0.0.1:PORT" once the server answers and serves until its standard
// input ends. Exit code 0 after that, 1 when the server did not start, 77 when slapd is not
// installed, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/DirectoryServer.h"

namespace {

std::string UserEntries(int count) {
    std::string ldif;
    for (int i = 0; i < count; ++i) {
        const std::string name = "user" + std::to_string(i);
        ldif += "dn: cn=" + name + ",cn=Users,dc=corp,dc=example,dc=com\n";
        for (const char* objectClass : {"top", "person", "organizationalPerson", "user"}) {
            ldif += std::string("objectClass: ") + objectClass + "\n";
            ldif += std::string("fixtureClassChain: ") + objectClass + "\n";
        }
        ldif += "cn: " + name + "\nsn: " + name + "\nsAMAccountName: " + name +
                "\nobjectCategory: person\n\n";
    }
    return ldif;
}

}  // namespace

int main(int argc, char** argv) {
    int users = 0;
    std::string sizeLimit;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--users") == 0 && i + 1 < argc) {
            users = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--sizelimit") == 0 && i + 1 < argc) {
            sizeLimit = argv[++i];
        } else {
            std::fprintf(stderr, "usage: directory_fixture [--users N] [--sizelimit SPEC]\n");
            return 2;
        }
    }
    if (!testsupport::DirectoryServerAvailable()) {
        std::fprintf(stderr, "directory_fixture: slapd is not installed\n");
        return 77;
    }
    testsupport::DirectoryServer server;
    server.SetSizeLimit(sizeLimit);
    if (!server.Start(UserEntries(users))) {
        std::fprintf(stderr, "directory_fixture: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("uri=%s\n", server.Uri().c_str());
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
}
