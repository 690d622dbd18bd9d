// The driver channel record byte for byte, and the channel's object names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/channel/ChannelNames.h"
#include "common/channel/InternalMsg.h"
#include "platform/NamedMutex.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

// Copies the record's raw bytes, padding included, so the comparison also requires the padding
// bytes to match the zeros in the expected buffer.
std::vector<uint8_t> Bytes(const INTERNALMSG& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

void Put(std::vector<uint8_t>& bytes, size_t offset, std::initializer_list<uint8_t> values) {
    // The offset plus the number of values must stay within bytes, since nothing here checks the
    // bounds.
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<long>(offset));
}

TEST(ChannelRecordTest, GoldenBytes) {
    INTERNALMSG record = channeltest::MakeRecord(0x01020304, TS_CONNECT, u"alice", u"CORP");
    record.systemTime = {2024, 5, 5, 17, 12, 30, 45, 123};

    // The 556 bytes break down as follows: index and msgType take 4 bytes each, the five-tuple 16
    // (bytes 8 to 23) and pid 4. Two 256-byte name fields follow at 28 and 284, and the 16-byte
    // time starts at 540.
    std::vector<uint8_t> expected(556, 0);
    Put(expected, 0, {0x04, 0x03, 0x02, 0x01});   // index
    Put(expected, 4, {0x01, 0x00, 0x00, 0x00});   // msgType
    Put(expected, 8, {10, 0, 0, 1});              // sourceIp 10.0.0.1, network order
    Put(expected, 12, {192, 168, 1, 20});         // destIp
    Put(expected, 16, {0xC3, 0x50});              // sourcePort 50000, network order
    Put(expected, 18, {0x01, 0xBB});              // destPort 443
    Put(expected, 20, {0x06, 0x00});              // protocol, host order; 22-23 padding
    Put(expected, 24, {0xE1, 0x10, 0x00, 0x00});  // pid 4321
    Put(expected, 28, {'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e', 0});
    Put(expected, 284, {'C', 0, 'O', 0, 'R', 0, 'P', 0});
    Put(expected, 540, {0xE8, 0x07, 5, 0, 5, 0, 17, 0, 12, 0, 30, 0, 45, 0, 123, 0});
    EXPECT_EQ(Bytes(record), expected);
}

TEST(ChannelRecordTest, NameFieldsStopAtTheirEndWithoutTerminator) {
    INTERNALMSG record{};
    EXPECT_EQ(RecordName(record.userName), u"");
    // A name that fills every unit has no terminator, and RecordName must still stop after
    // kInternalMsgNameChars units.
    std::u16string full(kInternalMsgNameChars, u'x');
    full.copy(record.userName, kInternalMsgNameChars);
    // groupName starts at byte 284, right where userName ends, so a read past the last unit would
    // pick up this 'y'.
    record.groupName[0] = u'y';  // the next field must not be read as part of the name
    EXPECT_EQ(RecordName(record.userName), full);
    record.userName[5] = u'\0';
    EXPECT_EQ(RecordName(record.userName), u"xxxxx");
}

TEST(ChannelRecordTest, ChannelName) {
    EXPECT_EQ(std::u16string(kDriverChannelPrefix), u"Global\\KivDriver_KivAgent_Use_");
}

}  // namespace
