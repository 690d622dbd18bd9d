// Holds one established TCP connection over loopback so that a test can ask the agent who owns
// it: listens on 127.0.0.1, connects to itself, prints "port=N" (the connecting socket's local
// port, host order) and keeps both ends open until its standard input ends.
// Exit code 0 after the input ended, 1 when a socket call failed.
#include <cstdio>

#include "common/util/ByteOrder.h"
#include "platform/Socket.h"

namespace {

int Fail(const char* step) {
    std::fprintf(stderr, "socket_holder: %s failed, error %u\n", step,
                 static_cast<unsigned>(platform::WSAGetLastError()));
    return 1;
}

}  // namespace

int main() {
    using namespace platform;
    const SOCKET listener = socket(kAfInet, kSockStream, kIpprotoTcp);
    if (listener == INVALID_SOCKET) {
        return Fail("socket");
    }
    SockAddrIn address;
    address.sin_addr = LoopbackAddress();
    if (bind(listener, address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, address) != 0) {
        return Fail("listen");
    }
    const SOCKET client = socket(kAfInet, kSockStream, kIpprotoTcp);
    if (client == INVALID_SOCKET || connect(client, address, 5000) != 0) {
        return Fail("connect");
    }
    const SOCKET server = accept(listener, nullptr);
    SockAddrIn local;
    if (server == INVALID_SOCKET || getsockname(client, local) != 0) {
        return Fail("accept");
    }
    // A byte each way, as a program using its connection does.
    char byte = 'k';
    if (send(client, &byte, 1, 0) != 1 || recv(server, &byte, 1, 0) != 1 ||
        send(server, &byte, 1, 0) != 1 || recv(client, &byte, 1, 0) != 1) {
        return Fail("exchange");
    }
    std::printf("port=%u\n", static_cast<unsigned>(NetToHost16(local.sin_port)));
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    closesocket(server);
    closesocket(client);
    closesocket(listener);
    return 0;
}
