/*
 * Keeps a small registration file in a system directory that marks the kernel form as installed,
 * and keeps it in step with the netfilter rules. Install writes the file and then the rules, and
 * undoes both when the rules fail. Removal takes the rules out and renames the file with a
 * ".removed" suffix rather than deleting it. Restore puts the rules back only on a registered host
 * whose rules are missing, and writes the alive mark at once. Support needs an iptables program, a
 * cgroup v2 hierarchy and a successful probe attach of the connect-owner map.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/KernelProvider.h"
#include "platform/SystemDirectory.h"
#include "platform/posix/kernelform/AliveMark.h"
#include "platform/posix/kernelform/ConnectOwnerMap.h"
#include "platform/posix/kernelform/KernelRules.h"
#include "platform/posix/kernelform/RulesetGeneration.h"

namespace platform {

namespace {

constexpr const char* kRegistrationName = "kernel-provider";

std::string SystemDirectory() {
    char buffer[4096];
    // A length of 0, or one that fills the whole buffer and may be cut short, falls back to
    // /etc/kiv.
    const size_t length = GetWindowsDirectoryUtf8(buffer, sizeof buffer);
    return length == 0 || length >= sizeof buffer ? std::string("/etc/kiv")
                                                  : std::string(buffer, length);
}

std::string RegistrationPath() {
    return SystemDirectory() + "/" + kRegistrationName;
}

bool WriteRegistration(std::string& error) {
    const std::string directory = SystemDirectory();
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + directory;
        return false;
    }
    const std::string path = RegistrationPath();
    const std::string temporary = path + ".new";
    // Written to a ".new" file and then renamed over the path, so a reader sees either the old
    // file or the complete new one; O_NOFOLLOW refuses a symlink at the temporary path.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + temporary;
        return false;
    }
    // With kQueueNumber 4133 the file holds "queue 4133\n".
    const std::string text = "queue " + std::to_string(kernelform::kQueueNumber) + "\n";
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    // A short write, failed fsync or failed rename unlinks the temporary, so no partial ".new"
    // file is left behind.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

bool KernelProviderSupported(std::string& reason) {
    if (!kernelform::HaveIptables()) {
        reason = "no iptables program";
        return false;
    }
    const std::string cgroup = kernelform::ProgramsCgroup();
    if (cgroup.empty()) {
        reason = "no cgroup v2 hierarchy";
        return false;
    }
    kernelform::ConnectOwnerMap probe;
    std::string step;
    // The probe's attach is used only as a test that the BPF side can work here.
    if (!probe.Attach(cgroup, step)) {
        reason = "cannot " + step + " (BPF)";
        return false;
    }
    return true;
}

bool InstallKernelProvider(std::string& error) {
    if (!WriteRegistration(error)) {
        return false;
    }
    if (!kernelform::InstallRules(error)) {
        // Also takes out a chain that may have been created before a later iptables step failed.
        kernelform::RemoveRules();
        ::unlink(RegistrationPath().c_str());
        return false;
    }
    ::unlink((RegistrationPath() + ".removed").c_str());
    return true;
}

// The registration is renamed, not deleted: that the kernel form was taken out stays known (an
// upgrade leaves it out).
bool RemoveKernelProvider() {
    const bool rulesGone = kernelform::RemoveRules();
    const std::string path = RegistrationPath();
    // ENOENT counts as unregistered, so a second removal still succeeds once the rules are gone.
    const bool unregistered =
        ::rename(path.c_str(), (path + ".removed").c_str()) == 0 || errno == ENOENT;
    return rulesGone && unregistered;
}

bool KernelProviderRegistered() {
    return ::access(RegistrationPath().c_str(), F_OK) == 0;
}

KernelProviderState QueryKernelProvider() {
    KernelProviderState state;
    state.registered = KernelProviderRegistered();
    state.rulesInPlace = kernelform::RulesInstalled();
    return state;
}

bool RestoreKernelProviderRules(std::string& error, bool* restored) {
    if (restored != nullptr) {
        *restored = false;
    }
    // Returns true with `restored` left false both for an unregistered host and when the rules are
    // already in place.
    if (!KernelProviderRegistered() || kernelform::RulesInstalled()) {
        return true;
    }
    if (!kernelform::InstallRules(error)) {
        return false;
    }
    // A new rule starts a new list: the mark goes in at once, not at the agent's next refresh.
    kernelform::WriteAliveMark();
    if (restored != nullptr) {
        *restored = true;
    }
    return true;
}

uint64_t KernelProviderRulesGeneration() {
    // Nonzero fingerprint of the active backend's rules; 0 when the backend is unknown or its
    // rules cannot be read.
    return kernelform::RulesetGeneration();
}

}  // namespace platform
