/*
 * Translates the registers that a signal handler receives in a ucontext_t into the AMD64 minidump
 * CONTEXT record on x86-64, and on other architectures supplies stubs that return false, zero or
 * nothing. FillContext clears the whole record, copies the segment, flag and general registers,
 * and adds the kernel's floating-point image only when one was saved. The context flags are
 * written last, so they name exactly the parts that were filled. The caller must pass a record of
 * at least kContextSize bytes, and uses the stack and instruction pointer getters to locate stack
 * memory and code.
 */
#include "platform/posix/MinidumpContext.h"

#include <ucontext.h>

#include <cstring>

#include "platform/posix/MinidumpFormat.h"

namespace platform::minidump {

#if defined(__x86_64__)

namespace {

// gregs entries are signed words, so the cast keeps their bit pattern rather than their numeric
// value.
uint64_t Reg(const ucontext_t* uc, int index) {
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[index]);
}

}  // namespace

bool FillContext(const void* ucontext, uint8_t* record) {
    using namespace amd64;
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    // Fields this function never sets, such as ds, es and the debug and vector registers, must
    // read as zero in the dump.
    std::memset(record, 0, kContextSize);
    uint32_t flags = kContextControl | kContextInteger | kContextSegments;

    // The kernel packs cs, gs, fs and (on kernels that save it) ss into one word.
    uint64_t segments = Reg(uc, REG_CSGSFS);
    // Each register takes one 16-bit lane: cs is bits 0-15, gs bits 16-31, fs bits 32-47 and ss
    // bits 48-63.
    Put16(record, kSegCs, static_cast<uint16_t>(segments));
    Put16(record, kSegGs, static_cast<uint16_t>(segments >> 16));
    Put16(record, kSegFs, static_cast<uint16_t>(segments >> 32));
    Put16(record, kSegSs, static_cast<uint16_t>(segments >> 48));
    // The record's flags field is 4 bytes wide, so only the low 32 bits of the saved flags are
    // kept.
    Put32(record, kEFlags, static_cast<uint32_t>(Reg(uc, REG_EFL)));

    Put64(record, kRax, Reg(uc, REG_RAX));
    Put64(record, kRcx, Reg(uc, REG_RCX));
    Put64(record, kRdx, Reg(uc, REG_RDX));
    Put64(record, kRbx, Reg(uc, REG_RBX));
    Put64(record, kRsp, Reg(uc, REG_RSP));
    Put64(record, kRbp, Reg(uc, REG_RBP));
    Put64(record, kRsi, Reg(uc, REG_RSI));
    Put64(record, kRdi, Reg(uc, REG_RDI));
    const int high[] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (size_t i = 0; i < sizeof high / sizeof high[0]; ++i) {
        // Each register follows 8 bytes after the previous one, so for r11 (i = 3) the offset is
        // 0xb8 + 24 = 0xd0.
        Put64(record, kR8 + 8 * i, Reg(uc, high[i]));
    }
    Put64(record, kRip, Reg(uc, REG_RIP));

    // The kernel's floating-point state is the same FXSAVE image the record holds.
    if (uc->uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == kFltSaveSize);
        std::memcpy(record + kFltSave, uc->uc_mcontext.fpregs, kFltSaveSize);
        // The record holds mxcsr in its own header field as well as inside the copied FXSAVE
        // image.
        Put32(record, kMxCsr, uc->uc_mcontext.fpregs->mxcsr);
        flags |= kContextFloatingPoint;
    }
    // This is written after the floating-point check so that the flag for that state appears only
    // when the image was copied.
    Put32(record, kContextFlags, flags);
    return true;
}

void FillEmptyContext(uint8_t* record) {
    std::memset(record, 0, amd64::kContextSize);
    Put32(record, amd64::kContextFlags, amd64::kContextAmd64);
}

uint64_t StackPointerOf(const void* ucontext) {
    return Reg(static_cast<const ucontext_t*>(ucontext), REG_RSP);
}

uint64_t InstructionPointerOf(const void* ucontext) {
    return Reg(static_cast<const ucontext_t*>(ucontext), REG_RIP);
}

#else

// Returning false lets the caller tell that this architecture produced no register record.
bool FillContext(const void*, uint8_t*) {
    return false;
}
void FillEmptyContext(uint8_t*) {}
uint64_t StackPointerOf(const void*) {
    return 0;
}
uint64_t InstructionPointerOf(const void*) {
    return 0;
}

#endif

}  // namespace platform::minidump
