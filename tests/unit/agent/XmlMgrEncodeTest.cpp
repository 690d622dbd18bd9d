/*
 * Checks the exact text CXmlMgr produces for its two outgoing message kinds. StructureToBuf writes
 * a connection message from a BoxPacket into a char buffer, and UserInfoToBuf writes a user
 * information message from a UserInfoRecord into a std::string. Each message is one XML-like line
 * under terminal-service that ends in a line feed, and every test compares it whole against a
 * golden string. Other tests cover the buffer bound, missing arguments, the cut of long group
 * lists and names that cannot be sent. In these the captured log lines are compared too, so a
 * changed log text also fails a test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/protocol/XmlMgr.h"
#include "common/util/SystemErrorText.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/agent/XmlMgrTestData.h"

namespace {

using testsupport::LogCapture;

using xmlmgrtest::Ip;
using xmlmgrtest::Packet;
using xmlmgrtest::Port;

// Builds a user record with wsid fixed at 3; no expected line below contains a wsid, so that value
// never shows in the output.
UserInfoRecord User(uint32_t bsid, std::u16string name, std::u16string domain,
                    std::u16string groups) {
    UserInfoRecord user;
    user.bsid = bsid;
    user.wsid = 3;
    user.userName = std::move(name);
    user.domain = std::move(domain);
    user.groups = std::move(groups);
    return user;
}

// One connection case: the label tags its failures through SCOPED_TRACE, and line is the full
// expected message including its final line feed.
struct PacketGolden {
    const char* label;
    BoxPacket packet;
    const char* line;
};

TEST(XmlMgrEncode, ConnectionMessagesAreExactLines) {
    const PacketGolden cases[] = {
        {"query answer",
         Packet(7, 8, Ip(10, 0, 0, 5), Port(49152), Ip(192, 168, 1, 1), Port(80), 6),
         "<terminal-service><ts-command>8</ts-command><bsid>7</bsid><source-ip>10.0.0.5</source-ip>"
         "<source-port>49152</source-port><dest-ip>192.168.1.1</dest-ip><dest-port>80</dest-port>"
         "<protocol>6</protocol></terminal-service>\n"},
        {"all zero", BoxPacket{},
         "<terminal-service><ts-command>0</ts-command><bsid>0</bsid><source-ip>0.0.0.0</source-ip>"
         "<source-port>0</source-port><dest-ip>0.0.0.0</dest-ip><dest-port>0</dest-port>"
         "<protocol>0</protocol></terminal-service>\n"},
        // The widest values of every field: signed command and bsid, unsigned ports and protocol.
        {"extremes",
         Packet(INT32_MIN, -1, Ip(255, 255, 255, 255), Port(65535), Ip(255, 255, 255, 254),
                Port(65534), 65535),
         "<terminal-service><ts-command>-1</ts-command><bsid>-2147483648</bsid>"
         "<source-ip>255.255.255.255</source-ip><source-port>65535</source-port>"
         "<dest-ip>255.255.255.254</dest-ip><dest-port>65534</dest-port>"
         "<protocol>65535</protocol></terminal-service>\n"},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Filling with 'x' means the compare relies on the terminator the encoder writes itself,
        // not on a zero already in the vector.
        std::vector<char> buf(CXmlMgr::kPacketBufferSize, 'x');
        ASSERT_TRUE(xml.StructureToBuf(&c.packet, buf.data()));
        EXPECT_EQ(std::string(buf.data()), c.line);
    }
}

TEST(XmlMgrEncode, ConnectionMessageFitsExactlyOrFails) {
    const BoxPacket packet =
        Packet(7, 8, Ip(10, 0, 0, 5), Port(49152), Ip(192, 168, 1, 1), Port(80), 6);
    const std::string line =
        "<terminal-service><ts-command>8</ts-command><bsid>7</bsid><source-ip>10.0.0.5</source-ip>"
        "<source-port>49152</source-port><dest-ip>192.168.1.1</dest-ip><dest-port>80</dest-port>"
        "<protocol>6</protocol></terminal-service>\n";
    const CXmlMgr xml;
    // One byte more than the line holds its text plus the terminating NUL, the smallest buffer
    // that succeeds.
    std::vector<char> buf(line.size() + 1, 'x');
    ASSERT_TRUE(xml.StructureToBuf(&packet, buf.data(), buf.size()));
    EXPECT_EQ(std::string(buf.data()), line);

    testsupport::LogCapture log;
    // A size equal to the line length leaves no room for the NUL, so the call fails, logs one
    // error and leaves an empty string in the buffer instead of a partial line.
    ASSERT_FALSE(xml.StructureToBuf(&packet, buf.data(), line.size()));
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(log.Take(), std::vector<std::string>{
                              "ERROR: [CXmlMgr::StructureToBuf] failed, pBuf is too small."});
}

TEST(XmlMgrEncode, ConnectionMessageRefusesMissingArguments) {
    testsupport::LogCapture log;
    const CXmlMgr xml;
    char buf[CXmlMgr::kPacketBufferSize];
    const BoxPacket packet;
    EXPECT_FALSE(xml.StructureToBuf(nullptr, buf));
    EXPECT_FALSE(xml.StructureToBuf(&packet, nullptr));
    // A size of zero gets the same message as a null buffer, and each refused call logs exactly
    // one line, in call order.
    EXPECT_FALSE(xml.StructureToBuf(&packet, buf, 0));
    EXPECT_EQ(log.Take(), (std::vector<std::string>{
                              "ERROR: [CXmlMgr::StructureToBuf] failed, pRecvPacket is NULL.",
                              "ERROR: [CXmlMgr::StructureToBuf] failed, pBuf is invalid.",
                              "ERROR: [CXmlMgr::StructureToBuf] failed, pBuf is invalid.",
                          }));
}

// One user case: command and sourceIp are passed to UserInfoToBuf beside the record.
struct UserGolden {
    const char* label;
    UserInfoRecord user;
    int32_t command;
    uint32_t sourceIp;
    std::string line;
};

TEST(XmlMgrEncode, UserInformationMessagesAreExactLines) {
    const UserGolden cases[] = {
        {"logon", User(5, u"alice", u"corp.example.com", u"Domain Users,Staff"), 128,
         Ip(10, 0, 0, 9),
         "<terminal-service><ts-command>128</ts-command><bsid>5</bsid><source-ip>10.0.0.9</"
         "source-ip>"
         "<username>alice</username><domainname>corp.example.com</domainname>"
         "<groups>Domain Users,Staff</groups></terminal-service>\n"},
        {"logoff of a local user without groups", User(0, u"bob", u"", u""), 256,
         Ip(192, 168, 7, 2),
         "<terminal-service><ts-command>256</ts-command><bsid>0</bsid>"
         "<source-ip>192.168.7.2</source-ip><username>bob</username><domainname></domainname>"
         "<groups></groups></terminal-service>\n"},
        // bsid is unsigned in the user list and signed on the wire.
        {"bsid above the signed range", User(0xFFFFFFFFu, u"", u"", u""), 128, 0,
         "<terminal-service><ts-command>128</ts-command><bsid>-1</bsid><source-ip>0.0.0.0</"
         "source-ip>"
         "<username></username><domainname></domainname><groups></groups></terminal-service>\n"},
        // Narrow text is UTF-8 here; names travel without any escaping.
        {"non-ASCII and markup in names",
         User(9, u"J\u00fcrgen", u"\u4f8b.example", u"a<b>,\U0001F600"), 128, Ip(10, 1, 2, 3),
         "<terminal-service><ts-command>128</ts-command><bsid>9</bsid><source-ip>10.1.2.3</"
         "source-ip>"
         "<username>J\xC3\xBCrgen</username><domainname>\xE4\xBE\x8B.example</domainname>"
         "<groups>a<b>,\xF0\x9F\x98\x80</groups></terminal-service>\n"},
        // A wide name ends at its first NUL, as a C string does.
        {"embedded NUL", User(1, std::u16string(u"carol\0x", 7), u"d", std::u16string(u"g\0h", 3)),
         128, Ip(10, 0, 0, 1),
         "<terminal-service><ts-command>128</ts-command><bsid>1</bsid><source-ip>10.0.0.1</"
         "source-ip>"
         "<username>carol</username><domainname>d</domainname><groups>g</groups>"
         "</terminal-service>\n"},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        // The stale content must be replaced, not appended to, and a successful encode logs
        // nothing.
        std::string buf = "stale";
        ASSERT_TRUE(xml.UserInfoToBuf(c.user, c.command, c.sourceIp, buf));
        EXPECT_EQ(buf, c.line);
        EXPECT_TRUE(log.Take().empty());
    }
}

// The group limit is 20*1024 - 512 = 19968 UTF-16 units, as the warning states; prefix and suffix
// stay fixed, so only the written group text varies per case.
TEST(XmlMgrEncode, LongGroupStringIsCutWithWarning) {
    const std::string prefix =
        "<terminal-service><ts-command>128</ts-command><bsid>2</bsid><source-ip>10.0.0.9</"
        "source-ip>"
        "<username>u</username><domainname>d</domainname><groups>";
    const std::string suffix = "</groups></terminal-service>\n";
    const std::string warning =
        "WARNING: [CXmlMgr::UserInfoToBuf] Group string is too long, truncate it to (20*1024 - "
        "512) "
        "bytes.";
    // A pair of surrogates that would straddle the cut is dropped whole.
    std::u16string pairAtCut(19967, u'g');
    // 19967 units plus a two-unit pair make 19969, and a cut at 19968 would keep only the high
    // surrogate, so the whole pair goes and 19967 'g' remain.
    pairAtCut += u"\U0001F600";
    // The limit counts UTF-16 units, not the bytes they become.
    std::u16string wideAtLimit(19968, u'\u00e9');
    std::string wideAtLimitText;
    // Each U+00E9 becomes the two UTF-8 bytes C3 A9, so the expected text is 39936 bytes long and
    // still draws no warning.
    for (int i = 0; i < 19968; ++i) {
        wideAtLimitText += "\xC3\xA9";
    }
    // Both 20000 and 19969 units are cut to 19968 with one warning, while exactly 19968 passes
    // unchanged and silent.
    struct Case {
        const char* label;
        std::u16string groups;
        std::string written;
        bool warned;
    } cases[] = {
        {"20000 characters", std::u16string(20000, u'g'), std::string(19968, 'g'), true},
        {"19969 characters", std::u16string(19969, u'g'), std::string(19968, 'g'), true},
        {"exactly the limit", std::u16string(19968, u'g'), std::string(19968, 'g'), false},
        {"two-byte characters at the limit", wideAtLimit, wideAtLimitText, false},
        {"surrogate pair across the cut", pairAtCut, std::string(19967, 'g'), true},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        std::string buf;
        ASSERT_TRUE(xml.UserInfoToBuf(User(2, u"u", u"d", c.groups), 128, Ip(10, 0, 0, 9), buf));
        EXPECT_EQ(buf, prefix + c.written + suffix);
        EXPECT_EQ(log.Take(),
                  c.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
    }
}

// Every message ends in a single line feed, so a line feed inside any field is refused. A lone
// high surrogate such as 0xD800 has no UTF-8 form, so conversion fails and the error carries the
// EILSEQ system text. Each error names the field by its tag constant.
TEST(XmlMgrEncode, UserInformationRefusesNamesWithoutWireForm) {
    struct Case {
        const char* label;
        UserInfoRecord user;
        std::string error;
    } cases[] = {
        {"line feed in user name", User(1, u"a\nb", u"", u""),
         "ERROR: [CXmlMgr::UserInfoToBuf] failed, DEF_szTagTsUserName string contains a line "
         "feed."},
        {"line feed in groups", User(1, u"a", u"d", u"g1,\ng2"),
         "ERROR: [CXmlMgr::UserInfoToBuf] failed, DEF_szTagTsGroups string contains a line feed."},
        {"unpaired surrogate in domain", User(1, u"a", std::u16string(1, char16_t{0xD800}), u""),
         "ERROR: [CXmlMgr::UserInfoToBuf] failed, convert DEF_szTagTsDomainName string to ANSI "
         "failed, reason: '" +
             GetSystemErrorText(EILSEQ) + "'."},
    };
    const CXmlMgr xml;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log;
        // On refusal the output string keeps its earlier content and exactly one error is logged.
        std::string buf = "untouched";
        EXPECT_FALSE(xml.UserInfoToBuf(c.user, 128, Ip(10, 0, 0, 1), buf));
        EXPECT_EQ(buf, "untouched");
        EXPECT_EQ(log.Take(), std::vector<std::string>{c.error});
    }
}

}  // namespace
