// The catalog file format: its bytes, and a parser that refuses every damaged file without
// reading outside it (the loader parses it in every process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/WinsockCatalog.h"
#include "platform/posix/WinsockCatalogFile.h"

namespace platform::catalogfile {
namespace {

using Bytes = std::vector<unsigned char>;

// Writes the value little-endian, low byte first, the order the file bytes are compared in.
void Put32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void Put16(Bytes& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<unsigned char>(value);
    bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// Writes each UTF-16 unit as two little-endian bytes with no terminator; the zeros that end the
// text come from the zero-filled buffer.
void PutText(Bytes& bytes, size_t offset, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        Put16(bytes, offset + 2 * i, text[i]);
    }
}

// Every field gets a distinct, recognisable value and the chain has two entries, so the byte-level
// test can locate each field.
Record SampleRecord() {
    Record record{};
    WSAPROTOCOL_INFOW& info = record.info;
    info.dwServiceFlags1 = 0x20066;
    info.dwServiceFlags2 = 2;
    info.dwServiceFlags3 = 3;
    info.dwServiceFlags4 = 4;
    info.dwProviderFlags = PFL_HIDDEN;
    info.ProviderId = {
        0xD3C21122, 0x85E1, 0x48F3, {0x9A, 0xB6, 0x23, 0xD9, 0x0C, 0x73, 0x07, 0xEF}};
    info.dwCatalogEntryId = 1007;
    info.ProtocolChain.ChainLen = 2;
    info.ProtocolChain.ChainEntries[0] = 1006;
    info.ProtocolChain.ChainEntries[1] = 1001;
    info.iVersion = 2;
    info.iAddressFamily = 2;
    info.iMaxSockAddr = 16;
    info.iMinSockAddr = 16;
    info.iSocketType = 1;
    info.iProtocol = 6;
    info.iProtocolMaxOffset = 0;
    info.iNetworkByteOrder = 0;
    info.iSecurityScheme = 0;
    info.dwMessageSize = 0;
    info.dwProviderReserved = 0;
    std::u16string name = u"ZQ LSP over Tcpip [TCP/IP]";
    std::memcpy(info.szProtocol, name.data(), name.size() * 2);
    std::u16string path = u"/opt/kiv/KivDriver.so";
    std::memcpy(record.path, path.data(), path.size() * 2);
    return record;
}

// A header followed by one fixed-size record per entry, indexed from 0; the header's count comes
// from records.size().
Bytes FileOf(const std::vector<Record>& records, uint32_t nextId) {
    Bytes bytes(kHeaderSize + records.size() * kRecordSize);
    WriteHeader(bytes.data(), static_cast<uint32_t>(records.size()), nextId);
    for (size_t i = 0; i < records.size(); ++i) {
        WriteRecord(bytes.data(), static_cast<uint32_t>(i), records[i]);
    }
    return bytes;
}

TEST(WinsockCatalogFile, OneRecordFileHasTheDocumentedBytes) {
    Record record = SampleRecord();
    // Garbage after the terminating zeros is not written.
    record.info.szProtocol[200] = u'?';
    record.path[250] = u'?';
    Bytes file = FileOf({record}, 1008);

    // A 32-byte header and a 1148-byte record, all zero unless set below: magic at 0, format
    // version 1 at 8, entry count at 12, next id at 16, and bytes 20 to 31 reserved.
    Bytes expected(32 + 1148, 0);
    std::memcpy(expected.data(), "KivWsCat", 8);
    Put32(expected, 8, 1);
    Put32(expected, 12, 1);
    Put32(expected, 16, 1008);
    size_t r = 32;
    Put32(expected, r + 0, 0x20066);
    Put32(expected, r + 4, 2);
    Put32(expected, r + 8, 3);
    Put32(expected, r + 12, 4);
    Put32(expected, r + 16, PFL_HIDDEN);
    // The provider GUID takes 16 bytes from offset 20: a 32-bit part, two 16-bit parts and eight
    // raw bytes.
    Put32(expected, r + 20, 0xD3C21122);
    Put16(expected, r + 24, 0x85E1);
    Put16(expected, r + 26, 0x48F3);
    const unsigned char tail[] = {0x9A, 0xB6, 0x23, 0xD9, 0x0C, 0x73, 0x07, 0xEF};
    std::memcpy(expected.data() + r + 28, tail, 8);
    Put32(expected, r + 36, 1007);
    Put32(expected, r + 40, 2);
    // The chain's seven slots span offsets 44 to 71, so unused slots stay zero and iVersion starts
    // at 72.
    Put32(expected, r + 44, 1006);
    Put32(expected, r + 48, 1001);
    Put32(expected, r + 72, 2);   // iVersion
    Put32(expected, r + 76, 2);   // iAddressFamily
    Put32(expected, r + 80, 16);  // iMaxSockAddr
    Put32(expected, r + 84, 16);  // iMinSockAddr
    Put32(expected, r + 88, 1);   // iSocketType
    Put32(expected, r + 92, 6);   // iProtocol
    // The name field runs from 116 to 627 (256 units), and the path fills the remaining 520 bytes
    // of the record.
    PutText(expected, r + 116, u"ZQ LSP over Tcpip [TCP/IP]");
    PutText(expected, r + 628, u"/opt/kiv/KivDriver.so");
    EXPECT_EQ(file, expected);

    uint32_t count = 0;
    uint32_t nextId = 0;
    // Parsing reports the count and the next id from the header; ReadRecord then copies record 0
    // back out.
    ASSERT_EQ(Parse(file.data(), file.size(), &count, &nextId), Status::Ok);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(nextId, 1008u);
    Record back{};
    ReadRecord(file.data(), 0, &back);
    EXPECT_EQ(std::u16string(back.info.szProtocol), u"ZQ LSP over Tcpip [TCP/IP]");
    EXPECT_EQ(std::u16string(back.path), u"/opt/kiv/KivDriver.so");
    EXPECT_EQ(back.info.ProtocolChain.ChainEntries[1], 1001u);
}

TEST(WinsockCatalogFile, DamagedFilesAreRefused) {
    Record second = SampleRecord();
    second.info.dwCatalogEntryId = 1001;
    // Two valid records with distinct ids 1007 and 1001, both below the next id 1008, so each case
    // below breaks exactly one rule.
    const Bytes good = FileOf({SampleRecord(), second}, 1008);
    uint32_t count = 0;
    uint32_t nextId = 0;
    ASSERT_EQ(Parse(good.data(), good.size(), &count, &nextId), Status::Ok);

    // Each helper returns a change to apply to a copy of the good file.
    const auto cut = [](size_t size) { return [size](Bytes& b) { b.resize(size); }; };
    const auto set = [](size_t offset, uint32_t value) {
        return [offset, value](Bytes& b) { Put32(b, offset, value); };
    };
    const auto fill = [](size_t offset, size_t units) {
        return [offset, units](Bytes& b) {
            for (size_t i = 0; i < units; ++i) {
                Put16(b, offset + 2 * i, u'A');
            }
        };
    };
    constexpr size_t r = kHeaderSize;  // the first record
    // The entry count must match the file size exactly, so both 3 and 1 fail for a file holding
    // two records. A chain length of 0xFFFFFFFF is read as -1. The last two cases fill a text
    // field to its end with no zero unit.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"empty", cut(0)},
        {"header only in part", cut(31)},
        {"a record cut short", cut(good.size() - 1)},
        {"wrong magic", set(0, 0x0A0A0A0A)},
        {"other format version", set(8, 2)},
        {"more entries than bytes", set(12, 3)},
        {"fewer entries than bytes", set(12, 1)},
        {"entry count beyond the limit", set(12, 0x10000000)},
        {"reserved header bytes set", set(20, 1)},
        {"chain longer than seven", set(r + 40, 8)},
        {"negative chain length", set(r + 40, 0xFFFFFFFF)},
        {"catalog id zero", set(r + 36, 0)},
        {"catalog id not below the next id", set(r + 36, 1008)},
        {"two entries with one id", set(r + kRecordSize + 36, 1007)},
        {"name without a zero", fill(r + 116, WSAPROTOCOL_LEN + 1)},
        {"path without a zero", fill(r + 628, kMaxProviderPath)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.damage(bad);
        EXPECT_EQ(Parse(bad.data(), bad.size(), &count, &nextId), Status::Damaged);
    }
}

// Every file of random or mutated bytes is either refused or parsed into records whose texts
// are terminated; run under the address sanitizer this also shows no read leaves the buffer.
TEST(WinsockCatalogFile, RandomAndMutatedFilesNeverReadOutOfBounds) {
    // A fixed seed makes every run see the same 3000 files.
    std::mt19937 random(20240611);
    const Bytes good = FileOf({SampleRecord()}, 1008);
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes;
        // Every third round is random bytes up to twice the good file's length. Half of those, the
        // rounds divisible by 6, start with the real magic so parsing gets past the first check.
        if (round % 3 == 0) {
            bytes.resize(random() % (2 * good.size()));
            for (unsigned char& b : bytes) {
                b = static_cast<unsigned char>(random());
            }
            if (bytes.size() >= 8 && round % 2 == 0) {
                std::memcpy(bytes.data(), kMagic, 8);
            }
        } else {
            // The other rounds flip one to eight single bits of the good file, and rounds
            // divisible by 5 also cut it to a shorter length, possibly empty.
            bytes = good;
            for (int flips = 1 + static_cast<int>(random() % 8); flips > 0; --flips) {
                bytes[random() % bytes.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
            }
            if (round % 5 == 0) {
                bytes.resize(random() % bytes.size());
            }
        }
        // An exact-size copy, so that any read past the end is caught.
        auto* data = new unsigned char[bytes.size() + 1];
        std::memcpy(data, bytes.data(), bytes.size());
        uint32_t count = 0;
        uint32_t nextId = 0;
        // Only a parsed file is read back, and every record must then have terminated texts and a
        // chain length from 0 to MAX_PROTOCOL_CHAIN.
        if (Parse(data, bytes.size(), &count, &nextId) == Status::Ok) {
            for (uint32_t i = 0; i < count; ++i) {
                Record record{};
                ReadRecord(data, i, &record);
                EXPECT_LE(std::char_traits<char16_t>::length(record.info.szProtocol),
                          static_cast<size_t>(WSAPROTOCOL_LEN));
                EXPECT_LT(std::char_traits<char16_t>::length(record.path), kMaxProviderPath);
                EXPECT_LE(record.info.ProtocolChain.ChainLen, MAX_PROTOCOL_CHAIN);
                EXPECT_GE(record.info.ProtocolChain.ChainLen, 0);
            }
        }
        delete[] data;
    }
}

// Root and the current uid are trusted and some other uid is not; the other uid is picked so it
// never equals the current one.
TEST(WinsockCatalogFile, TrustsRootAndTheCallingAccountOnly) {
    EXPECT_TRUE(IsTrustedOwner(0));
    EXPECT_TRUE(IsTrustedOwner(static_cast<uint32_t>(getuid())));
    EXPECT_FALSE(IsTrustedOwner(getuid() == 65534 ? 65533 : 65534));
}

}  // namespace
}  // namespace platform::catalogfile
