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
    // A fault signal another process sent is no fault of this one: no dump of its memory on
    // that process's word.
    if (platform::IsCrashSentByOtherProcess(exception)) {
        return;
    }
    // The first faulting thread writes; others wait for the process to end with it.
    if (g_dumping.exchange(true)) {
        for (;;) {
            platform::CrashSleep(1000);
        }
    }
    const char* path = g_dumpName->Format(platform::GetCrashUnixTime());
    // Never over an existing file: the directory may be writable by the user who made the
    // program crash, and the dump is written with the program's rights.
    const bool written = path != nullptr && platform::WriteMinidump(path, kDumpType, &exception,
                                                                    platform::DumpFileMode::New);
    platform::OutputDebugStringA(written ? "[Kiv Driver]: Successfully wrote crash dump."
                                         : "[Kiv Driver]: Failed to write crash dump.");
    // Returning puts the default action back and lets the fault happen again: the process ends
    // as without us, with its own fault on record.
}

}  // namespace

void InstallDriverCrashFilter() {
    static constexpr platform::CrashSignal kFaults[] = {platform::CrashSignal::SegmentViolation,
                                                        platform::CrashSignal::IllegalInstruction,
                                                        platform::CrashSignal::FloatingPoint};
    // A program started with more rights than its caller keeps its memory out of files its
    // caller could read or have placed.
    if (platform::RunsWithElevatedRights()) {
        return;
    }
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
    // Each signal on its own: a program that handles SIGBUS (a display server reading client
    // buffers) keeps its handler even when it leaves SIGSEGV alone.
    for (platform::CrashSignal fault : kFaults) {
        platform::InstallCrashSignalWhereUnhandled(fault, OnFault);
    }
}
