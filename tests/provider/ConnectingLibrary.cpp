// connecting_library.so: a library whose constructor connects while a thread it started makes
// the process's first connect, as a plugin loaded with dlopen might. The constructor runs under
// the dynamic linker's lock; the thread's first connect makes the loader load the provider,
// which needs that lock. KIV_CONNECT_TARGET names "HOST:PORT" (IPv4).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

pthread_t g_thread;
bool g_threadStarted = false;
int g_threadResult = -1;
int g_constructorResult = -1;

int ConnectToTarget() {
    const char* target = std::getenv("KIV_CONNECT_TARGET");
    if (target == nullptr) {
        return -1;
    }
    char host[64];
    const char* colon = std::strrchr(target, ':');
    if (colon == nullptr || static_cast<size_t>(colon - target) >= sizeof host) {
        return -1;
    }
    std::memcpy(host, target, static_cast<size_t>(colon - target));
    host[colon - target] = '\0';
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    return result;
}

void* ThreadConnect(void*) {
    g_threadResult = ConnectToTarget();
    return nullptr;
}

__attribute__((constructor)) void ConnectWhileLoading() {
    g_threadStarted = pthread_create(&g_thread, nullptr, ThreadConnect, nullptr) == 0;
    // Time for the thread to reach the loading of the provider, which waits for this
    // constructor to end; this connect must not wait for that thread.
    usleep(200 * 1000);
    g_constructorResult = ConnectToTarget();
}

}  // namespace

// "constructor=R thread=R": each connect's result (0 connected).
extern "C" __attribute__((visibility("default"))) const char* ConnectResults() {
    if (g_threadStarted) {
        pthread_join(g_thread, nullptr);
        g_threadStarted = false;
    }
    static char text[64];
    std::strcpy(text, g_constructorResult == 0 ? "constructor=0" : "constructor=-1");
    std::strcat(text, g_threadResult == 0 ? " thread=0" : " thread=-1");
    return text;
}
