// The layout the BPF programs (connect_owner.bpf.c) and the agent (ConnectOwnerMap.cpp) share.
#ifndef KIV_CONNECT_OWNER_H
#define KIV_CONNECT_OWNER_H

#include <linux/types.h>

// Entries of each map: flows between their connect and their SYN's turn in the agent.
#define KIV_OWNER_ENTRIES 16384

// The connecting process.
struct kiv_owner {
    __u32 pid;  // the process (thread group) id
    __u32 uid;
};

// An IPv4 TCP flow: addresses in network order, ports in host order.
struct kiv_flow {
    __u32 local_ip4;
    __u32 remote_ip4;
    __u16 local_port;
    __u16 remote_port;
};

#endif
