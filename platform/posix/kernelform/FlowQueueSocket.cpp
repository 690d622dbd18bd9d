/*
 * Speaks the netfilter queue protocol over a raw netlink socket. Message builds requests; Bind
 * binds and configures a queue in one send, then waits for both acknowledgements. Receive reads
 * bursts of queued packets with recvmmsg, and the verdict calls answer them. ReadPackets and
 * ReadPacket turn the kernel's messages into QueuedSyn records, keeping only those that carry a
 * packet id. Packets that arrive during Bind's wait are parked in early_, and the next Receive
 * hands them out before reading the socket again.
 */
#include "platform/posix/kernelform/FlowQueueSocket.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::kernelform {

namespace {

// Enough of each packet for the IPv4 header with options and the TCP header's first 16 bytes.
constexpr uint32_t kCopyRange = 128;
// One queued packet's message: its attributes and the copied headers, well under this.
constexpr size_t kMessageSize = 1024;
// 64 slices of 1024 bytes, 65536 in all: Receive gives each message of a burst its own slice.
constexpr size_t kBufferSize = kMessageSize * FlowQueueSocket::kMaxBatch;
// Requested with the forced option first; Bind falls back to the plain option, which the kernel
// caps, when the forced one is refused.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

// Rounds up to netlink's 4-byte alignment: 5 becomes 8, and 8 stays 8.
size_t Align(size_t size) {
    return (size + 3) & ~static_cast<size_t>(3);
}

// Builds one netlink message of the queue subsystem.
class Message {
  public:
    // The type carries the subsystem in its high byte and the message kind in its low byte; res_id
    // names the queue in network order.
    Message(uint16_t type, uint16_t flags, uint16_t queue, uint32_t sequence) {
        nlmsghdr header{};
        header.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
        header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        header.nlmsg_seq = sequence;
        Append(&header, sizeof header);
        nfgenmsg family{};
        family.nfgen_family = AF_UNSPEC;
        family.version = NFNETLINK_V0;
        family.res_id = htons(queue);
        Append(&family, sizeof family);
    }
    void Attribute(uint16_t type, const void* data, size_t size) {
        nlattr attribute{};
        // nla_len counts the attribute header and its data, but not the padding Append adds after
        // them.
        attribute.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
        attribute.nla_type = type;
        Append(&attribute, sizeof attribute);
        Append(data, size);
    }
    void AttributeBe32(uint16_t type, uint32_t value) {
        const uint32_t big = htonl(value);
        Attribute(type, &big, sizeof big);
    }
    bool Send(int fd) { return SendBytes(fd, Finish(), size_); }
    // The finished message, for sending several in one go.
    const unsigned char* Finish() {
        // nlmsg_len is written last, once every attribute is in, because the header was appended
        // with length 0.
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_);
        header->nlmsg_len = static_cast<uint32_t>(size_);
        return bytes_;
    }
    size_t Size() const { return size_; }

    // A zeroed netlink address, with port id 0, is the kernel. The send is retried when a signal
    // interrupts it, and a short send counts as failure.
    static bool SendBytes(int fd, const void* bytes, size_t size) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent = -1;
        do {
            sent =
                ::sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(size);
    }

  private:
    // Pads each piece with zeros up to the next multiple of 4, so every attribute starts aligned.
    void Append(const void* data, size_t size) {
        std::memcpy(bytes_ + size_, data, size);
        std::memset(bytes_ + size_ + size, 0, Align(size) - size);
        size_ += Align(size);
    }
    alignas(nlmsghdr) unsigned char bytes_[256]{};
    size_t size_ = 0;
};

// The IPv4 TCP facts of a queued packet's payload.
void ReadPayload(const unsigned char* data, size_t size, QueuedSyn& syn) {
    // When the packet is too short, not IPv4 or not TCP, syn keeps isTcpSyn false and its
    // addresses zero.
    if (size < 20 || (data[0] >> 4) != 4 || data[9] != IPPROTO_TCP) {
        return;
    }
    // The header length comes from the IHL field in 4-byte words: 5 gives 20 bytes and 15 gives
    // 60. The 14 further bytes reach the TCP flags byte at offset 13.
    const size_t ipLength = static_cast<size_t>(data[0] & 0x0f) * 4;
    if (ipLength < 20 || size < ipLength + 14) {
        return;
    }
    // Addresses and ports stay in network order, as the header has them; only the sequence number
    // is converted.
    std::memcpy(&syn.sourceIp, data + 12, 4);
    std::memcpy(&syn.destIp, data + 16, 4);
    const unsigned char* tcp = data + ipLength;
    std::memcpy(&syn.sourcePort, tcp, 2);
    std::memcpy(&syn.destPort, tcp + 2, 2);
    uint32_t sequence = 0;
    std::memcpy(&sequence, tcp + 4, 4);
    syn.sequence = ntohl(sequence);
    const unsigned char flags = tcp[13];
    // SYN bit set and ACK bit clear: a connection's first packet, not a SYN-ACK.
    syn.isTcpSyn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
}

