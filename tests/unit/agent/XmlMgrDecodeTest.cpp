/*
 * Tests CXmlMgr's three decoders. BufToStructure turns a connection message into a BoxPacket;
 * BufToUserInfo fills a user record and returns the command and source address beside it;
 * ParseIntoStruct reads the web UI's command, bsid and source port. Each finds its envelope tag
 * anywhere in the text, then looks for each element by plain text search from a position that only
 * moves forward, the walk ExtractElement shows. Text without the envelope fails silently. A
 * missing, empty or unclosed element fails with one line naming it, and every failure leaves the
 * outputs unchanged. Encode-then-decode round trips tie the encoders to the decoders.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/XmlMgr.h"
#include "common/util/SystemErrorText.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/agent/XmlMgrTestData.h"

namespace {

using testsupport::LogCapture;
using Lines = std::vector<std::string>;

using xmlmgrtest::Ip;
using xmlmgrtest::Packet;
using xmlmgrtest::Port;

// Packet takes the bsid before the command, as the cases below show: this is bsid 7 and command 8,
// which kExampleLine carries in the other order.
const BoxPacket kExamplePacket =
    Packet(7, 8, Ip(10, 0, 0, 5), Port(49152), Ip(192, 168, 1, 1), Port(80), 6);

// A connection message with the given element values, in order.
std::string Connection(const std::string& cmd, const std::string& bsid, const std::string& srcIp,
                       const std::string& srcPort, const std::string& dstIp,
                       const std::string& dstPort, const std::string& protocol) {
    return "<terminal-service><ts-command>" + cmd + "</ts-command><bsid>" + bsid +
           "</bsid><source-ip>" + srcIp + "</source-ip><source-port>" + srcPort +
           "</source-port><dest-ip>" + dstIp + "</dest-ip><dest-port>" + dstPort +
           "</dest-port><protocol>" + protocol + "</protocol></terminal-service>\n";
}
const std::string kExampleLine =
    Connection("8", "7", "10.0.0.5", "49152", "192.168.1.1", "80", "6");

const char* const kStructure = "ERROR: [CXmlMgr::BufToStructure] ";
const char* const kUserInfo = "ERROR: [CXmlMgr::BufToUserInfo] ";
const char* const kWebUi = "ERROR: [CXmlMgr::ParseIntoStruct] ";

// A packet no decoder produces, to see that failures leave the output alone.
BoxPacket Sentinel() {
    // No case expects -77 or 77 in these fields, so a packet that still equals Sentinel after a
    // call was never written.
    return Packet(-77, -77, 77, 77, 77, 77, 77);
}

TEST(XmlMgrDecode, ConnectionMessagesGiveNetworkOrderPackets) {
    struct Case {
        const char* label;
        std::string line;
        BoxPacket packet;
    } cases[] = {
        {"encoder's line", kExampleLine, kExamplePacket},
        {"without line feed", kExampleLine.substr(0, kExampleLine.size() - 1), kExamplePacket},
        {"text around and between elements is skipped",
         "junk<terminal-service>\r\n<ts-command>8</ts-command> <x>y</x><bsid>7</bsid><source-ip>"
         "10.0.0.5</source-ip>..<source-port>49152</source-port><dest-ip>192.168.1.1</dest-ip>"
         "<dest-port>80</dest-port><protocol>6</protocol>tail",
         kExamplePacket},
        {"envelope tag anywhere",
         "<ts-command>8</ts-command><bsid>7</bsid><source-ip>10.0.0.5</source-ip><source-port>49152"
         "</source-port><dest-ip>192.168.1.1</dest-ip><dest-port>80</dest-port><protocol>6"
         "</protocol><terminal-service>",
         kExamplePacket},
        // Numbers read like atol with a 32-bit long: prefix digits, saturation, sign.
        {"number prefixes and signs",
         Connection(" 1024abc", "-5", "10.0.0.5", "+49152", "192.168.1.1", "80x", "17"),
         Packet(-5, 1024, Ip(10, 0, 0, 5), Port(49152), Ip(192, 168, 1, 1), Port(80), 17)},
        {"saturated numbers",
         Connection("99999999999", "-99999999999", "1.2.3.4", "1", "5.6.7.8", "2", "3"),
         Packet(INT32_MIN, INT32_MAX, Ip(1, 2, 3, 4), Port(1), Ip(5, 6, 7, 8), Port(2), 3)},
        {"ports and protocol keep their low 16 bits",
         Connection("2", "1", "1.2.3.4", "70000", "5.6.7.8", "-1", "65542"),
         Packet(1, 2, Ip(1, 2, 3, 4), Port(4464), Ip(5, 6, 7, 8), Port(65535), 6)},
        {"no digits read as zero", Connection("x", "y", "1.2.3.4", "z", "5.6.7.8", "-", "+"),
         Packet(0, 0, Ip(1, 2, 3, 4), Port(0), Ip(5, 6, 7, 8), Port(0), 0)},
        // Addresses read like inet_addr, its short and hexadecimal forms included.
        {"inet_addr forms", Connection("4", "0", "10.1", "1", "0x0A.0.0.0xff", "2", "6"),
         Packet(0, 4, Ip(10, 0, 0, 1), Port(1), Ip(10, 0, 0, 255), Port(2), 6)},
        {"no address reads as INADDR_NONE",
         Connection("4", "0", "host", "1", "1.2.3.256", "2", "6"),
         Packet(0, 4, Ip(255, 255, 255, 255), Port(1), Ip(255, 255, 255, 255), Port(2), 6)},
    };
    // The decoders work on a const CXmlMgr, and one object serves every case.
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        BoxPacket packet = Sentinel();
        ASSERT_TRUE(xml.BufToStructure(c.line.c_str(), packet));
        EXPECT_EQ(packet, c.packet);
        // A successful decode logs nothing.
        EXPECT_EQ(log.Take(), Lines{});
    }
}

TEST(XmlMgrDecode, EncodedConnectionMessagesDecodeToThemselves) {
    const BoxPacket packets[] = {
        kExamplePacket,
        BoxPacket{},
        Packet(INT32_MIN, INT32_MAX, Ip(255, 255, 255, 254), Port(65535), Ip(0, 0, 0, 1), Port(1),
               65535),
    };
    const CXmlMgr xml;
    for (const auto& original : packets) {
        char buf[CXmlMgr::kPacketBufferSize];
        // A zeroed packet and the extreme values must survive encoding and decoding unchanged,
        // written into a buffer of the encoder's kPacketBufferSize.
        ASSERT_TRUE(xml.StructureToBuf(&original, buf));
        BoxPacket decoded = Sentinel();
        ASSERT_TRUE(xml.BufToStructure(buf, decoded));
        // Streaming buf prints the encoded text when the comparison fails.
        EXPECT_EQ(decoded, original) << buf;
    }
}

// Each element's failure line, in message order.
const char* const kMissingLines[] = {
    "failed, DEF_szTagTsCmd string empty.",      "failed, DEF_szTagTsBsid string empty.",
    "failed, DEF_szTagTsSrcIp string empty.",    "failed, DEF_szTagTsSrcPort string empty.",
    "failed, DEF_szTagTsDestIp string empty.",   "failed, DEF_szTagTsDestPort string empty.",
    "failed, DEF_szTagTsProtocol string empty.",
};
// kConnectionTags and kMissingLines line up by index, in the order the decoder looks for the
// elements.
const char* const kConnectionTags[] = {"ts-command", "bsid",      "source-ip", "source-port",
                                       "dest-ip",    "dest-port", "protocol"};

// Three lines are cut from kExampleLine for each element: one without it, one with it empty, and
// one with "<tag>1" but no closing tag. For bsid, start is where "<bsid>" begins and end is just
// past "</bsid>". Each line must fail with that element's own line, not a later one's, and must
// leave the packet as it was.
TEST(XmlMgrDecode, EachMissingOrEmptyConnectionElementFailsWithItsLine) {
    const CXmlMgr xml;
    for (size_t i = 0; i < std::size(kConnectionTags); ++i) {
        const std::string open = std::string("<") + kConnectionTags[i] + ">";
        const std::string close = std::string("</") + kConnectionTags[i] + ">";
        const size_t start = kExampleLine.find(open);
        const size_t end = kExampleLine.find(close) + close.size();
        const std::string expected = std::string(kStructure) + kMissingLines[i];
        const std::string variants[] = {
            kExampleLine.substr(0, start) + kExampleLine.substr(end),                 // missing
            kExampleLine.substr(0, start) + open + close + kExampleLine.substr(end),  // empty
            kExampleLine.substr(0, start) + open + "1" + kExampleLine.substr(end),    // unclosed
        };
        for (const auto& line : variants) {
            SCOPED_TRACE(line);
            testsupport::LogCapture log;
            BoxPacket packet = Sentinel();
            EXPECT_FALSE(xml.BufToStructure(line.c_str(), packet));
            EXPECT_EQ(packet, Sentinel());
            EXPECT_EQ(log.Take(), Lines{expected});
        }
    }
}

// Null and empty text give the same pBuf line. Text without the exact envelope tag fails with no
// line at all, and a bare envelope fails at the first element. Closing tags must match in case, so
// "</TS-COMMAND>" leaves ts-command unclosed.
TEST(XmlMgrDecode, ConnectionMessageFailures) {
    struct Case {
        const char* label;
        const char* text;
        Lines lines;
    } cases[] = {
        {"no text", nullptr, {std::string(kStructure) + "failed, pBuf is invalid."}},
        {"empty text", "", {std::string(kStructure) + "failed, pBuf is invalid."}},
        {"garbage", "\x01\xff garbage <<<>>> </", {}},
        {"no envelope is silent",
         "<ts-command>8</ts-command><bsid>7</bsid><source-ip>10.0.0.5</source-ip><source-port>1"
         "</source-port><dest-ip>1.1.1.1</dest-ip><dest-port>80</dest-port><protocol>6</protocol>",
         {}},
        {"misspelt envelope",
         "<terminal_service><ts-command>8</ts-command></terminal_service>",
         {}},
        {"bare envelope", "<terminal-service>", {std::string(kStructure) + kMissingLines[0]}},
        // Elements are searched in order: dest-ip before source-port is behind the position.
        {"dest-ip before source-port",
         "<terminal-service><ts-command>8</ts-command><bsid>7</bsid><source-ip>10.0.0.5</source-ip>"
         "<dest-ip>192.168.1.1</dest-ip><source-port>49152</source-port><dest-port>80</dest-port>"
         "<protocol>6</protocol></terminal-service>",
         {std::string(kStructure) + kMissingLines[4]}},
        {"bsid before ts-command",
         "<terminal-service><bsid>7</bsid><ts-command>8</ts-command><source-ip>10.0.0.5</source-ip>"
         "</terminal-service>",
         {std::string(kStructure) + kMissingLines[1]}},
        {"closing tag of another case",
         "<terminal-service><ts-command>8</TS-COMMAND></terminal-service>",
         {std::string(kStructure) + kMissingLines[0]}},
        // How the box session tells the two kinds apart: no source-port after source-ip.
        {"user information message",
         "<terminal-service><ts-command>0</ts-command><bsid>9</bsid><source-ip>10.0.0.9</source-ip>"
         "<username>alice</username><domainname>d</domainname><groups>g</groups></"
         "terminal-service>",
         {std::string(kStructure) + kMissingLines[3]}},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        BoxPacket packet = Sentinel();
        // In "dest-ip before source-port", finding source-port moves the position past dest-ip, so
        // dest-ip, index 4, is the element reported. A user information message likewise fails at
        // source-port, index 3. The text here is a char pointer so that the first case can pass
        // nullptr.
        EXPECT_FALSE(xml.BufToStructure(c.text, packet));
        EXPECT_EQ(packet, Sentinel());
        EXPECT_EQ(log.Take(), c.lines);
    }
}

// Sets every field the user information message fills, plus wsid, which the message does not
// carry.
UserInfoRecord User(uint32_t bsid, int32_t wsid, std::u16string name, std::u16string domain,
                    std::u16string groups) {
    UserInfoRecord user;
    user.bsid = bsid;
    user.wsid = wsid;
    user.userName = std::move(name);
    user.domain = std::move(domain);
    user.groups = std::move(groups);
    return user;
}

// A user information message with the given element values, in order.
std::string UserLine(const std::string& cmd, const std::string& bsid, const std::string& srcIp,
                     const std::string& user, const std::string& domain,
                     const std::string& groups) {
    return "<terminal-service><ts-command>" + cmd + "</ts-command><bsid>" + bsid +
           "</bsid><source-ip>" + srcIp + "</source-ip><username>" + user +
           "</username><domainname>" + domain + "</domainname><groups>" + groups +
           "</groups></terminal-service>\n";
}

// A bsid of "-1" lands in the unsigned field as 0xFFFFFFFF, and names are converted from UTF-8 to
// UTF-16. Nothing is escaped, so the first closing tag ends a name: "a</username>b" gives "a", and
// the search for domainname goes on past it.
TEST(XmlMgrDecode, UserInformationMessagesFillTheEntry) {
    struct Case {
        const char* label;
        std::string line;
        UserInfoRecord user;
        int32_t command;
        uint32_t sourceIp;
    } cases[] = {
        {"box answer assigning a bsid",
         UserLine("0", "9", "10.0.0.9", "alice", "corp.example.com", "Domain Users,Staff"),
         User(9, 42, u"alice", u"corp.example.com", u"Domain Users,Staff"), 0, Ip(10, 0, 0, 9)},
        {"empty names are empty strings", UserLine("256", "-1", "0.0.0.0", "", "", ""),
         User(0xFFFFFFFFu, 42, u"", u"", u""), 256, Ip(0, 0, 0, 0)},
        {"UTF-8 names",
         UserLine("128", "3", "1.2.3.4", "J\xC3\xBCrgen", "\xE4\xBE\x8B", "\xF0\x9F\x98\x80"),
         User(3, 42, u"J\u00fcrgen", u"\u4f8b", u"\U0001F600"), 128, Ip(1, 2, 3, 4)},
        // No escaping: the first closing tag ends the name, the rest of it is skipped.
        {"closing tag inside a name",
         UserLine("128", "3", "1.2.3.4", "a</username>b", "d", "g</groups>h"),
         User(3, 42, u"a", u"d", u"g"), 128, Ip(1, 2, 3, 4)},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        // wsid 42 must survive because the message has no wsid; the "old" strings must be
        // replaced, even by empty ones.
        UserInfoRecord user = User(77, 42, u"old", u"old", u"old");
        int32_t command = -77;
        uint32_t sourceIp = 77;
        ASSERT_TRUE(xml.BufToUserInfo(c.line.c_str(), user, command, sourceIp));
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(command, c.command);
        EXPECT_EQ(sourceIp, c.sourceIp);
        EXPECT_EQ(log.Take(), Lines{});
    }
}

TEST(XmlMgrDecode, EncodedUserInformationDecodesToItself) {
    const UserInfoRecord users[] = {
        User(5, 1, u"alice", u"corp.example.com", u"Domain Users,Staff"),
        User(0, 2, u"bob", u"", u""),
        User(0x80000000u, 3, u"\u00e9\u4f8b", u"x", std::u16string(CXmlMgr::kMaxGroupChars, u'g')),
    };
    const CXmlMgr xml;
    for (const auto& original : users) {
        std::string line;
        ASSERT_TRUE(xml.UserInfoToBuf(original, 256, Ip(172, 16, 0, 1), line));
        UserInfoRecord decoded;
        // decoded takes the original wsid because the line carries none, so the comparison checks
        // everything else.
        decoded.wsid = original.wsid;
        int32_t command = 0;
        uint32_t sourceIp = 0;
        ASSERT_TRUE(xml.BufToUserInfo(line.c_str(), decoded, command, sourceIp));
        EXPECT_EQ(decoded, original);
        EXPECT_EQ(command, 256);
        EXPECT_EQ(sourceIp, Ip(172, 16, 0, 1));
    }
}

// A missing username, domainname or groups reports "not found" rather than "string empty". A
// connection message fails at username, and a name that is not UTF-8 reports the system text for
// EILSEQ.
TEST(XmlMgrDecode, UserInformationFailures) {
    const std::string good = UserLine("0", "9", "10.0.0.9", "alice", "d", "g");
    const std::string withoutUser =
        "<terminal-service><ts-command>0</ts-command><bsid>9</bsid>"
        "<source-ip>10.0.0.9</source-ip><domainname>d</domainname>"
        "<groups>g</groups></terminal-service>";
    const std::string withoutDomain =
        "<terminal-service><ts-command>0</ts-command><bsid>9</bsid>"
        "<source-ip>10.0.0.9</source-ip><username>a</username>"
        "<groups>g</groups></terminal-service>";
    const std::string withoutGroups =
        "<terminal-service><ts-command>0</ts-command><bsid>9</bsid>"
        "<source-ip>10.0.0.9</source-ip><username>a</username>"
        "<domainname>d</domainname></terminal-service>";
    const std::string user = kUserInfo;
    struct Case {
        const char* label;
        std::string text;
        Lines lines;
    } cases[] = {
        {"empty text", "", {user + "failed, pBuf is invalid."}},
        {"no envelope is silent", good.substr(std::strlen("<terminal-service>")), {}},
        {"empty ts-command",
         UserLine("", "9", "10.0.0.9", "a", "d", "g"),
         {user + kMissingLines[0]}},
        {"empty bsid", UserLine("0", "", "10.0.0.9", "a", "d", "g"), {user + kMissingLines[1]}},
        {"empty source-ip", UserLine("0", "9", "", "a", "d", "g"), {user + kMissingLines[2]}},
        {"no username", withoutUser, {user + "failed, DEF_szTagTsUserName string not found."}},
        {"no domainname",
         withoutDomain,
         {user + "failed, DEF_szTagTsDomainName string not found."}},
        {"no groups", withoutGroups, {user + "failed, DEF_szTagTsGroups string not found."}},
        {"unclosed groups",
         good.substr(0, good.find("</groups>")),
         {user + "failed, DEF_szTagTsGroups string not found."}},
        {"connection message",
         kExampleLine,
         {user + "failed, DEF_szTagTsUserName string not found."}},
        {"name that is not UTF-8",
         UserLine("0", "9", "10.0.0.9", "a\xff", "d", "g"),
         {user + "failed, DEF_szTagTsUserName string is not valid text, reason: '" +
          GetSystemErrorText(EILSEQ) + "'."}},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        // Every failure must leave entry, command and sourceIp at these seeds, so the decoder
        // writes nothing until all elements have been read.
        const UserInfoRecord before = User(77, 42, u"old", u"old", u"old");
        UserInfoRecord entry = before;
        int32_t command = -77;
        uint32_t sourceIp = 77;
        EXPECT_FALSE(xml.BufToUserInfo(c.text.c_str(), entry, command, sourceIp));
        EXPECT_EQ(entry, before);
        EXPECT_EQ(command, -77);
        EXPECT_EQ(sourceIp, 77u);
        EXPECT_EQ(log.Take(), c.lines);
    }
    testsupport::LogCapture log;
    UserInfoRecord entry;
    int32_t command = 0;
    uint32_t sourceIp = 0;
    // The null pointer is tested apart from the cases because their text is a std::string, which
    // cannot hold one.
    EXPECT_FALSE(xml.BufToUserInfo(nullptr, entry, command, sourceIp));
    EXPECT_EQ(log.Take(), Lines{user + "failed, pBuf is invalid."});
}

// ParseIntoStruct replaces the whole record: though it starts as the Sentinel, the result equals a
// default BoxPacket except for dwMsgType, bsid and fiveTuple.sourcePort. The port is stored as
// read, so 20480 stays 20480. Only its low 16 bits are kept, so 65616 gives 80.
TEST(XmlMgrDecode, WebUiMessagesKeepThePortAsSent) {
    BoxPacket expected;
    expected.dwMsgType = 32;
    expected.bsid = 9;
    expected.fiveTuple.sourcePort = 20480;  // port 80 in network order, as the web UI writes it
    BoxPacket wrapped = expected;
    wrapped.fiveTuple.sourcePort = 80;
    BoxPacket logout;
    logout.dwMsgType = 64;
    logout.bsid = -3;
    logout.fiveTuple.sourcePort = 0;
    struct Case {
        const char* label;
        std::string line;
        BoxPacket record;
    } cases[] = {
        {"create event",
         "<terminal-service><ts-command>32</ts-command><bsid>9</bsid><source-port>20480"
         "</source-port></terminal-service>\n",
         expected},
        {"further elements are ignored",
         "<terminal-service><ts-command>32</ts-command><bsid>9</bsid><source-port>20480"
         "</source-port><dest-ip>1.2.3.4</dest-ip><protocol>17</protocol><x></x></"
         "terminal-service>",
         expected},
        {"low 16 bits of the port",
         "<terminal-service><ts-command>32</ts-command><bsid>9</bsid>"
         "<source-port>65616</source-port></terminal-service>",
         wrapped},
        {"logout time-out",
         "<terminal-service><ts-command>64</ts-command><bsid>-3</bsid>"
         "<source-port>0</source-port></terminal-service>",
         logout},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        BoxPacket record = Sentinel();
        ASSERT_TRUE(xml.ParseIntoStruct(c.line.c_str(), record));
        EXPECT_EQ(record, c.record);
        EXPECT_EQ(log.Take(), Lines{});
    }
}

// In "source-port before bsid", bsid is found after source-port, so the position has already
// passed source-port and that element, index 3, is reported.
TEST(XmlMgrDecode, WebUiMessageFailures) {
    const std::string web = kWebUi;
    struct Case {
        const char* label;
        const char* text;
        Lines lines;
    } cases[] = {
        {"no text", nullptr, {web + "failed, pBuf is invalid."}},
        {"empty text", "", {web + "failed, pBuf is invalid."}},
        {"no envelope is silent",
         "<ts-command>32</ts-command><bsid>9</bsid><source-port>1</source-port>",
         {}},
        {"empty ts-command",
         "<terminal-service><ts-command></ts-command><bsid>9</bsid><source-port>1</source-port>",
         {web + kMissingLines[0]}},
        {"no bsid",
         "<terminal-service><ts-command>32</ts-command><source-port>1</source-port>",
         {web + kMissingLines[1]}},
        {"source-port before bsid",
         "<terminal-service><ts-command>32</ts-command><source-port>1</source-port><bsid>9</bsid>",
         {web + kMissingLines[3]}},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        BoxPacket record = Sentinel();
        EXPECT_FALSE(xml.ParseIntoStruct(c.text, record));
        EXPECT_EQ(record, Sentinel());
        EXPECT_EQ(log.Take(), c.lines);
    }
}

// In this text the first a ends at 8, just past its "</a>". The next a opens at 15, and its
// content runs from 18 up to the "</a>" at 22, giving "<a>2" and moving the position to 26. From
// 26 no "<a>" is left, and a position past the end also gives nothing.
TEST(XmlMgrDecode, ExtractElementWalksForward) {
    const CXmlMgr xml;
    const std::string text = "<a>1</a><b></b><a><a>2</a></a><c>3";
    size_t position = 0;
    EXPECT_EQ(xml.ExtractElement(text, position, "a"), std::optional<std::string>("1"));
    EXPECT_EQ(position, 8u);
    // Empty and unclosed elements give nothing and leave the position where it was.
    EXPECT_EQ(xml.ExtractElement(text, position, "b"), std::nullopt);
    EXPECT_EQ(position, 8u);
    EXPECT_EQ(xml.ExtractElement(text, position, "c"), std::nullopt);
    EXPECT_EQ(position, 8u);
    // The first closing tag after the opening one ends the content.
    EXPECT_EQ(xml.ExtractElement(text, position, "a"), std::optional<std::string>("<a>2"));
    EXPECT_EQ(position, 26u);
    EXPECT_EQ(xml.ExtractElement(text, position, "a"), std::nullopt);
    position = text.size() + 10;
    EXPECT_EQ(xml.ExtractElement(text, position, "a"), std::nullopt);
}

}  // namespace
