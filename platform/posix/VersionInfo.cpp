/*
 * Reads a file's four-part version from a custom ELF note and describes the host system.
 * ReadFileVersion opens the file through an owning Fd; ReadNoteSection finds the named note
 * section via the 64-bit section header table and its string table using positioned reads;
 * FindNote then walks that section's note records for the entry with the expected type, name and
 * 8-byte payload. GetOperatingSystemDescription joins the os-release name, the kernel release cut
 * at its first '-' and a word size guessed from the machine name.
 */
#include "platform/VersionInfo.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/VersionNote.h"

namespace platform {

namespace {

// Closes the descriptor on scope exit; a negative value from a failed open is never closed, and
// copying is deleted so no two owners close one descriptor.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool ReadAt(int fd, void* out, size_t size, uint64_t offset) {
    // A short read counts as failure like an error; pread takes an absolute offset, so the
    // descriptor's file position is never moved.
    ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    return got == static_cast<ssize_t>(size);
}

// Looks for our note in one note section's bytes.
bool FindNote(const std::vector<unsigned char>& notes, uint16_t parts[4]) {
    size_t pos = 0;
    // Each record is a 12-byte header (name size, description size, type) followed by the name and
    // description, each padded to 4 bytes: nameSize 4 and descSize 8 put desc at pos+16 and next
    // at pos+24.
    while (pos + 12 <= notes.size()) {
        uint32_t nameSize, descSize, type;
        std::memcpy(&nameSize, &notes[pos], 4);
        std::memcpy(&descSize, &notes[pos + 4], 4);
        std::memcpy(&type, &notes[pos + 8], 4);
        size_t name = pos + 12;
        size_t desc = name + ((nameSize + 3u) & ~3u);
        size_t next = desc + ((descSize + 3u) & ~3u);
        // The size checks come before anything is read at name or desc; a record running past the
        // section ends the search.
        if (nameSize > notes.size() || descSize > notes.size() || next > notes.size()) {
            return false;
        }
        if (type == kKivVersionNoteType && nameSize == 4 && descSize == 8 &&
            std::memcmp(&notes[name], "Kiv", 4) == 0) {
            // The 8-byte description fills the four 16-bit parts in file byte order.
            std::memcpy(parts, &notes[desc], 8);
            return true;
        }
        pos = next;
    }
    return false;
}

// Reads the 64-bit ELF section table and returns the bytes of the named note section.
bool ReadNoteSection(int fd, std::vector<unsigned char>& out) {
    Elf64_Ehdr header{};
    if (!ReadAt(fd, &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) {
        return false;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
        return false;
    }
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    // Caps the string table at 16 MiB before allocating; the extra zeroed byte keeps it
    // NUL-terminated so strcmp stops inside the buffer.
    if (names.sh_size > (1u << 24)) {
        return false;
    }
    std::vector<char> nameTable(names.sh_size + 1, '\0');
    if (!ReadAt(fd, nameTable.data(), names.sh_size, names.sh_offset)) {
        return false;
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_NOTE || section.sh_name >= names.sh_size ||
            std::strcmp(&nameTable[section.sh_name], kKivVersionNoteSection) != 0 ||
            section.sh_size > 4096) {
            continue;
        }
        out.resize(section.sh_size);
        return ReadAt(fd, out.data(), out.size(), section.sh_offset);
    }
    return false;
}

std::string OsReleaseName() {
    std::ifstream in(HostPath("/etc/os-release"));
    std::string line, name;
    while (std::getline(in, line)) {
        std::string key = line.substr(0, line.find('='));
        // PRETTY_NAME is preferred and ends the scan; the first NAME is kept only as a fallback.
        if (key != "PRETTY_NAME" && !(key == "NAME" && name.empty())) {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        // Strips one pair of matching single or double quotes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        name = value;
        if (key == "PRETTY_NAME") {
            break;
        }
    }
    return name;
}

}  // namespace

bool ReadFileVersion(const std::u16string& path, uint16_t parts[4]) {
    Fd fd(open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<unsigned char> notes;
    return fd.get() >= 0 && ReadNoteSection(fd.get(), notes) && FindNote(notes, parts);
}

bool GetOperatingSystemDescription(std::string& description) {
    struct utsname uts {};
    if (uname(&uts) != 0) {
        return false;
    }
    std::string name = OsReleaseName();
    if (name.empty()) {
        name = uts.sysname;
    }
    // "6.1.0-18-amd64" is described as kernel 6.1.0.
    std::string release = uts.release;
    // With no '-', find gives npos and the whole release is kept.
    release = release.substr(0, release.find('-'));
    std::string machine = uts.machine;
    // Any machine name not listed here is reported as 32-bit.
    const char* bits = (machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" ||
                        machine == "s390x" || machine == "riscv64")
                           ? "64-bit"
                           : "32-bit";
    description = name + ", kernel " + release + ", " + bits;
    return true;
}

}  // namespace platform
