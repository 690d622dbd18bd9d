// The kernel form's floor: only the work that any program serving the kernel form's queue must
// do for each new flow, for the benchmark to measure beside the real agent.
//
//   - binds a netfilter queue over netlink, set as the agent sets its queue: 128 bytes of each
//     packet copied, the socket's uid and gid with each packet, fail open when full;
//   - reads every packet ready in one recvmmsg (each a held SYN, with its uid);
//   - writes one notification line per SYN (the agent's line, about 230 bytes) to the box,
//     all lines of one read in one send, before the SYNs are released;
//   - releases them with one batch verdict;
//   - keeps the rule's alive mark fresh (once a second), as the agent does.
// No process lookup, no user list, no log: what it skips is what the agent does on top.
//
// usage: kiv_floor QUEUE PORT [ALIVE_LIST]
// Listens on 127.0.0.1:PORT, binds QUEUE, prints "ready", takes one connection (the box) and
// serves until killed or the box goes.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum {
    kCopyRange = 128,
    kMessageSize = 1024,
    kBatch = 64,
    kLineSize = 320,
    kReceiveBuffer = 8 * 1024 * 1024,
};

static int g_queue_fd = -1;
static uint16_t g_queue;
static uint32_t g_sequence;

static size_t Align(size_t size) {
    return (size + 3) & ~(size_t)3;
}

struct Message {
    unsigned char bytes[256] __attribute__((aligned(4)));
    size_t size;
};

static void Append(struct Message* message, const void* data, size_t size) {
    memcpy(message->bytes + message->size, data, size);
    memset(message->bytes + message->size + size, 0, Align(size) - size);
    message->size += Align(size);
}

static void Begin(struct Message* message, uint16_t type, uint16_t flags) {
    message->size = 0;
    struct nlmsghdr header = {0};
    header.nlmsg_type = (uint16_t)((NFNL_SUBSYS_QUEUE << 8) | type);
    header.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    header.nlmsg_seq = ++g_sequence;
    Append(message, &header, sizeof header);
    struct nfgenmsg family = {0};
    family.nfgen_family = AF_UNSPEC;
    family.version = NFNETLINK_V0;
    family.res_id = htons(g_queue);
    Append(message, &family, sizeof family);
}

static void Attribute(struct Message* message, uint16_t type, const void* data, size_t size) {
    struct nlattr attribute = {0};
    attribute.nla_len = (uint16_t)(NLA_HDRLEN + size);
    attribute.nla_type = type;
    Append(message, &attribute, sizeof attribute);
    Append(message, data, size);
}

static void AttributeBe32(struct Message* message, uint16_t type, uint32_t value) {
    const uint32_t big = htonl(value);
    Attribute(message, type, &big, sizeof big);
}

static int Send(struct Message* message) {
    struct nlmsghdr* header = (struct nlmsghdr*)message->bytes;
    header->nlmsg_len = (uint32_t)message->size;
    struct sockaddr_nl kernel = {0};
    kernel.nl_family = AF_NETLINK;
    return sendto(g_queue_fd, message->bytes, message->size, 0, (struct sockaddr*)&kernel,
                  sizeof kernel) == (ssize_t)message->size;
}

// Sends a configuration message and waits for the kernel's answer to it.
static int Configure(struct Message* message) {
    static unsigned char answer[4096] __attribute__((aligned(4)));
    if (!Send(message)) {
        return 0;
    }
    for (;;) {
        ssize_t got = recv(g_queue_fd, answer, sizeof answer, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        for (struct nlmsghdr* header = (struct nlmsghdr*)answer; NLMSG_OK(header, (size_t)got);
             header = NLMSG_NEXT(header, got)) {
            if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_seq == g_sequence) {
                const struct nlmsgerr* error = NLMSG_DATA(header);
                errno = -error->error;
                return error->error == 0;
            }
        }
    }
}

