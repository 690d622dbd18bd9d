#pragma once
// Archivers of a log file's bytes. The base class stores them unchanged; CGZibArchive
// compresses them into a gzip file.
#include <cstddef>
#include <string>

class CZLibArchive {
  public:
    CZLibArchive() = default;
    CZLibArchive(const CZLibArchive&) = delete;
    CZLibArchive& operator=(const CZLibArchive&) = delete;
    virtual ~CZLibArchive() = default;

    // Writes `size` bytes to `outputPath`; 1 on success, 0 on failure.
    virtual int Archive(const unsigned char* data, size_t size, const std::string& outputPath);

  protected:
    static constexpr size_t kPieceSize = 512;
};

class CGZibArchive : public CZLibArchive {
  public:
    int Archive(const unsigned char* data, size_t size, const std::string& outputPath) override;
};
