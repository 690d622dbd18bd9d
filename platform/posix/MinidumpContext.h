#pragma once
// Converts the registers of a signal's ucontext_t into the minidump's CONTEXT record.
#include <cstdint>

namespace platform::minidump {

// Fills `record` (the CONTEXT size of this architecture) from `ucontext`. False on an
// architecture this writer does not know.
bool FillContext(const void* ucontext, uint8_t* record);
// A record that names the architecture and carries no registers: for threads whose registers
// were not captured.
void FillEmptyContext(uint8_t* record);
uint64_t StackPointerOf(const void* ucontext);
uint64_t InstructionPointerOf(const void* ucontext);

}  // namespace platform::minidump
