#pragma once
// The version note each program carries: the equivalent of a fixed file version resource.
// Layout is the ELF note format: name size, descriptor size, type, "Kiv\0", four 16-bit parts.
#include <cstdint>

struct KivVersionNote {
    uint32_t nameSize;
    uint32_t descSize;
    uint32_t type;
    char name[4];
    uint16_t parts[4];  // most significant first
};

inline constexpr uint32_t kKivVersionNoteType = 0x4b495601;
inline constexpr const char* kKivVersionNoteSection = ".note.kiv.version";

#define KIV_VERSION_NOTE(a, b, c, d)                                           \
    extern "C" __attribute__((section(".note.kiv.version"), used, aligned(4))) \
    const KivVersionNote kivVersionNote = {                                    \
        4, 8, kKivVersionNoteType, {'K', 'i', 'v', 0}, {(a), (b), (c), (d)}}
