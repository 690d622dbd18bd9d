// A name service that does not answer, preloaded into the agent: getpwuid_r for the uid in
// KIV_SLOW_NAMES_UID waits until the file KIV_SLOW_NAMES_GATE exists (the directory answers at
// last), then names it "carol". Every other uid goes to the C library's own lookup.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** result) {
    const char* slow = std::getenv("KIV_SLOW_NAMES_UID");
    const char* gate = std::getenv("KIV_SLOW_NAMES_GATE");
    if (slow == nullptr || gate == nullptr || uid != static_cast<uid_t>(std::atoi(slow))) {
        using Next = int (*)(uid_t, passwd*, char*, size_t, passwd**);
        static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getpwuid_r"));
        return next(uid, entry, buffer, size, result);
    }
    while (::access(gate, F_OK) != 0) {
        ::usleep(10000);
    }
    static const char kText[] = "carol\0x\0Carol\0/home/carol\0/bin/sh";
    if (size < sizeof kText) {
        *result = nullptr;
        return ERANGE;
    }
    std::memcpy(buffer, kText, sizeof kText);
    entry->pw_name = buffer;
    entry->pw_passwd = buffer + 6;
    entry->pw_gecos = buffer + 8;
    entry->pw_dir = buffer + 14;
    entry->pw_shell = buffer + 26;
    entry->pw_uid = uid;
    entry->pw_gid = uid;
    *result = entry;
    return 0;
}
