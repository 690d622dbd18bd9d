#pragma once
// Layout of the public minidump file format as far as this writer uses it. Every number in the
// file is little-endian; records are packed at the offsets given here, not by C++ struct rules.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::minidump {

inline constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
inline constexpr uint32_t kVersion = 0xa793;

// Stream types.
inline constexpr uint32_t kThreadListStream = 3;
inline constexpr uint32_t kModuleListStream = 4;
inline constexpr uint32_t kMemoryListStream = 5;
inline constexpr uint32_t kExceptionStream = 6;
inline constexpr uint32_t kSystemInfoStream = 7;
inline constexpr uint32_t kMiscInfoStream = 15;
// Linux streams as Linux minidump writers define them: copies of the /proc files.
inline constexpr uint32_t kLinuxProcStatusStream = 0x47670004;
inline constexpr uint32_t kLinuxCmdLineStream = 0x47670006;
inline constexpr uint32_t kLinuxMapsStream = 0x47670009;

inline constexpr uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr uint32_t kPlatformIdLinux = 0x8201;
inline constexpr uint32_t kMiscInfoProcessId = 0x1;
// CodeView record of an ELF module: this signature ("BpEL") followed by the GNU build id.
inline constexpr uint32_t kCvSignatureElfBuildId = 0x4c457042;

// Record sizes.
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kDirectoryEntrySize = 12;
inline constexpr size_t kLocationSize = 8;
inline constexpr size_t kMemoryDescriptorSize = 16;
inline constexpr size_t kThreadSize = 48;
inline constexpr size_t kModuleSize = 108;
inline constexpr size_t kExceptionStreamSize = 168;
inline constexpr size_t kSystemInfoSize = 56;
inline constexpr size_t kMiscInfoSize = 24;

// AMD64 CONTEXT record.
namespace amd64 {
inline constexpr size_t kContextSize = 1232;
inline constexpr uint32_t kContextAmd64 = 0x00100000;
inline constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
inline constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
inline constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
inline constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;
// Offsets.
inline constexpr size_t kContextFlags = 0x30;
inline constexpr size_t kMxCsr = 0x34;
inline constexpr size_t kSegCs = 0x38;
inline constexpr size_t kSegDs = 0x3a;
inline constexpr size_t kSegEs = 0x3c;
inline constexpr size_t kSegFs = 0x3e;
inline constexpr size_t kSegGs = 0x40;
inline constexpr size_t kSegSs = 0x42;
inline constexpr size_t kEFlags = 0x44;
inline constexpr size_t kRax = 0x78;
inline constexpr size_t kRcx = 0x80;
inline constexpr size_t kRdx = 0x88;
inline constexpr size_t kRbx = 0x90;
inline constexpr size_t kRsp = 0x98;
inline constexpr size_t kRbp = 0xa0;
inline constexpr size_t kRsi = 0xa8;
inline constexpr size_t kRdi = 0xb0;
inline constexpr size_t kR8 = 0xb8;  // r8 to r15 follow at 8-byte steps
inline constexpr size_t kRip = 0xf8;
inline constexpr size_t kFltSave = 0x100;  // the 512-byte FXSAVE image
inline constexpr size_t kFltSaveSize = 512;
}  // namespace amd64

// Writes little-endian numbers into a record buffer (this writer only runs on little-endian
// hosts, where that is a plain copy).
inline void Put16(uint8_t* record, size_t offset, uint16_t value) {
    std::memcpy(record + offset, &value, sizeof value);
}
inline void Put32(uint8_t* record, size_t offset, uint32_t value) {
    std::memcpy(record + offset, &value, sizeof value);
}
inline void Put64(uint8_t* record, size_t offset, uint64_t value) {
    std::memcpy(record + offset, &value, sizeof value);
}
inline void PutLocation(uint8_t* record, size_t offset, uint32_t size, uint32_t rva) {
    Put32(record, offset, size);
    Put32(record, offset + 4, rva);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the minidump writer needs a little-endian host");

}  // namespace platform::minidump