bool ReadPacket(const nlmsghdr* header, QueuedSyn& syn) {
    // Attributes start after the netlink header and the aligned nfgenmsg, for example 16 + 4 = 20
    // bytes in.
    const size_t start = NLMSG_HDRLEN + Align(sizeof(nfgenmsg));
    if (header->nlmsg_len < start) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(header);
    bool haveId = false;
    for (size_t at = start; at + NLA_HDRLEN <= header->nlmsg_len;) {
        nlattr attribute{};
        std::memcpy(&attribute, bytes + at, sizeof attribute);
        // A malformed or overrunning attribute ends the walk; fields read before it still count.
        if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > header->nlmsg_len) {
            break;
        }
        const unsigned char* data = bytes + at + NLA_HDRLEN;
        const size_t size = attribute.nla_len - NLA_HDRLEN;
        // The mask strips the nested and byte-order flag bits from the type.
        switch (attribute.nla_type & NLA_TYPE_MASK) {
            case NFQA_PACKET_HDR:
                if (size >= sizeof(nfqnl_msg_packet_hdr)) {
                    uint32_t id = 0;
                    std::memcpy(&id, data, sizeof id);
                    // The packet header begins with the id in network order. Without an id no
                    // verdict could name the packet, so ReadPacket returns false.
                    syn.packetId = ntohl(id);
                    haveId = true;
                }
                break;
            case NFQA_PAYLOAD:
                ReadPayload(data, size, syn);
                break;
            case NFQA_UID:
                if (size >= 4) {
                    uint32_t uid = 0;
                    std::memcpy(&uid, data, sizeof uid);
                    syn.uid = ntohl(uid);
                    // Sent because Bind asked for UID_GID; when the kernel sends none, uidKnown
                    // stays false.
                    syn.uidKnown = true;
                }
                break;
            default:
                break;
        }
        at += Align(attribute.nla_len);
    }
    return haveId;
}

}  // namespace

FlowQueueSocket::~FlowQueueSocket() {
    Close();
}

bool FlowQueueSocket::Bind(uint16_t number, uint32_t maxLength) {
    // A rebind starts from a fresh socket.
    Close();
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) {
        return false;
    }
    number_ = number;
    buffer_.resize(kBufferSize);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    const int on = 1;
    // A larger buffer rides out bursts; past it the queue fails open rather than holding.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) !=
        0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    // Port id 0 in local lets the kernel choose this socket's netlink address.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return CloseKeepingError_();
    }
    // Binding and configuring go in one send: packets queued in between come without their
    // headers (the queue copies nothing until configured), so the gap is kept as short as the
    // kernel allows.
    nfqnl_msg_config_cmd command{};
    command.command = NFQNL_CFG_CMD_BIND;
    // The queue is bound for IPv4 packets.
    command.pf = htons(AF_INET);
    Message bind(NFQNL_MSG_CONFIG, NLM_F_ACK, number_, ++sequence_);
    bind.Attribute(NFQA_CFG_CMD, &command, sizeof command);
    // Each message gets its own sequence number so its acknowledgement can be told apart; both
    // request one with NLM_F_ACK.
    const uint32_t bindSequence = sequence_;
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(kCopyRange);
    params.copy_mode = NFQNL_COPY_PACKET;
    Message config(NFQNL_MSG_CONFIG, NLM_F_ACK, number_, ++sequence_);
    config.Attribute(NFQA_CFG_PARAMS, &params, sizeof params);
    config.AttributeBe32(NFQA_CFG_QUEUE_MAXLEN, maxLength);
    // The mask says which flag bits this message changes, and the flags value turns both on: fail
    // open, and the uid with each packet.
    config.AttributeBe32(NFQA_CFG_MASK, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID);
    config.AttributeBe32(NFQA_CFG_FLAGS, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID);
    // Room for two Messages of at most 256 bytes each.
    unsigned char both[512];
    std::memcpy(both, bind.Finish(), bind.Size());
    std::memcpy(both + bind.Size(), config.Finish(), config.Size());
    // Cleared before the send, so only packets of this binding are parked.
    early_.clear();
    // Acknowledgements are awaited in sending order, bind first. The first error closes the socket
    // and keeps the kernel's errno.
    if (!Message::SendBytes(fd_, both, bind.Size() + config.Size()) || !WaitForAck(bindSequence) ||
        !WaitForAck(sequence_)) {
        return CloseKeepingError_();
    }
    return true;
}

