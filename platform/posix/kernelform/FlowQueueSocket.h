#pragma once
// A netfilter queue over netlink: the kernel hands each queued packet to this socket and holds
// it until a verdict names its id. The queue is set to copy only the headers, to name the
// socket's account (uid) with each packet, and to let packets pass when it is full (fail open);
// the rule that queues takes the bypass, so packets pass at once while no socket is bound.
// Only the socket that bound the queue may give verdicts (any process holding it may, which the
// flow guard uses); when it closes, the kernel drops what it held.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::kernelform {

// What a queued packet says: an IPv4 TCP SYN, as the rule queues only those.
struct QueuedSyn {
    uint32_t packetId = 0;
    uint32_t sourceIp = 0;    // network order
    uint32_t destIp = 0;      // network order
    uint16_t sourcePort = 0;  // network order
    uint16_t destPort = 0;    // network order
    uint32_t sequence = 0;    // the SYN's initial sequence number: a retransmission repeats it
    bool uidKnown = false;
    uint32_t uid = 0;
    bool isTcpSyn = false;  // false: not what the rule queues (released without a record)
};

// Packet ids grow by one per queued packet and wrap at 32 bits: whether `id` comes after `than`.
inline bool IdAfter(uint32_t id, uint32_t than) {
    return static_cast<int32_t>(id - than) > 0;
}

// One NF_ACCEPT verdict on `fd` for queue `queue`: for `packetId`, or with `batch` for every
// packet queued up to and including it. Builds the message on the stack, so a forked child may
// call it.
bool SendAccept(int fd, uint16_t queue, uint32_t packetId, bool batch, uint32_t sequence);

class FlowQueueSocket {
  public:
    FlowQueueSocket() = default;
    ~FlowQueueSocket();
    FlowQueueSocket(const FlowQueueSocket&) = delete;
    FlowQueueSocket& operator=(const FlowQueueSocket&) = delete;

    // Binds queue `number` with room for `maxLength` packets. False with errno set. Packets
    // that arrive while the configuration is acknowledged are kept for the first Receive.
    bool Bind(uint16_t number, uint32_t maxLength);
    void Close();
    int Descriptor() const { return fd_; }

    // Waits up to `timeoutMs` for a packet, then appends every packet ready (at most kMaxBatch)
    // in one system call. True when it read any; false with errno EAGAIN after the wait, or
    // another errno when reading failed.
    bool Receive(uint32_t timeoutMs, std::vector<QueuedSyn>& packets);
    static constexpr size_t kMaxBatch = 64;
    // Lets the packet go on.
    bool Accept(uint32_t packetId);
    // Lets every packet up to and including `packetId` go on (ids grow in queue order).
    bool AcceptUpTo(uint32_t packetId);

  private:
    bool WaitForAck(uint32_t sequence);
    void ReadPackets(const unsigned char* data, size_t length, std::vector<QueuedSyn>& packets);
    // A failed Bind's end: closes the socket, keeps errno; false.
    bool CloseKeepingError_();
    bool Verdict(uint16_t message, uint32_t packetId);
    int fd_ = -1;
    uint16_t number_ = 0;
    uint32_t sequence_ = 0;
    std::vector<unsigned char> buffer_;
    uint32_t receiveTimeoutMs_ = 0;  // as set on the socket (0: none set yet)
    std::vector<QueuedSyn> early_;   // read while waiting for an acknowledgement
};

}  // namespace platform::kernelform