static int BindQueue(void) {
    g_queue_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (g_queue_fd < 0) {
        return 0;
    }
    const int size = kReceiveBuffer;
    const int on = 1;
    if (setsockopt(g_queue_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(g_queue_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    setsockopt(g_queue_fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    struct sockaddr_nl local = {0};
    local.nl_family = AF_NETLINK;
    if (bind(g_queue_fd, (struct sockaddr*)&local, sizeof local) != 0) {
        return 0;
    }
    struct Message message;
    struct nfqnl_msg_config_cmd command = {0};
    command.command = NFQNL_CFG_CMD_BIND;
    command.pf = htons(AF_INET);
    Begin(&message, NFQNL_MSG_CONFIG, NLM_F_ACK);
    Attribute(&message, NFQA_CFG_CMD, &command, sizeof command);
    if (!Configure(&message)) {
        return 0;
    }
    struct nfqnl_msg_config_params params = {0};
    params.copy_range = htonl(kCopyRange);
    params.copy_mode = NFQNL_COPY_PACKET;
    Begin(&message, NFQNL_MSG_CONFIG, NLM_F_ACK);
    Attribute(&message, NFQA_CFG_PARAMS, &params, sizeof params);
    AttributeBe32(&message, NFQA_CFG_QUEUE_MAXLEN, 4096);
    AttributeBe32(&message, NFQA_CFG_MASK, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID);
    AttributeBe32(&message, NFQA_CFG_FLAGS, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID);
    if (!Configure(&message)) {
        return 0;
    }
    const struct timeval wait = {1, 0};  // to keep the alive mark fresh while idle
    return setsockopt(g_queue_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

static int ReleaseUpTo(uint32_t id) {
    struct Message message;
    struct nfqnl_msg_verdict_hdr verdict = {0};
    verdict.verdict = htonl(NF_ACCEPT);
    verdict.id = htonl(id);
    Begin(&message, NFQNL_MSG_VERDICT_BATCH, 0);
    Attribute(&message, NFQA_VERDICT_HDR, &verdict, sizeof verdict);
    return Send(&message);
}

// Writes the notification line of one queued packet to `line` (kLineSize bytes, or NULL: no
// room); its length, 0 when the packet is no IPv4 TCP SYN. Sets `id` from the packet header.
static size_t ReadPacket(const struct nlmsghdr* header, uint32_t* id, char* line) {
    const unsigned char* bytes = (const unsigned char*)header;
    const unsigned char* payload = NULL;
    size_t payload_size = 0;
    uint32_t uid = 0;
    int uid_known = 0;
    for (size_t at = NLMSG_HDRLEN + Align(sizeof(struct nfgenmsg));
         at + NLA_HDRLEN <= header->nlmsg_len;) {
        struct nlattr attribute;
        memcpy(&attribute, bytes + at, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > header->nlmsg_len) {
            break;
        }
        const unsigned char* data = bytes + at + NLA_HDRLEN;
        const size_t size = attribute.nla_len - NLA_HDRLEN;
        switch (attribute.nla_type & NLA_TYPE_MASK) {
            case NFQA_PACKET_HDR:
                if (size >= sizeof(struct nfqnl_msg_packet_hdr)) {
                    memcpy(id, data, sizeof *id);
                    *id = ntohl(*id);
                }
                break;
            case NFQA_PAYLOAD:
                payload = data;
                payload_size = size;
                break;
            case NFQA_UID:
                if (size >= 4) {
                    memcpy(&uid, data, 4);
                    uid = ntohl(uid);
                    uid_known = 1;
                }
                break;
            default:
                break;
        }
        at += Align(attribute.nla_len);
    }
    if (line == NULL || payload == NULL || payload_size < 20 || (payload[0] >> 4) != 4 ||
        payload[9] != IPPROTO_TCP) {
        return 0;
    }
    const size_t ip_length = (size_t)(payload[0] & 0x0f) * 4;
    if (ip_length < 20 || payload_size < ip_length + 14) {
        return 0;
    }
    const unsigned char* tcp = payload + ip_length;
    if ((tcp[13] & 0x12) != 0x02) {
        return 0;
    }
    char source[INET_ADDRSTRLEN];
    char dest[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, payload + 12, source, sizeof source);
    inet_ntop(AF_INET, payload + 16, dest, sizeof dest);
    // The bsid stands for the user list's answer: the account's uid decides it.
    const int bsid = uid_known ? 42 + (int)uid : 0;
    const int length = snprintf(line, kLineSize,
                                "<terminal-service><ts-command>2</ts-command><bsid>%d</bsid>"
                                "<source-ip>%s</source-ip><source-port>%u</source-port>"
                                "<dest-ip>%s</dest-ip><dest-port>%u</dest-port>"
                                "<protocol>6</protocol></terminal-service>\n",
                                bsid, source, (unsigned)((tcp[0] << 8) | tcp[1]), dest,
                                (unsigned)((tcp[2] << 8) | tcp[3]));
    return length > 0 && length < kLineSize ? (size_t)length : 0;
}

static int SendAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return 0;
        }
        bytes += sent;
        size -= (size_t)sent;
    }
    return 1;
}

static int64_t NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void RefreshAliveMark(const char* list) {
    char path[128];
    snprintf(path, sizeof path, "/proc/net/xt_recent/%s", list);
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        static const char kMark[] = "+0.0.0.0\n";
        if (write(fd, kMark, sizeof kMark - 1) < 0) {
            perror("alive mark");
        }
        close(fd);
    }
}

static int ListenForBox(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 1) != 0) {
        return -1;
    }
    return fd;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: kiv_floor QUEUE PORT [ALIVE_LIST]\n");
        return 2;
    }
    g_queue = (uint16_t)atoi(argv[1]);
    const char* alive_list = argc > 3 ? argv[3] : NULL;
    const int listener = ListenForBox(atoi(argv[2]));
    if (listener < 0) {
        perror("listen");
        return 1;
    }
    if (!BindQueue()) {
        perror("queue");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    const int box = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (box < 0) {
        perror("accept");
        return 1;
    }
    close(listener);

    static unsigned char buffer[kBatch][kMessageSize] __attribute__((aligned(4)));
    static char lines[kBatch * kLineSize];
    struct mmsghdr messages[kBatch];
    struct iovec parts[kBatch];
    int64_t marked = 0;
    for (;;) {
        if (alive_list != NULL && NowMs() - marked >= 1000) {
            RefreshAliveMark(alive_list);
            marked = NowMs();
        }
        for (int i = 0; i < kBatch; ++i) {
            parts[i].iov_base = buffer[i];
            parts[i].iov_len = kMessageSize;
            memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(g_queue_fd, messages, kBatch, MSG_WAITFORONE, NULL);
        if (got < 0) {
            // A full receive buffer let packets pass (fail open); a time-out is the idle wake.
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) {
                continue;
            }
            perror("recvmmsg");
            return 1;
        }
        size_t length = 0;
        uint32_t last = 0;
        int held = 0;
        for (int i = 0; i < got; ++i) {
            ssize_t left = (ssize_t)messages[i].msg_len;
            for (struct nlmsghdr* header = (struct nlmsghdr*)buffer[i];
                 NLMSG_OK(header, (size_t)left); header = NLMSG_NEXT(header, left)) {
                if ((header->nlmsg_type & 0xff) != NFQNL_MSG_PACKET ||
                    (header->nlmsg_type >> 8) != NFNL_SUBSYS_QUEUE) {
                    continue;
                }
                uint32_t id = 0;
                char* line = length + kLineSize <= sizeof lines ? lines + length : NULL;
                length += ReadPacket(header, &id, line);
                last = id > last ? id : last;
                held = 1;
            }
        }
        // The box is told before the packets leave, as the agent does.
        if (length > 0 && !SendAll(box, lines, length)) {
            fprintf(stderr, "the box went away\n");
            return 1;
        }
        if (held && !ReleaseUpTo(last)) {
            perror("verdict");
            return 1;
        }
    }
}
