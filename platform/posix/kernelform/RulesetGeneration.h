#pragma once
// A cheap sign of change in the host's firewall rules, for the rules keeper to run iptables only
// when something may have taken the kernel form's rules out. The backend the host's iptables
// sets rules in (KernelRules.h) is read:
//   nf_tables   the ruleset's generation, which every commit of any table moves (one netlink
//               request);
//   legacy      the rules of the legacy security table, read as iptables reads them, with the
//               packet counters left out.
// No system call here needs more than the agent has (CAP_NET_ADMIN, CAP_NET_RAW).
#include <cstdint>

namespace platform::kernelform {

// The same value as long as no rule of this network namespace changed; 0 when there is no
// source to read (the backend not known, its table not there, or a read failed): then only
// iptables can tell.
uint64_t RulesetGeneration();

}  // namespace platform::kernelform
