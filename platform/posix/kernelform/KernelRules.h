#pragma once
// The netfilter rules of the kernel form, set with the host's iptables (either backend), in a
// chain of their own, so the host's own firewall chains are never touched and removal takes
// exactly what was added:
//   security OUTPUT -> KIV_OUTPUT: a TCP SYN without ACK, to a destination that is not local,
//   while the agent's alive mark is fresh -> NFQUEUE (bypass while no agent is bound)
// The security table is the last of the OUTPUT hook's tables: the host's raw, mangle, nat and
// filter rules have seen the SYN (its mark set, its route chosen by the mark, a DROP taken) before
// it is held, and a verdict (or the bypass) ends only what follows the jump in this chain.
// The alive mark is an entry of the xt_recent list "kiv_agent" that the agent refreshes every
// second; the rule stops queueing 10 s after the last refresh, so a hung agent holds nothing
// for longer, with no other process involved.
#include <string>

namespace platform::kernelform {

constexpr const char* kTable = "security";
constexpr const char* kChain = "KIV_OUTPUT";
constexpr const char* kAliveList = "kiv_agent";
constexpr int kAliveSeconds = 10;
constexpr unsigned kQueueNumber = 4133;

// Adds the chain and its jump (replacing an older rule set of ours); false with `error` set to
// what iptables said.
bool InstallRules(std::string& error);
// Takes the jump and the chain out; true when none is left.
bool RemoveRules();
// Whether the jump, the chain and its rule are all in place.
bool RulesInstalled();
// Whether an iptables program is there to run.
bool HaveIptables();

// Where the host's iptables program sets rules: nf_tables or the legacy tables. Asked of the
// program (`iptables -V`) once per program file (an alternative switched, a program bound over
// it), so a call costs one stat while the program stays.
enum class IptablesBackend { Unknown, Nftables, Legacy };
IptablesBackend CurrentIptablesBackend();

}  // namespace platform::kernelform
