#include "platform/posix/kernelform/RulesetGeneration.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix/Descriptor.h"
#include "platform/posix/kernelform/KernelRules.h"

namespace platform::kernelform {

namespace {

// FNV-1a, 64 bits.
class Fingerprint {
  public:
    void Add(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            value_ = (value_ ^ bytes[i]) * 0x100000001b3ULL;
        }
    }
    template <typename T>
    void AddValue(const T& value) {
        Add(&value, sizeof value);
    }
    uint64_t Value() const { return value_ == 0 ? 1 : value_; }

  private:
    uint64_t value_ = 0xcbf29ce484222325ULL;
};

// nf_tables' generation.
std::optional<uint32_t> NftablesGeneration() {
    const platform::Descriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        nfgenmsg general;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.general.nfgen_family = AF_UNSPEC;
    request.general.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) unsigned char answer[512];
    const ssize_t got = ::recv(fd.get(), answer, sizeof answer, 0);
    if (got < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nfgenmsg))) {
        return std::nullopt;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (header->nlmsg_len > static_cast<size_t>(got) ||
        header->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) {
        return std::nullopt;
    }
    for (size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
         at + NLA_HDRLEN <= header->nlmsg_len;) {
        nlattr attribute{};
        std::memcpy(&attribute, answer + at, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > header->nlmsg_len) {
            break;
        }
        if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID &&
            attribute.nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
            uint32_t generation = 0;
            std::memcpy(&generation, answer + at + NLA_HDRLEN, sizeof generation);
            return ntohl(generation);
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return std::nullopt;
}

bool LegacyTableExists(const char* table) {
    std::ifstream names("/proc/net/ip_tables_names");
    std::string name;
    while (std::getline(names, name)) {
        if (name == table) {
            return true;
        }
    }
    return false;
}

// The legacy table's rules as iptables reads them, into `print`; the packet and byte counters
// (which every packet moves) are left out. False when the table cannot be read.
bool AddLegacyRules(const char* table, Fingerprint& print) {
    const platform::Descriptor fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (fd.get() < 0) {
        return false;
    }
    ipt_getinfo info{};
    std::strncpy(info.name, table, sizeof info.name - 1);
    socklen_t length = sizeof info;
    if (::getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_INFO, &info, &length) != 0) {
        return false;
    }
    // A table of any size is read: the host's firewall may be large, and iptables reads it all
    // the same way.
    const size_t total = sizeof(ipt_get_entries) + info.size;
    // Zeroed: the kernel writes each match's and target's name only up to its end.
    const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[total]());
    if (!buffer) {
        return false;
    }
    auto* entries = reinterpret_cast<ipt_get_entries*>(buffer.get());
    std::strncpy(entries->name, table, sizeof entries->name - 1);
    entries->size = info.size;
    length = static_cast<socklen_t>(total);
    // Fails (EAGAIN) when the table changed size since the size was asked: read next time.
    if (::getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_ENTRIES, entries, &length) != 0) {
        return false;
    }
    unsigned char* rules = buffer.get() + offsetof(ipt_get_entries, entrytable);
    for (size_t at = 0; at + sizeof(ipt_entry) <= info.size;) {
        auto* entry = reinterpret_cast<ipt_entry*>(rules + at);
        std::memset(&entry->counters, 0, sizeof entry->counters);
        if (entry->next_offset < sizeof(ipt_entry)) {
            return false;
        }
        at += entry->next_offset;
    }
    print.AddValue(info.valid_hooks);
    print.AddValue(info.hook_entry);
    print.AddValue(info.underflow);
    print.AddValue(info.num_entries);
    print.Add(rules, info.size);
    return true;
}

}  // namespace

uint64_t RulesetGeneration() {
    // Only the backend that holds the rules is read: asking nf_tables on a host of the legacy
    // tables would load its module, and changes there cannot touch the rules anyway.
    Fingerprint print;
    switch (CurrentIptablesBackend()) {
        case IptablesBackend::Nftables:
            if (const auto generation = NftablesGeneration()) {
                print.AddValue(*generation);
                return print.Value();
            }
            return 0;
        case IptablesBackend::Legacy:
            // No table: no rules either, which only a look can mend.
            return LegacyTableExists(kTable) && AddLegacyRules(kTable, print) ? print.Value() : 0;
        case IptablesBackend::Unknown:
            break;
    }
    return 0;
}

}  // namespace platform::kernelform
