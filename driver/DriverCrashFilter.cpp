#include "driver/DriverCrashFilter.h"

#include <atomic>
#include <new>

#include "common/crash/DumpFileName.h"
#include "common/util/Utils.h"
#include "platform/CrashSupport.h"
#include "platform/DebugOutput.h"
#include "platform/Module.h"

namespace {

// Data segments, full memory, process and thread data.
constexpr uint32_t kDumpType = 0x103;

constinit CDumpFileName* g_dumpName = nullptr;
constinit std::atomic<bool> g_dumping{false};

void OnFault(platform::CrashSignal, const platform::CrashException& exception) {
    // The first faulting thread writes; others wait for the process to end with it.
    if (g_dumping.exchange(true)) {
        for (;;) {
            platform::CrashSleep(1000);
        }
    }
    const char* path = g_dumpName->Format(platform::GetCrashUnixTime());
    const bool written = path != nullptr && platform::WriteMinidump(path, kDumpType, &exception);
    platform::OutputDebugStringA(written ? "[Kiv Driver]: Successfully wrote crash dump."
                                         : "[Kiv Driver]: Failed to write crash dump.");
    // Returning lets the fault take its default action: the process ends as without us.
}

}  // namespace

void InstallDriverCrashFilter() {
    static constexpr platform::CrashSignal kFaults[] = {platform::CrashSignal::SegmentViolation,
                                                        platform::CrashSignal::IllegalInstruction,
                                                        platform::CrashSignal::FloatingPoint};
    auto* name = new (std::nothrow) CDumpFileName;
    if (name == nullptr || !name->SetPrefix(WideToNarrow(platform::GetModuleFileName()))) {
        delete name;
        return;
    }
    name->RefreshUtcOffset();
    if (!platform::PrepareMinidump()) {
        delete name;
        return;
    }
    g_dumpName = name;
    for (platform::CrashSignal fault : kFaults) {
        if (platform::IsCrashSignalUnhandled(fault)) {
            platform::InstallCrashSignal(fault, OnFault);
        }
    }
}
