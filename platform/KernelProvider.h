#pragma once
// The kernel form of the provider: instead of a library inside every program, the kernel holds
// each new outbound IPv4 TCP flow of the host's network namespace (its SYN, to a destination
// that is not local) until the agent has handled it, then releases it. The agent learns the
// addresses and ports from the packet and the connecting process and its account from the
// kernel, so programs that never call the C library's connect (static programs, raw system
// calls, Fast Open, io_uring) are seen too. Linux only: elsewhere the functions fail with
// the system's "not supported" error and the library form is the provider.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Registration (KivDriverRegister; the agent at start). The registration is a file in the system
// directory, so the rules (which the kernel forgets at reboot) come back with the agent.
struct KernelProviderState {
    bool registered = false;    // the registration file exists
    bool rulesInPlace = false;  // the kernel's rules are set (in this network namespace)
};

// Whether this host can run the kernel form; false with `reason` when it cannot.
bool KernelProviderSupported(std::string& reason);
// Registers the kernel form and sets its rules; false with `error` set, and then nothing of it
// is left (a registration from before stays as it was only when the registration failed).
bool InstallKernelProvider(std::string& error);
// Takes the rules out and the registration away; true when nothing is left.
bool RemoveKernelProvider();
// Registration and rules; asking for the rules runs iptables.
KernelProviderState QueryKernelProvider();
// The registration alone: one look at the system directory.
bool KernelProviderRegistered();
// At the agent's start and whenever they may have gone (a flush, a restore, a reload of the
// host's firewall): sets the rules again when the kernel form is registered and any part of them
// is missing, with the agent's alive mark. True when they are in place (or the form is not
// registered), `restored` telling whether they had to be set; false with `error` set when they
// could not be set.
bool RestoreKernelProviderRules(std::string& error, bool* restored = nullptr);
// A value that stays the same while no firewall rule of this network namespace changes, read
// without running iptables: a look at the rules is needed only when it moved. 0 when the host
// gives no such sign (then every look runs iptables).
uint64_t KernelProviderRulesGeneration();

// One held flow, as the kernel tells it.
struct HeldFlow {
    uint32_t id = 0;          // for Release
    uint32_t sourceIp = 0;    // network order
    uint32_t destIp = 0;      // network order
    uint16_t sourcePort = 0;  // network order
    uint16_t destPort = 0;    // network order
    uint32_t pid = 0;         // the connecting process, once NameProcess named it; 0 until then
    bool accountKnown = false;
    std::u16string account;  // the socket's account, named as the socket tables name accounts
    // Already released (its name came too late, or the guard released it): its notification is
    // made late, and ReleaseAll leaves it out.
    bool released = false;
    bool processAsked = false;  // NameProcess was called
};

struct KernelFlowCounters {
    uint64_t held = 0;             // flows handed out as records
    uint64_t released = 0;         // packets released (records, retransmissions, strays)
    uint64_t retransmissions = 0;  // SYNs of flows already handed out, released without a record
    uint64_t withoutProcess = 0;   // flows the kernel named no process for
    uint64_t late = 0;             // flows handed out after they were released: notified late
    uint64_t guardReleases = 0;    // times the guard released what the agent held
    uint64_t unnamedUids = 0;      // uids found without an account name
};

// The agent's side: thread #3 is its only user.
class KernelFlowQueue {
  public:
    KernelFlowQueue();
    ~KernelFlowQueue();
    KernelFlowQueue(const KernelFlowQueue&) = delete;
    KernelFlowQueue& operator=(const KernelFlowQueue&) = delete;

    // Binds the queue and starts naming processes; false with the last error set and `step`
    // naming what failed. A failure to name processes is not fatal: `warning` says so.
    bool Open(std::string& step, std::string& warning);
    // Releases what is held, then unbinds.
    void Close();
    bool IsOpen() const;

    enum class NextResult { Flows, Timeout, Failed };
    // Waits up to `timeoutMs` for held flows and appends every one ready now (at most 64, and
    // flows whose account name came meanwhile). Keeps the alive mark fresh while it is called
    // and its waits work. Never asks a name service: a flow whose account name is not known yet
    // waits for it at most kNameWaitMs held, then is released and handed out when the name
    // comes (marked released).
    NextResult Next(uint32_t timeoutMs, std::vector<HeldFlow>& flows);
    static constexpr int64_t kNameWaitMs = 100;
    // Names the flow's connecting process (one look at the kernel's map, which forgets it): only
    // for flows whose handling needs it (a listed program, a user without a bsid), so a flow of
    // a user the box knows costs no system call for it. False when the kernel did not say.
    bool NameProcess(HeldFlow& flow);
    // Releases the flows handed out by the last Next, in one verdict.
    bool ReleaseAll(const std::vector<HeldFlow>& flows);

    KernelFlowCounters Counters() const;

    struct State;

  private:
    State* state_;
};

}  // namespace platform
