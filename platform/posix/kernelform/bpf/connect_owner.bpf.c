// Which process makes each outbound IPv4 TCP flow, for the agent to take when the flow's SYN is
// held in its queue. Three cgroup programs:
//   connect4, connect6  at connect, in the connecting process: the socket's cookie gets the
//                       process's pid and uid (owner_by_cookie);
//   sock_ops            when TCP sends the SYN (its source address and port chosen): that entry
//                       moves to the flow's four-tuple (owner_by_flow), which the agent looks up
//                       and deletes; when the socket leaves SYN_SENT (answered, refused, timed
//                       out or closed) the entry goes if the agent did not take it, and the
//                       socket's later state changes are no longer told.
// Only what the agent will take gets an entry: TCP (connect4 runs for UDP too), IPv4 or
// IPv4-mapped destinations that are not this host (not 0.0.0.0, 127/8, nor the source address
// the kernel chose), and sockets of the agent's network namespace (agent_netns; 0, when the
// kernel did not tell the agent its namespace, takes all).
// Both maps are LRU hashes of KIV_OWNER_ENTRIES, so a burst beyond that ages out the oldest.
// A connect that fails before its SYN (no route, no source port) leaves its cookie's entry to
// age out: a program at every socket's release to end it would cost every socket of the host
// more than such rare entries cost the map (socket storage instead, which goes with the socket,
// costs a remote connect twice the map's update).
//
// The kernel features used are all in Linux 6.1 (Debian 12): program types cgroup_sock_addr
// (connect4/6) and sock_ops; helpers
// get_current_pid_tgid and get_current_uid_gid (cgroup_sock_addr, among the cgroup helpers 6.1
// offers programs that run in the process), get_socket_cookie (both types),
// get_netns_cookie (cgroup_sock_addr, 5.7), sock_ops_cb_flags_set and the STATE_CB callback
// (sock_ops, 4.17), map lookup, update and delete; a read-only global (5.2); LRU hash maps, and
// the agent's lookup-and-delete on them (5.14). No BTF of the kernel is needed (no CO-RE).
#include <linux/bpf.h>
#include <linux/in.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "connect_owner.h"

#define SOCK_STREAM 1  // the socket types are the C library's, not in the kernel's headers

// The cookie of the network namespace whose flows the agent holds; set before loading.
const volatile __u64 agent_netns = 0;

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, KIV_OWNER_ENTRIES);
    __type(key, __u64);  // the socket's cookie
    __type(value, struct kiv_owner);
} owner_by_cookie SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, KIV_OWNER_ENTRIES);
    __type(key, struct kiv_flow);
    __type(value, struct kiv_owner);
} owner_by_flow SEC(".maps");

// An address (network order) that leaves the host as far as the destination alone tells.
static __always_inline int leaves_host(__u32 address) {
    const __u32 host = bpf_ntohl(address);
    return host != 0 && host >> 24 != 127;
}

static __always_inline void remember_owner(struct bpf_sock_addr* ctx) {
    if (ctx->type != SOCK_STREAM || ctx->protocol != IPPROTO_TCP) {
        return;
    }
    if (agent_netns != 0 && bpf_get_netns_cookie(ctx) != agent_netns) {
        return;
    }
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct kiv_owner owner = {
        .pid = (__u32)(bpf_get_current_pid_tgid() >> 32),
        .uid = (__u32)bpf_get_current_uid_gid(),
    };
    bpf_map_update_elem(&owner_by_cookie, &cookie, &owner, BPF_ANY);
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr* ctx) {
    if (leaves_host(ctx->user_ip4)) {
        remember_owner(ctx);
    }
    return 1;  // the connect goes on
}

// An IPv6 socket's flow is IPv4 only to an IPv4-mapped address (::ffff:a.b.c.d).
SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr* ctx) {
    if (ctx->user_ip6[0] == 0 && ctx->user_ip6[1] == 0 &&
        ctx->user_ip6[2] == bpf_htonl(0x0000ffff) && leaves_host(ctx->user_ip6[3])) {
        remember_owner(ctx);
    }
    return 1;
}

static __always_inline void flow_of(const struct bpf_sock_ops* skops, struct kiv_flow* flow) {
    flow->local_ip4 = skops->local_ip4;
    flow->remote_ip4 = skops->remote_ip4;
    flow->local_port = (__u16)skops->local_port;  // host order
    // Network order in the upper half of the field on little-endian hosts, in the lower half
    // on big-endian ones: the host-order port either way.
    flow->remote_port = (__u16)bpf_ntohl(skops->remote_port);
}

// The SYN is about to go: the cookie's owner moves to the flow.
static __always_inline void move_to_flow(struct bpf_sock_ops* skops) {
    __u64 cookie = bpf_get_socket_cookie(skops);
    const struct kiv_owner* found = bpf_map_lookup_elem(&owner_by_cookie, &cookie);
    if (found == NULL) {
        return;
    }
    struct kiv_owner owner = *found;
    bpf_map_delete_elem(&owner_by_cookie, &cookie);
    struct kiv_flow flow = {};
    flow_of(skops, &flow);
    // A destination that is the source the kernel chose is this host: its SYN is not held.
    if (flow.local_ip4 == flow.remote_ip4 || !leaves_host(flow.remote_ip4)) {
        return;
    }
    if (bpf_map_update_elem(&owner_by_flow, &flow, &owner, BPF_ANY) == 0) {
        // Told when the socket's state changes, to end the entry if the agent did not take it.
        bpf_sock_ops_cb_flags_set(skops, skops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
    }
}

SEC("sockops")
int sock_ops(struct bpf_sock_ops* skops) {
    if (skops->op == BPF_SOCK_OPS_TCP_CONNECT_CB) {
        move_to_flow(skops);
    } else if (skops->op == BPF_SOCK_OPS_STATE_CB && skops->args[0] == BPF_TCP_SYN_SENT) {
        // Out of SYN_SENT, the SYN has left the agent's queue or never entered it; the later
        // changes of this socket are of no interest.
        struct kiv_flow flow = {};
        flow_of(skops, &flow);
        bpf_map_delete_elem(&owner_by_flow, &flow);
        bpf_sock_ops_cb_flags_set(skops,
                                  skops->bpf_sock_ops_cb_flags & ~BPF_SOCK_OPS_STATE_CB_FLAG);
    }
    return 1;
}

char LICENSE[] SEC("license") = "Proprietary";
