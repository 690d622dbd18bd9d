#include "common/log/ZLibArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "platform/FileSystem.h"

int CZLibArchive::Archive(const unsigned char* data, size_t size, const std::string& outputPath) {
    // Archives hold the log's content: created like the log itself (mode 0640, no links).
    std::FILE* out = platform::OpenFileShared(outputPath, "wb");
    if (out == nullptr) {
        return 0;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        const size_t piece = std::min(kPieceSize, size - done);
        ok = std::fwrite(data + done, 1, piece, out) == piece;
        done += piece;
    }
    // A failed close may have lost buffered bytes.
    ok = std::fclose(out) == 0 && ok;
    return ok ? 1 : 0;
}

int CGZibArchive::Archive(const unsigned char* data, size_t size, const std::string& outputPath) {
    const int descriptor = platform::CreateFileDescriptor(outputPath);
    if (descriptor < 0) {
        return 0;
    }
    gzFile out = gzdopen(descriptor, "wb");
    if (out == nullptr) {
        platform::CloseFileDescriptor(descriptor);
        return 0;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        const size_t piece = std::min(kPieceSize, size - done);
        ok = gzwrite(out, data + done, static_cast<unsigned>(piece)) > 0;
        done += piece;
    }
    // gzclose writes the last compressed block and the trailer: its failure is a failed archive.
    ok = gzclose(out) == Z_OK && ok;
    return ok ? 1 : 0;
}
