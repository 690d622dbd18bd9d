// Box message coder throughput on one core: encoding and decoding a connection notification
// (command 2) and a user information message (logon, command 128) with a typical group string.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/protocol/XmlMgr.h"

namespace {

// Lays the four octets out in memory in the order given, so the value is in network order on any
// host: Ip(10, 20, 30, 40) holds the bytes 10, 20, 30, 40, which a little-endian host reads as
// 0x281E140A.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// A fixed TCP (protocol 6) connection notification, built once per benchmark so that the timings
// don't include building it.
BoxPacket Notification() {
    BoxPacket packet;
    packet.bsid = 1234567;
    packet.dwMsgType = BOX_CMD_NOTIFY;
    packet.fiveTuple.sourceIp = Ip(10, 20, 30, 40);
    packet.fiveTuple.destIp = Ip(192, 168, 100, 200);
    packet.fiveTuple.sourcePort = 0x61C3;  // 50017 in network order
    packet.fiveTuple.destPort = 0xBB01;    // 443 in network order
    packet.fiveTuple.protocol = 6;
    return packet;
}

UserInfoRecord Logon() {
    UserInfoRecord user;
    user.bsid = 0;
    user.wsid = 3;
    user.userName = u"jsmith";
    user.domain = u"corp.example.com";
    user.groups = u"Accounting,Domain Users,Print Operators,Remote Desktop Users,VPN Users";
    return user;
}

void EncodeNotification(benchmark::State& state) {
    const CXmlMgr xml;
    const BoxPacket packet = Notification();
    // Sized by the coder's own packet buffer constant, which StructureToBuf writes into.
    char buf[CXmlMgr::kPacketBufferSize];
    for (auto _ : state) {
        bool ok = xml.StructureToBuf(&packet, buf);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buf);
    }
    // One item per iteration, so the report shows messages per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeNotification);

void DecodeNotification(benchmark::State& state) {
    const CXmlMgr xml;
    const BoxPacket packet = Notification();
    char buf[CXmlMgr::kPacketBufferSize];
    // Encoded once before the loop, so only decoding is timed, and on the coder's own output; a
    // failed encode skips the benchmark rather than timing a decode of an unfilled buffer.
    if (!xml.StructureToBuf(&packet, buf)) {
        state.SkipWithError("encoding failed");
        return;
    }
    BoxPacket decoded;
    for (auto _ : state) {
        bool ok = xml.BufToStructure(buf, decoded);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeNotification);

void EncodeUserInformation(benchmark::State& state) {
    const CXmlMgr xml;
    const UserInfoRecord user = Logon();
    std::string buf;
    for (auto _ : state) {
        bool ok = xml.UserInfoToBuf(user, BOX_CMD_LOGON, Ip(10, 20, 30, 40), buf);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeUserInformation);

void DecodeUserInformation(benchmark::State& state) {
    const CXmlMgr xml;
    std::string line;
    // The user information line is likewise built once from the logon record, and each iteration
    // decodes it through its C string.
    if (!xml.UserInfoToBuf(Logon(), BOX_CMD_LOGON, Ip(10, 20, 30, 40), line)) {
        state.SkipWithError("encoding failed");
        return;
    }
    UserInfoRecord decoded;
    int32_t command = 0;
    uint32_t sourceIp = 0;
    for (auto _ : state) {
        bool ok = xml.BufToUserInfo(line.c_str(), decoded, command, sourceIp);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeUserInformation);

}  // namespace

BENCHMARK_MAIN();