// Waits for the kernel's acknowledgement of configuration message `sequence`. Queued packets
// read meanwhile are kept: each must still get its verdict.
bool FlowQueueSocket::WaitForAck(uint32_t sequence) {
    // Reads into the whole buffer. Every message that is not the wanted acknowledgement goes to
    // ReadPackets, which keeps only queued packets.
    for (;;) {
        ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data());
             NLMSG_OK(header, static_cast<size_t>(got)); header = NLMSG_NEXT(header, got)) {
            // An NLMSG_ERROR with code 0 is the acknowledgement; a nonzero code is the kernel's
            // error, negated into errno.
            if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_seq == sequence) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                if (error->error != 0) {
                    errno = -error->error;
                    return false;
                }
                return true;
            }
            ReadPackets(reinterpret_cast<const unsigned char*>(header), header->nlmsg_len, early_);
        }
    }
}

void FlowQueueSocket::ReadPackets(const unsigned char* data, size_t length,
                                  std::vector<QueuedSyn>& packets) {
    // NLMSG_NEXT lowers left by each message's aligned length, so the walk stops at the end of the
    // data or at a truncated header.
    auto left = static_cast<ssize_t>(length);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data);
         NLMSG_OK(header, static_cast<size_t>(left)); header = NLMSG_NEXT(header, left)) {
        // Anything else (an error answer to a verdict for a packet already released) is no
        // packet.
        if ((header->nlmsg_type & 0xff) != NFQNL_MSG_PACKET ||
            (header->nlmsg_type >> 8) != NFNL_SUBSYS_QUEUE) {
            continue;
        }
        QueuedSyn syn;
        // A message without a packet id is dropped here. One with an id is kept even when it is
        // not a TCP SYN, so it still gets its verdict.
        if (ReadPacket(header, syn)) {
            packets.push_back(syn);
        }
    }
}

bool FlowQueueSocket::CloseKeepingError_() {
    const int error = errno;
    Close();
    errno = error;
    return false;
}

void FlowQueueSocket::Close() {
    // Parked packets belonged to this socket and go with it.
    early_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FlowQueueSocket::Receive(uint32_t timeoutMs, std::vector<QueuedSyn>& packets) {
    // Parked packets come first, with no wait and no read, so the caller gets them before anything
    // newer.
    if (!early_.empty()) {
        packets.insert(packets.end(), early_.begin(), early_.end());
        early_.clear();
        return true;
    }
    // The wait is the socket's receive time limit, set only when it changes: the wait and the
    // reading of a whole burst are one recvmmsg.
    if (timeoutMs != receiveTimeoutMs_) {
        // For example, 1500 ms becomes 1 s and 500000 µs. A limit of 0 equals the starting value,
        // so it is never set, and the receive then waits without limit, as SO_RCVTIMEO 0 means.
        const timeval limit{static_cast<time_t>(timeoutMs / 1000),
                            static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            return false;
        }
        receiveTimeoutMs_ = timeoutMs;
    }
    mmsghdr messages[kMaxBatch];
    iovec parts[kMaxBatch];
    // Each message gets its own 1024-byte slice of buffer_, so one queued packet's message must
    // fit in that slice.
    for (size_t i = 0; i < kMaxBatch; ++i) {
        parts[i] = iovec{buffer_.data() + i * kMessageSize, kMessageSize};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = -1;
    do {
        // MSG_WAITFORONE blocks, up to the time limit, only for the first message, then takes
        // whatever is already queued, up to kMaxBatch.
        got = ::recvmmsg(fd_, messages, kMaxBatch, MSG_WAITFORONE, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // A receive buffer that overflowed let packets pass (fail open): nothing is lost here.
        if (errno == ENOBUFS) {
            // Turned into EAGAIN so the caller treats it like a timed-out wait with nothing read.
            errno = EAGAIN;
        }
        return false;
    }
    // msg_len is each message's received length, so parsing stays inside its slice.
    for (int i = 0; i < got; ++i) {
        ReadPackets(static_cast<const unsigned char*>(parts[i].iov_base), messages[i].msg_len,
                    packets);
    }
    return true;
}

// Flags 0, so no acknowledgement is requested. The verdict header holds NF_ACCEPT and the id, both
// in network order.
bool SendAccept(int fd, uint16_t queue, uint32_t packetId, bool batch, uint32_t sequence) {
    nfqnl_msg_verdict_hdr verdict{};
    verdict.verdict = htonl(NF_ACCEPT);
    verdict.id = htonl(packetId);
    Message reply(batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, 0, queue, sequence);
    reply.Attribute(NFQA_VERDICT_HDR, &verdict, sizeof verdict);
    return reply.Send(fd);
}

bool FlowQueueSocket::Verdict(uint16_t message, uint32_t packetId) {
    // Each verdict takes the next sequence number after those Bind used; only the batch message
    // type gives the id its every-packet-up-to meaning.
    return SendAccept(fd_, number_, packetId, message == NFQNL_MSG_VERDICT_BATCH, ++sequence_);
}

bool FlowQueueSocket::Accept(uint32_t packetId) {
    return Verdict(NFQNL_MSG_VERDICT, packetId);
}

bool FlowQueueSocket::AcceptUpTo(uint32_t packetId) {
    return Verdict(NFQNL_MSG_VERDICT_BATCH, packetId);
}

}  // namespace platform::kernelform
