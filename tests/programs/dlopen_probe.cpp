// Loads the library named on the command line with dlopen and prints what its ConnectResults
// reports (see tests/provider/ConnectingLibrary.cpp). Exit code 0 when it loaded.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dlopen_probe LIBRARY\n");
        return 2;
    }
    // A local connect first: the loader finds the C library's connect (a symbol lookup, which
    // takes the dynamic linker's lock) without loading any provider, so the library's thread
    // goes on to load the provider while the constructor runs.
    const int local = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un nowhere{};
    nowhere.sun_family = AF_UNIX;
    (void)connect(local, reinterpret_cast<const sockaddr*>(&nowhere), sizeof nowhere);
    close(local);
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using Results = const char* (*)();
    auto results = reinterpret_cast<Results>(dlsym(library, "ConnectResults"));
    std::printf("%s\n", results != nullptr ? results() : "no results");
    return 0;
}
