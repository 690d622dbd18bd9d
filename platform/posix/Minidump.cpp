// The minidump writer: a minidump of the running process written from inside a fatal signal
// handler. Everything it needs at that point was reserved by PrepareMinidump; the fatal path
// uses only async-signal-safe system calls (open, read, write, lseek, close, getdents64,
// process_vm_readv) and the workspace.
//
// The dump holds: system information, the process id, the crashing thread's registers and
// stack (also listed as memory so that debuggers can unwind it), the ids of the other threads
// (without registers: collecting those would need ptrace from a helper process), the exception
// (the signal number as its code, as Linux minidump writers record it), the loaded ELF images
// with their build ids, and copies of /proc/self/maps, status and cmdline.
#include <cpuid.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/CrashSupport.h"
#include "platform/posix/MinidumpContext.h"
#include "platform/posix/MinidumpFormat.h"
#include "platform/posix/MinidumpOutput.h"
#include "platform/posix/MinidumpProc.h"

namespace platform {

namespace {

using namespace minidump;

// Upper bound on images kept; once this many executable images are counted, ScanMaps starts no new
// one and later images are left out of the module list.
constexpr size_t kMaxModules = 1024;
// One pool holds every image path back to back with no terminators; an image whose path would not
// fit in what remains is skipped entirely.
constexpr size_t kNamePoolSize = size_t{256} * 1024;
// Capacity handed to ListThreadIds; it is also the size of the threadIds array those ids are read
// into.
constexpr size_t kMaxThreads = 8192;
// Size shared by the buffered output and by the scratch used to read /proc files, thread ids and
// maps lines.
constexpr size_t kIoSize = size_t{64} * 1024;
constexpr size_t kLineSize = 8192;
constexpr size_t kMaxBuildId = 32;
constexpr size_t kMaxCsdLength = 512;
// Stack kept for the crashing thread: up to 64 KiB above the stack pointer, plus the red zone
// below it where leaf functions keep data.
constexpr uint64_t kStackCapture = uint64_t{64} * 1024;
constexpr uint64_t kRedZone = 128;
// Room for the directory; WriteStreams fills at most nine slots: system, misc, thread, memory,
// exception and module streams plus up to three /proc copies.
constexpr size_t kMaxStreams = 12;

// One loaded image: base and end span all of its consecutive mappings once merged. nameRva and
// cvRva are set only while WriteStreams writes the name and the CodeView record.
struct Module {
    uint64_t base;
    uint64_t end;
    uint64_t inode;
    uint32_t nameOffset;
    uint32_t nameLength;
    bool executable;
    uint8_t buildId[kMaxBuildId];
    uint32_t buildIdLength;
    uint32_t nameRva;
    uint32_t cvRva;
};

// Mapped once by PrepareMinidump so that the fatal path never allocates; the fields after the
// system facts are overwritten by every write.
struct Workspace {
    // Recorded by PrepareMinidump.
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t processorCount;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t cpuVendor[3];
    uint32_t cpuVersion;
    uint32_t cpuFeatures;
    uint32_t cpuAmdFeatures;
    char csdVersion[kMaxCsdLength];
    // Scratch of the fatal path.
    ucontext_t captured;
    // The crashing thread's registers in minidump layout; emptyContext is a single record that
    // every other thread's entry points at.
    uint8_t context[amd64::kContextSize];
    uint8_t emptyContext[amd64::kContextSize];
    uint8_t output[kIoSize];
    uint8_t scratch[kIoSize];
    char line[kLineSize];
    Module modules[kMaxModules];
    char names[kNamePoolSize];
    uint32_t threadIds[kMaxThreads];
};

// Published only after RecordSystem has filled the workspace; null means PrepareMinidump has not
// run or ReleaseMinidump has taken it back.
std::atomic<Workspace*> g_workspace{nullptr};

// Kept in memory while the streams are written, then emitted as the directory once every stream's
// position and size are known.
struct DirectoryEntry {
    uint32_t type;
    uint32_t size;
    uint32_t rva;
};

// The facts of one write, gathered before the streams are laid out.
struct DumpFacts {
    const void* ucontext;
    uint32_t threadId;
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionAddress;
    uint64_t stackStart;
    uint64_t stackSize;
    size_t moduleCount;
};

// For these signals si_addr holds an address of the fault; for any other signal the exception
// address is the instruction pointer instead.
bool IsFaultSignal(uint32_t code) {
    return code == SIGSEGV || code == SIGBUS || code == SIGFPE || code == SIGILL;
}

// Reads decimal digits and leaves p on the first non-digit, so the caller can test for a following
// '.'; with no digit it returns 0 and p stays put.
uint32_t ParseUint(const char*& p) {
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    return value;
}

// Copies while one byte is left for the terminator and always terminates, truncating silently;
// used carries across calls so that successive calls concatenate.
void Append(char* out, size_t capacity, size_t& used, const char* text) {
    while (*text != '\0' && used + 1 < capacity) {
        out[used++] = *text++;
    }
    out[used] = '\0';
}

// Runs at prepare time so that the fatal path only reads stored values. Any call that fails leaves
// its fields at the zero the fresh mapping starts with.
void RecordSystem(Workspace& ws) {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes 1; counts above 255 are capped because the
    // field holds one byte.
    ws.processorCount = static_cast<uint8_t>(processors > 255 ? 255
                                             : processors < 1 ? 1
                                                              : processors);

    struct utsname name {};
    size_t used = 0;
    ws.csdVersion[0] = '\0';
    if (uname(&name) == 0) {
        // The full kernel identification, as Linux minidump writers keep it.
        Append(ws.csdVersion, sizeof ws.csdVersion, used, name.sysname);
        Append(ws.csdVersion, sizeof ws.csdVersion, used, " ");
        Append(ws.csdVersion, sizeof ws.csdVersion, used, name.release);
        Append(ws.csdVersion, sizeof ws.csdVersion, used, " ");
        Append(ws.csdVersion, sizeof ws.csdVersion, used, name.version);
        Append(ws.csdVersion, sizeof ws.csdVersion, used, " ");
        Append(ws.csdVersion, sizeof ws.csdVersion, used, name.machine);
        // The leading numbers of the release become the version: a release such as 4.9.3-extra
        // gives 4, 9 and 3, and a missing part gives 0.
        const char* p = name.release;
        ws.majorVersion = ParseUint(p);
        ws.minorVersion = *p == '.' ? ParseUint(++p) : 0;
        ws.buildNumber = *p == '.' ? ParseUint(++p) : 0;
    }

    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 gives the vendor text in ebx, edx, ecx order; stored in that order, the twelve bytes
    // read as the vendor string.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
        ws.cpuVendor[0] = ebx;
        ws.cpuVendor[1] = edx;
        ws.cpuVendor[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        ws.cpuVersion = eax;
        ws.cpuFeatures = edx;
        // Family and model with their extended fields: eax 0x000306C3 gives family 6, model 0xC
        // plus 0x3 << 4 = 0x3C, stepping 3, so the revision is 0x3C03.
        uint32_t family = (eax >> 8) & 0xF;
        uint32_t model = (eax >> 4) & 0xF;
        if (family == 0xF) {
            family += (eax >> 20) & 0xFF;
        }
        if (family >= 6) {
            model += ((eax >> 16) & 0xF) << 4;
        }
        ws.processorLevel = static_cast<uint16_t>(family);
        ws.processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
    }
    // Extended leaf; its ecx feature bits are kept as they are.
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) {
        ws.cpuAmdFeatures = ecx;
    }
}

// UTF-8 text decoded one code point at a time; malformed bytes become U+FFFD.
char32_t DecodeUtf8(const char* text, size_t length, size_t& pos) {
    // Requires pos < length; pos advances by the bytes consumed, so a caller loop always makes
    // progress.
    unsigned char lead = static_cast<unsigned char>(text[pos++]);
    if (lead < 0x80) {
        return lead;
    }
    // A lead byte that is a continuation byte or 0xF8 and above gives no length and becomes U+FFFD
    // after consuming one byte.
    size_t extra = (lead & 0xE0) == 0xC0   ? 1
                   : (lead & 0xF0) == 0xE0 ? 2
                   : (lead & 0xF8) == 0xF0 ? 3
                                           : 0;
    // A sequence cut off by the end of the text also becomes U+FFFD, with only the lead byte
    // consumed.
    if (extra == 0 || pos + extra > length) {
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F = 3, then (3 << 6) |
    // 0x29 = 0xE9.
    char32_t cp = lead & (0x3F >> extra);
    for (size_t i = 0; i < extra; ++i) {
        unsigned char next = static_cast<unsigned char>(text[pos]);
        if ((next & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
        ++pos;
    }
    // Values past U+10FFFF or in the surrogate range cannot be one code point, so they are
    // replaced as well.
    return cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp;
}

// Counts units with the same decoder WriteString uses, so the byte length it computes matches the
// units written afterwards.
size_t Utf16Units(const char* text, size_t length) {
    size_t units = 0;
    for (size_t pos = 0; pos < length;) {
        units += DecodeUtf8(text, length, pos) > 0xFFFF ? 2 : 1;
    }
    return units;
}

// A MINIDUMP_STRING: byte length without the terminator, UTF-16 text, a 0 terminator.
bool WriteString(MinidumpOutput& out, const char* text, size_t length) {
    // The length prefix comes before the text, so the units are counted in a separate first pass
    // over the bytes.
    uint32_t bytes = static_cast<uint32_t>(Utf16Units(text, length) * 2);
    if (!out.Write(&bytes, sizeof bytes)) {
        return false;
    }
    char16_t chunk[64];
    size_t used = 0;
    for (size_t pos = 0; pos < length;) {
        char32_t cp = DecodeUtf8(text, length, pos);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            chunk[used++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            chunk[used++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            chunk[used++] = static_cast<char16_t>(cp);
        }
        // Flushing at 62 leaves room for one more surrogate pair plus the terminator in the
        // 64-unit chunk, since at most 61 remain after a flush check.
        if (used >= 62) {
            if (!out.Write(chunk, used * 2)) {
                return false;
            }
            used = 0;
        }
    }
    // The terminator is written but not counted in the byte length.
    chunk[used++] = 0;
    return out.Write(chunk, used * 2);
}

// Compares raw bytes with an explicit length because the pool holds no terminators.
bool SameName(const Workspace& ws, const Module& module, const MapsEntry& entry) {
    return module.nameLength == entry.pathLength &&
           std::memcmp(ws.names + module.nameOffset, entry.path, entry.pathLength) == 0;
}

// Walks /proc/self/maps once: the loaded images (a file mapped from offset 0 with an
// executable mapping among its consecutive mappings) and the mapping that holds the stack
// pointer.
size_t ScanMaps(Workspace& ws, uint64_t stackPointer, uint64_t& stackStart, uint64_t& stackEnd) {
    // Lines are read through the workspace buffers, so the scan allocates nothing.
    ProcLineReader reader("/proc/self/maps", reinterpret_cast<char*>(ws.scratch), sizeof ws.scratch,
                          ws.line, sizeof ws.line);
    size_t count = 0;
    size_t namesUsed = 0;
    Module* current = nullptr;
    // count advances only when the run just ended had an executable mapping; otherwise its slot is
    // reused by the next image started.
    const auto finish = [&] {
        if (current != nullptr && current->executable) {
            ++count;
        }
        current = nullptr;
    };
    const char* line = nullptr;
    size_t length = 0;
    while (reader.Next(line, length)) {
        MapsEntry entry{};
        if (!ParseMapsLine(line, length, entry)) {
            continue;
        }
        // After a stack overflow the stack pointer has just left the bottom of its stack: then
        // the nearest mapping above it is that stack.
        const bool holdsStack = stackPointer >= entry.start && stackPointer < entry.end;
        // stackEnd == 0 means nothing matched yet; maps lines ascend by address, so the first
        // mapping above the stack pointer is the nearest one.
        const bool justAboveStack = stackEnd == 0 && entry.start > stackPointer &&
                                    entry.start - stackPointer <= kStackCapture;
        if (holdsStack || justAboveStack) {
            stackStart = entry.start;
            stackEnd = entry.end;
        }
        if (entry.pathLength == 0 || entry.path[0] != '/') {
            continue;  // anonymous memory, [heap], [stack], [vdso]
        }
        // A further mapping of the same file (same inode and path) right after the current run
        // extends the image and can make it executable.
        if (current != nullptr && entry.inode == current->inode && SameName(ws, *current, entry)) {
            current->end = entry.end;
            current->executable = current->executable || entry.executable;
            continue;
        }
        finish();
        // A new image starts only at a mapping of file offset 0; other runs, or any image once the
        // module or name limit is reached, are skipped.
        if (entry.offset != 0 || count >= kMaxModules ||
            namesUsed + entry.pathLength > sizeof ws.names) {
            continue;
        }
        current = &ws.modules[count];
        *current = Module{};
        current->base = entry.start;
        current->end = entry.end;
        current->inode = entry.inode;
        current->executable = entry.executable;
        current->nameOffset = static_cast<uint32_t>(namesUsed);
        current->nameLength = static_cast<uint32_t>(entry.pathLength);
        std::memcpy(ws.names + namesUsed, entry.path, entry.pathLength);
        namesUsed += entry.pathLength;
    }
    // Closes the last run, which no following line ended.
    finish();
    return count;
}

bool WriteSystemInfo(Workspace& ws, MinidumpOutput& out, DirectoryEntry& entry) {
    uint8_t record[kSystemInfoSize] = {};
    // The position is taken before writing, so the directory entry points at this record.
    entry = {kSystemInfoStream, kSystemInfoSize, out.Position()};
    Put16(record, 0, kProcessorArchitectureAmd64);
    Put16(record, 2, ws.processorLevel);
    Put16(record, 4, ws.processorRevision);
    record[6] = ws.processorCount;
    Put32(record, 8, ws.majorVersion);
    Put32(record, 12, ws.minorVersion);
    Put32(record, 16, ws.buildNumber);
    Put32(record, 20, kPlatformIdLinux);
    // The CSD string is written right after the record, so its RVA is the current position plus
    // the record size.
    Put32(record, 24, out.Position() + kSystemInfoSize);  // the CSD string follows
    Put32(record, 32, ws.cpuVendor[0]);
    Put32(record, 36, ws.cpuVendor[1]);
    Put32(record, 40, ws.cpuVendor[2]);
    Put32(record, 44, ws.cpuVersion);
    Put32(record, 48, ws.cpuFeatures);
    Put32(record, 52, ws.cpuAmdFeatures);
    // Padding to 8 keeps the next stream aligned after a text of any length.
    return out.Write(record, sizeof record) &&
           WriteString(out, ws.csdVersion, std::strlen(ws.csdVersion)) && out.Align(8);
}

bool WriteMiscInfo(MinidumpOutput& out, DirectoryEntry& entry) {
    uint8_t record[kMiscInfoSize] = {};
    entry = {kMiscInfoStream, kMiscInfoSize, out.Position()};
    Put32(record, 0, kMiscInfoSize);
    // The flags mark only the process id field as valid; the rest stays zero.
    Put32(record, 4, kMiscInfoProcessId);
    Put32(record, 8, static_cast<uint32_t>(getpid()));
    return out.Write(record, sizeof record);
}

// Only the id, stack range and context location are filled; every other field of the thread record
// is zero.
void PutThread(uint8_t* record, uint32_t threadId, uint64_t stackStart, uint32_t stackSize,
               uint32_t stackRva, uint32_t contextRva) {
    std::memset(record, 0, kThreadSize);
    Put32(record, 0, threadId);
    Put64(record, 24, stackStart);
    PutLocation(record, 32, stackSize, stackRva);
    PutLocation(record, 40, amd64::kContextSize, contextRva);
}

bool WriteStreams(Workspace& ws, MinidumpOutput& out, const DumpFacts& facts, uint32_t dumpType) {
    DirectoryEntry directory[kMaxStreams];
    size_t streams = 0;
    // Zeros reserve the header, which is rewritten with WriteAt once the directory position and
    // stream count are known.
    if (!out.WriteZeros(kHeaderSize) || !WriteSystemInfo(ws, out, directory[streams++]) ||
        !WriteMiscInfo(out, directory[streams++])) {
        return false;
    }

    // Registers: the crashing thread's, and one empty record shared by the other threads.
    uint32_t contextRva = out.Position();
    FillContext(facts.ucontext, ws.context);
    FillEmptyContext(ws.emptyContext);
    // The empty record is written straight after the crashing thread's, so its RVA is one context
    // size further.
    uint32_t emptyContextRva = contextRva + amd64::kContextSize;
    if (!out.Write(ws.context, sizeof ws.context) ||
        !out.Write(ws.emptyContext, sizeof ws.emptyContext)) {
        return false;
    }

    uint32_t stackRva = out.Position();
    // Fits 32 bits: WriteMinidump keeps at most 64 KiB above the stack pointer plus the 128-byte
    // red zone.
    uint32_t stackSize = static_cast<uint32_t>(facts.stackSize);
    if (!out.WriteMemory(facts.stackStart, stackSize) || !out.Align(8)) {
        return false;
    }

    // Thread list: the crashing thread first, so that tools that pick the first thread show it.
    size_t others = ListThreadIds(ws.threadIds, kMaxThreads, ws.scratch, sizeof ws.scratch);
    uint32_t threadCount = 1;
    for (size_t i = 0; i < others; ++i) {
        // Example: five listed ids including the crashing one give 1 + 4 = 5 records.
        threadCount += ws.threadIds[i] != facts.threadId ? 1 : 0;
    }
    // The stream size counts the 4-byte count followed by the records.
    directory[streams++] = {kThreadListStream, static_cast<uint32_t>(4 + threadCount * kThreadSize),
                            out.Position()};
    uint8_t thread[kThreadSize];
    PutThread(thread, facts.threadId, facts.stackStart, stackSize, stackRva, contextRva);
    if (!out.Write(&threadCount, sizeof threadCount) || !out.Write(thread, sizeof thread)) {
        return false;
    }
    for (size_t i = 0; i < others; ++i) {
        if (ws.threadIds[i] == facts.threadId) {
            continue;
        }
        // Other threads get no stack and the shared empty registers.
        PutThread(thread, ws.threadIds[i], 0, 0, 0, emptyContextRva);
        if (!out.Write(thread, sizeof thread)) {
            return false;
        }
    }

    // Memory list: the same stack bytes, where debuggers look memory up.
    uint32_t ranges = stackSize > 0 ? 1 : 0;
    directory[streams++] = {kMemoryListStream,
                            static_cast<uint32_t>(4 + ranges * kMemoryDescriptorSize),
                            out.Position()};
    uint8_t range[kMemoryDescriptorSize];
    Put64(range, 0, facts.stackStart);
    PutLocation(range, 8, stackSize, stackRva);
    if (!out.Write(&ranges, sizeof ranges) || (ranges > 0 && !out.Write(range, sizeof range))) {
        return false;
    }

    uint8_t exception[kExceptionStreamSize] = {};
    directory[streams++] = {kExceptionStream, kExceptionStreamSize, out.Position()};
    Put32(exception, 0, facts.threadId);
    Put32(exception, 8, facts.exceptionCode);
    Put32(exception, 12, facts.exceptionFlags);
    Put64(exception, 24, facts.exceptionAddress);
    // The exception points at the same register record as the crashing thread's entry.
    PutLocation(exception, 160, amd64::kContextSize, contextRva);
    if (!out.Write(exception, sizeof exception)) {
        return false;
    }

    // Module names and CodeView records first, then the list that points at them.
    for (size_t i = 0; i < facts.moduleCount; ++i) {
        Module& module = ws.modules[i];
        // Build ids are read from the image in memory at write time, up to kMaxBuildId bytes.
        module.buildIdLength =
            static_cast<uint32_t>(ReadBuildId(module.base, module.buildId, kMaxBuildId));
        module.nameRva = out.Position();
        if (!WriteString(out, ws.names + module.nameOffset, module.nameLength) || !out.Align(4)) {
            return false;
        }
        module.cvRva = out.Position();
        // An image without a build id gets no CodeView record; its cvRva is set but not
        // referenced.
        if (module.buildIdLength > 0 &&
            (!out.Write(&kCvSignatureElfBuildId, sizeof kCvSignatureElfBuildId) ||
             !out.Write(module.buildId, module.buildIdLength) || !out.Align(4))) {
            return false;
        }
    }
    uint32_t moduleCount = static_cast<uint32_t>(facts.moduleCount);
    directory[streams++] = {kModuleListStream, static_cast<uint32_t>(4 + moduleCount * kModuleSize),
                            out.Position()};
    if (!out.Write(&moduleCount, sizeof moduleCount)) {
        return false;
    }
    for (size_t i = 0; i < facts.moduleCount; ++i) {
        const Module& module = ws.modules[i];
        uint8_t record[kModuleSize] = {};
        uint64_t size = module.end - module.base;
        Put64(record, 0, module.base);
        // The size field is 32 bits, so larger spans are capped at its maximum.
        Put32(record, 8, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
        Put32(record, 20, module.nameRva);
        if (module.buildIdLength > 0) {
            // The location covers the 4 bytes counted for the signature plus the build id.
            PutLocation(record, 76, 4 + module.buildIdLength, module.cvRva);
        }
        if (!out.Write(record, sizeof record)) {
            return false;
        }
    }

    // Copies of /proc files; a file that cannot be read only loses its stream.
    const struct {
        uint32_t type;
        const char* path;
    } copies[] = {{kLinuxMapsStream, "/proc/self/maps"},
                  {kLinuxProcStatusStream, "/proc/self/status"},
                  {kLinuxCmdLineStream, "/proc/self/cmdline"}};
    for (const auto& copy : copies) {
        if (!out.Align(4)) {
            return false;
        }
        uint32_t rva = out.Position();
        uint32_t copied = 0;
        // Failed() separates a broken output, which ends the write, from a /proc file that could
        // not be read completely.
        bool complete = out.WriteFileContents(copy.path, ws.scratch, sizeof ws.scratch, copied);
        if (out.Failed()) {
            return false;
        }
        // Bytes already copied from an incomplete or empty read stay in the file but get no
        // directory entry.
        if (complete && copied > 0) {
            directory[streams++] = {copy.type, copied, rva};
        }
    }

    if (!out.Align(4)) {
        return false;
    }
    // The directory follows all streams because only now are their positions and sizes known.
    uint32_t directoryRva = out.Position();
    for (size_t i = 0; i < streams; ++i) {
        uint8_t record[kDirectoryEntrySize];
        Put32(record, 0, directory[i].type);
        PutLocation(record, 4, directory[i].size, directory[i].rva);
        if (!out.Write(record, sizeof record)) {
            return false;
        }
    }
    uint8_t header[kHeaderSize] = {};
    Put32(header, 0, kSignature);
    Put32(header, 4, kVersion);
    // The checksum at offset 16 stays zero; the dump type goes into the flags at 24.
    Put32(header, 8, static_cast<uint32_t>(streams));
    Put32(header, 12, directoryRva);
    Put32(header, 20, static_cast<uint32_t>(GetCrashUnixTime()));
    Put64(header, 24, dumpType);
    // Rewrites the reserved zeros at the start, then pushes out whatever is still buffered.
    return out.WriteAt(0, header, sizeof header) && out.Flush();
}

}  // namespace

bool PrepareMinidump() {
    // A second call keeps the existing workspace and its recorded system facts.
    if (g_workspace.load() != nullptr) {
        return true;
    }
    void* memory = mmap(nullptr, sizeof(Workspace), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    auto* ws = static_cast<Workspace*>(memory);  // zero-filled by the kernel
    // System facts are recorded before the pointer is published, so a writer never sees a
    // half-filled workspace.
    RecordSystem(*ws);
    g_workspace.store(ws);
    return true;
}

void ReleaseMinidump() {
    // Exchange clears the pointer before unmapping, so a later WriteMinidump returns false instead
    // of using freed memory.
    Workspace* ws = g_workspace.exchange(nullptr);
    if (ws != nullptr) {
        munmap(ws, sizeof(Workspace));
    }
}

bool WriteMinidump(const char* path, uint32_t dumpType, const CrashException* exception,
                   DumpFileMode mode) {
#if !defined(__x86_64__)
    (void)path;
    (void)dumpType;
    (void)exception;
    (void)mode;
    return false;
#else
    // Without a prepared workspace nothing is written, since the fatal path must not allocate.
    Workspace* ws = g_workspace.load();
    if (ws == nullptr || path == nullptr) {
        return false;
    }
    DumpFacts facts{};
    facts.threadId = GetCrashThreadId();
    // A record without registers is treated like no record at all and falls through to getcontext.
    if (exception != nullptr && exception->context != nullptr) {
        const auto* info = static_cast<const siginfo_t*>(exception->record);
        facts.ucontext = exception->context;
        facts.exceptionCode = exception->code;
        // si_code, which tells how the signal arose, is kept as the exception flags.
        facts.exceptionFlags = info != nullptr ? static_cast<uint32_t>(info->si_code) : 0;
        facts.exceptionAddress = info != nullptr && IsFaultSignal(exception->code)
                                     ? reinterpret_cast<uintptr_t>(info->si_addr)
                                     : InstructionPointerOf(exception->context);
    } else {
        // No fault record: the registers are those of this very call, and the dump reports
        // the abort that the runtime would have ended the process with.
        getcontext(&ws->captured);
        facts.ucontext = &ws->captured;
        facts.exceptionCode = SIGABRT;
        facts.exceptionAddress = InstructionPointerOf(&ws->captured);
    }

    uint64_t stackPointer = StackPointerOf(facts.ucontext);
    uint64_t stackStart = 0;
    uint64_t stackEnd = 0;
    // One pass over the maps fills both the module list and the bounds of the stack mapping.
    facts.moduleCount = ScanMaps(*ws, stackPointer, stackStart, stackEnd);
    if (stackEnd > stackStart) {
        // Example: stack [0x7000000, 0x7800000) with sp 0x77FF000 keeps sp - 128 up to the end,
        // 4224 bytes; if sp lies below the mapping, capture starts at its start.
        uint64_t from = stackPointer > stackStart ? stackPointer : stackStart;
        uint64_t low = from - stackStart >= kRedZone ? from - kRedZone : stackStart;
        uint64_t high = stackEnd - from > kStackCapture ? from + kStackCapture : stackEnd;
        facts.stackStart = low;
        facts.stackSize = high - low;
    }

    // Not through a symbolic link: the name is predictable and the writer may be root.
    const int create = mode == DumpFileMode::New ? O_EXCL : O_TRUNC;
    // New mode fails when the file already exists; otherwise an existing file is truncated. Either
    // way it is created with owner-only permissions.
    int fd = open(path, O_WRONLY | O_CREAT | create | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // Output goes through the workspace buffer, so writes reach the file in kIoSize pieces.
    MinidumpOutput out(fd, ws->output, sizeof ws->output);
    bool written = WriteStreams(*ws, out, facts, dumpType);
    // The descriptor is closed whether or not the streams were written.
    close(fd);
    return written;
#endif
}

}  // namespace platform
