// Writes a profile file from a separate process for the multi-process profile tests.
//   profile_writer keys FILE SECTION COUNT
//     one WritePrivateProfileStringW per key: Key<i> = i, for i below COUNT
//   profile_writer batches FILE SECTION KEYS ROUNDS [FIRST]
//     round g (numbered from FIRST, default 1) rewrites the section in one batch: K<i> = g for
//     i below KEYS, then Gen = g; ROUNDS 0 runs until killed
// Exits 0 when every write succeeded, 1 on a failed write, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ProfileFile.h"
#include "platform/Text.h"

namespace {

std::u16string Wide(const std::string& text) {
    return platform::FromUtf8(text);
}

int WriteKeys(const std::u16string& file, const std::u16string& section, long count) {
    for (long i = 0; i < count; ++i) {
        std::u16string key = Wide("Key" + std::to_string(i));
        std::u16string value = Wide(std::to_string(i));
        if (!platform::WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(),
                                                  file.c_str())) {
            return 1;
        }
    }
    return 0;
}

int WriteBatches(const std::u16string& file, const std::u16string& section, long keys, long rounds,
                 long first) {
    for (long round = first; rounds == 0 || round < first + rounds; ++round) {
        std::u16string value = Wide(std::to_string(round));
        platform::ProfileBatch batch(file);
        batch.writeString(section.c_str(), nullptr, nullptr);
        for (long i = 0; i < keys; ++i) {
            batch.writeString(section.c_str(), Wide("K" + std::to_string(i)).c_str(),
                              value.c_str());
        }
        batch.writeString(section.c_str(), u"Gen", value.c_str());
        if (!batch.commit()) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s keys|batches FILE SECTION COUNT [ROUNDS [FIRST]]\n",
                     argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    std::u16string file = Wide(argv[2]);
    std::u16string section = Wide(argv[3]);
    long count = std::strtol(argv[4], nullptr, 10);
    if (mode == "keys") {
        return WriteKeys(file, section, count);
    }
    if (mode == "batches" && argc >= 6) {
        long first = argc >= 7 ? std::strtol(argv[6], nullptr, 10) : 1;
        return WriteBatches(file, section, count, std::strtol(argv[5], nullptr, 10), first);
    }
    return 2;
}
