// Cost of the settings tool port's peer check: one socket table lookup per accepted connection.
#include <benchmark/benchmark.h>

#include "platform/Socket.h"
#include "platform/SocketTable.h"

namespace {

// One open loopback connection for the lookups to find.
struct Connection {
    // Opens a listener on loopback, reads back its bound address, connects a client to it and
    // accepts, so the process holds both ends of one established TCP connection for the lookups to
    // find.
    Connection() {
        listener =
            platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        platform::SockAddrIn any;
        any.sin_addr = platform::LoopbackAddress();
        platform::bind(listener, any);
        platform::listen(listener, 1);
        // server gets the address the listener actually holds, port included; the client connects
        // to it and the lookup keys on it.
        platform::getsockname(listener, server);
        client = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        platform::connect(client, server, 5000);
        // peer receives the client's address as the accepting side sees it.
        accepted = platform::accept(listener, &peer);
    }
    ~Connection() {
        platform::closesocket(accepted);
        platform::closesocket(client);
        platform::closesocket(listener);
    }
    platform::SOCKET listener;
    platform::SOCKET client;
    platform::SOCKET accepted;
    platform::SockAddrIn server;
    platform::SockAddrIn peer;
};

// Each iteration looks up the accepted connection by peer and server address and port in the
// chosen table; the first miss ends the run with an error instead of timing failed lookups.
void BM_FindTcpSocket(benchmark::State& state, platform::SocketTableSource source) {
    Connection connection;
    platform::SocketOwner owner;
    for (auto _ : state) {
        bool found = platform::FindTcpSocketFrom(
            source, connection.peer.sin_addr, connection.peer.sin_port, connection.server.sin_addr,
            connection.server.sin_port, owner);
        if (!found) {
            state.SkipWithError("connection not found");
            break;
        }
        benchmark::DoNotOptimize(owner);
    }
}
BENCHMARK_CAPTURE(BM_FindTcpSocket, Diag, platform::SocketTableSource::Diag);
BENCHMARK_CAPTURE(BM_FindTcpSocket, ProcFile, platform::SocketTableSource::ProcFile);

}  // namespace

BENCHMARK_MAIN();
