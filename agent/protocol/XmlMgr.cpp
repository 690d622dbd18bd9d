/*
 * Turns box messages to and from single-line XML text in a "<terminal-service>" envelope. The
 * encoders write a BoxPacket into a caller's fixed buffer through LineWriter, or a user-info
 * record into a std::string. The decoders read a fixed sequence of elements, each search starting
 * where the previous element's close tag ended, so the elements must appear in that order. Numbers
 * are read the way atol reads them and addresses with the platform's inet_addr. Every decoder
 * fills a local copy and writes its outputs only when all elements were found, so a failed decode
 * leaves the caller's values as they were.
 */
#include "agent/protocol/XmlMgr.h"

#include <algorithm>
#include <charconv>

#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/SystemErrorText.h"
#include "platform/Net.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kEnvelopeOpen = "<terminal-service>";
constexpr std::string_view kEnvelopeClose = "</terminal-service>";

// One element of a message: its tags and the name its failure lines give it.
struct Element {
    std::string_view open;
    std::string_view close;
    const char* logName;
};

constexpr Element kTsCmd{"<ts-command>", "</ts-command>", "DEF_szTagTsCmd"};
constexpr Element kBsid{"<bsid>", "</bsid>", "DEF_szTagTsBsid"};
constexpr Element kSrcIp{"<source-ip>", "</source-ip>", "DEF_szTagTsSrcIp"};
constexpr Element kSrcPort{"<source-port>", "</source-port>", "DEF_szTagTsSrcPort"};
constexpr Element kDestIp{"<dest-ip>", "</dest-ip>", "DEF_szTagTsDestIp"};
constexpr Element kDestPort{"<dest-port>", "</dest-port>", "DEF_szTagTsDestPort"};
constexpr Element kProtocol{"<protocol>", "</protocol>", "DEF_szTagTsProtocol"};
constexpr Element kUserName{"<username>", "</username>", "DEF_szTagTsUserName"};
constexpr Element kDomainName{"<domainname>", "</domainname>", "DEF_szTagTsDomainName"};
constexpr Element kGroups{"<groups>", "</groups>", "DEF_szTagTsGroups"};

// The content between `open` at or after `position` and the first `close` after it. An empty
// content counts as missing unless `allowEmpty`; `position` only moves when something is found.
std::optional<std::string_view> FindElement(std::string_view text, size_t& position,
                                            std::string_view open, std::string_view close,
                                            bool allowEmpty) {
    // The search starts at `position`, so an element found earlier in the text is never seen
    // again.
    size_t start = text.find(open, position);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    start += open.size();
    size_t end = text.find(close, start);
    // The close tag is looked for only after the open tag. For example, "<bsid></bsid>" gives end
    // == start, which is missing unless allowEmpty.
    if (end == std::string_view::npos || (end == start && !allowEmpty)) {
        return std::nullopt;
    }
    // For "<bsid>7</bsid>" read from position 0, the content is "7" and position becomes 14, the
    // index just past the close tag.
    position = end + close.size();
    return text.substr(start, end - start);
}

// A number element: missing and empty both fail with the element's line.
bool RequireValue(const char* function, std::string_view text, size_t& position,
                  const Element& element, std::string_view& value) {
    auto found = FindElement(text, position, element.open, element.close, false);
    if (!found) {
        printlog(LOG_ERROR, "[%s] failed, %s string empty.", function, element.logName);
        return false;
    }
    value = *found;
    return true;
}

// A name element: an empty one is an empty name, as the encoder writes it; only a missing one
// fails. The text is converted from the ANSI code page.
bool RequireName(const char* function, std::string_view text, size_t& position,
                 const Element& element, std::u16string& value) {
    auto found = FindElement(text, position, element.open, element.close, true);
    if (!found) {
        printlog(LOG_ERROR, "[%s] failed, %s string not found.", function, element.logName);
        return false;
    }
    uint32_t error = 0;
    if (!platform::AnsiToWide(*found, value, &error)) {
        printlog(LOG_ERROR, "[%s] failed, %s string is not valid text, reason: '%s'.", function,
                 element.logName, GetSystemErrorText(error).c_str());
        return false;
    }
    return true;
}

// atol of the target platform, where long has 32 bits: leading white space, an optional sign,
// decimal digits up to the first other character; out-of-range values saturate.
int32_t ParseLong(std::string_view text) {
    // The limit is 2^31. A negative value may reach it exactly, and a positive one is clamped to
    // one less.
    constexpr int64_t kMagnitudeLimit = int64_t{1} << 31;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Clamping at every digit keeps the 64-bit value from overflowing on long digit strings.
        // For example, "99999999999" gives 2147483647 and "-99999999999" gives -2147483648.
        magnitude = std::min(magnitude * 10 + (text[i] - '0'), kMagnitudeLimit);
    }
    if (negative) {
        return static_cast<int32_t>(-magnitude);
    }
    // "  +12x" gives 12, while an empty text or one without digits gives 0.
    return static_cast<int32_t>(std::min(magnitude, kMagnitudeLimit - 1));
}

// htons of the decimal value: its low 16 bits in network byte order.
uint16_t ParsePort(std::string_view text) {
    // Only the low 16 bits are kept. For example, "65537" gives port 1, stored in network order.
    return HostToNet16(static_cast<uint16_t>(ParseLong(text)));
}

uint32_t ParseAddress(std::string_view text) {
    return platform::InetAddr(std::string(text).c_str());
}

// Checks shared by the decoders: text present and not empty (logged), and an envelope somewhere
// in it (silent: the receiver tries the next message kind).
bool CheckText(const char* function, const char* pBuf, std::string_view& text) {
    // The text must be NUL-terminated, because it is turned into a string_view by its length up to
    // the NUL.
    if (pBuf == nullptr || pBuf[0] == '\0') {
        printlog(LOG_ERROR, "[%s] failed, pBuf is invalid.", function);
        return false;
    }
    text = pBuf;
    // Only the opening tag is looked for. A missing closing tag does not fail here.
    return text.find(kEnvelopeOpen) != std::string_view::npos;
}

// A name as the ANSI text of one element. Like the C-string conversion it stands for, the name
// ends at an embedded NUL. A line feed would split the message on the wire and is refused.
bool ConvertName(const char* function, const Element& element, std::u16string_view name,
                 std::string& out) {
    // A name with no NUL keeps its full length, because find gives npos and substr then takes
    // everything.
    name = name.substr(0, name.find(u'\0'));
    uint32_t error = 0;
    if (!platform::WideToAnsi(name, out, &error)) {
        printlog(LOG_ERROR, "[%s] failed, convert %s string to ANSI failed, reason: '%s'.",
                 function, element.logName, GetSystemErrorText(error).c_str());
        return false;
    }
    // The encoded messages end with one line feed, so a line feed inside a name would end the
    // message early on the receiving side.
    if (out.find('\n') != std::string::npos) {
        printlog(LOG_ERROR, "[%s] failed, %s string contains a line feed.", function,
                 element.logName);
        return false;
    }
    return true;
}

void AppendElement(std::string& buf, const Element& element, std::string_view value) {
    buf.append(element.open).append(value).append(element.close);
}

// Writes a line into a caller's buffer, keeping room for its terminating NUL; any write that
// does not fit marks the whole line failed. What snprintf would print, without its parsing of
// a format (one such line per connect).
class LineWriter {
  public:
    // end_ stops one character before the end of the buffer, so the terminating NUL always has
    // room. The size must be at least 1, which the caller checks.
    LineWriter(char* buffer, size_t size) : at_(buffer), end_(buffer + size - 1), begin_(buffer) {}

    LineWriter& Text(std::string_view text) {
        // After the first write that does not fit, every later write is skipped, so the line is
        // never left half written.
        if (ok_ && static_cast<size_t>(end_ - at_) >= text.size()) {
            at_ = std::copy(text.begin(), text.end(), at_);
        } else {
            ok_ = false;
        }
        return *this;
    }
    template <typename Integer>
    LineWriter& Number(Integer value) {
        if (ok_) {
            // to_chars writes only inside [at_, end_), and it fails with nothing written when the
            // number does not fit.
            const auto [next, error] = std::to_chars(at_, end_, value);
            ok_ = error == std::errc{};
            at_ = ok_ ? next : at_;
        }
        return *this;
    }
    // Dotted decimal of an address in network order.
    LineWriter& Address(uint32_t networkOrder) {
        const auto* octets = reinterpret_cast<const uint8_t*>(&networkOrder);
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                Text(".");
            }
            Number(static_cast<unsigned>(octets[i]));
        }
        return *this;
    }
    template <typename Integer>
    LineWriter& Tagged(const Element& element, Integer value) {
        return Text(element.open).Number(value).Text(element.close);
    }
    // NUL-terminates the line; an empty one when it did not fit.
    bool Finish() {
        *(ok_ ? at_ : begin_) = '\0';
        // On failure the NUL goes at the start of the buffer, so the caller gets an empty line and
        // not a truncated one.
        return ok_;
    }

  private:
    char* at_;
    char* end_;
    char* begin_;
    bool ok_ = true;
};

}  // namespace

// The buffer keeps only the NUL when the line does not fit.
bool CXmlMgr::StructureToBuf(const BoxPacket* pRecvPacket, char* pBuf, size_t bufSize) const {
    static constexpr const char* kFunction = "CXmlMgr::StructureToBuf";
    if (pRecvPacket == nullptr) {
        printlog(LOG_ERROR, "[%s] failed, pRecvPacket is NULL.", kFunction);
        return false;
    }
    if (pBuf == nullptr || bufSize == 0) {
        printlog(LOG_ERROR, "[%s] failed, pBuf is invalid.", kFunction);
        return false;
    }
    const FiveTuple& tuple = pRecvPacket->fiveTuple;
    LineWriter line(pBuf, bufSize);
    // The message type is printed as a signed 32-bit number, so values of 2^31 and above print
    // negative, as %d prints them.
    line.Text(kEnvelopeOpen)
        .Tagged(kTsCmd, static_cast<int32_t>(pRecvPacket->dwMsgType))
        .Tagged(kBsid, static_cast<int32_t>(pRecvPacket->bsid));
    line.Text(kSrcIp.open).Address(tuple.sourceIp).Text(kSrcIp.close);
    // Ports are kept in network order and are turned to host order so that they print as their
    // decimal value.
    line.Tagged(kSrcPort, static_cast<unsigned>(NetToHost16(tuple.sourcePort)));
    line.Text(kDestIp.open).Address(tuple.destIp).Text(kDestIp.close);
    line.Tagged(kDestPort, static_cast<unsigned>(NetToHost16(tuple.destPort)))
        .Tagged(kProtocol, static_cast<int32_t>(tuple.protocol))
        .Text(kEnvelopeClose)
        .Text("\n");
    if (!line.Finish()) {
        printlog(LOG_ERROR, "[%s] failed, pBuf is too small.", kFunction);
        return false;
    }
    return true;
}

// `buf` is replaced only when the whole message was built, and any exception is logged and gives
// false.
bool CXmlMgr::UserInfoToBuf(const UserInfoRecord& info, int32_t command, uint32_t sourceIp,
                            std::string& buf) const {
    static constexpr const char* kFunction = "CXmlMgr::UserInfoToBuf";
    try {
        std::u16string_view groups = info.groups;
        groups = groups.substr(0, groups.find(u'\0'));
        // The limit counts UTF-16 code units, not the bytes of the ANSI text.
        if (groups.size() > kMaxGroupChars) {
            printlog(LOG_WARNING,
                     "[%s] Group string is too long, truncate it to (20*1024 - 512) bytes.",
                     kFunction);
            groups = groups.substr(0, kMaxGroupChars);
            // Never keep half of a surrogate pair: it has no ANSI form.
            if (groups.back() >= 0xD800 && groups.back() <= 0xDBFF) {
                groups.remove_suffix(1);
            }
        }
        std::string userName;
        std::string domain;
        std::string groupText;
        if (!ConvertName(kFunction, kUserName, info.userName, userName) ||
            !ConvertName(kFunction, kDomainName, info.domain, domain) ||
            !ConvertName(kFunction, kGroups, groups, groupText)) {
            return false;
        }
        std::string out;
        // The 256 extra bytes cover the fixed tags and the numbers, so the appends should not
        // reallocate.
        out.reserve(256 + userName.size() + domain.size() + groupText.size());
        out.append(kEnvelopeOpen);
        AppendElement(out, kTsCmd, std::to_string(command));
        AppendElement(out, kBsid, std::to_string(static_cast<int32_t>(info.bsid)));
        // The address is written in dotted form from network order, so it reads back through
        // ParseAddress.
        AppendElement(out, kSrcIp, platform::InetNtoa(sourceIp));
        AppendElement(out, kUserName, userName);
        AppendElement(out, kDomainName, domain);
        AppendElement(out, kGroups, groupText);
        out.append(kEnvelopeClose).push_back('\n');
        buf = std::move(out);
        return true;
    } catch (...) {
        printlog(LOG_ERROR, "[%s] exception catched!!!", kFunction);
        return false;
    }
}

// The elements are expected in the order in which StructureToBuf writes them. Ports and addresses
// come back in network order.
bool CXmlMgr::BufToStructure(const char* pBuf, BoxPacket& packet) const {
    static constexpr const char* kFunction = "CXmlMgr::BufToStructure";
    try {
        std::string_view text;
        if (!CheckText(kFunction, pBuf, text)) {
            return false;
        }
        // A default-constructed packet means any field not read here keeps its default value in
        // the result.
        BoxPacket out;
        size_t position = 0;
        std::string_view value;
        if (!RequireValue(kFunction, text, position, kTsCmd, value)) {
            return false;
        }
        out.dwMsgType = ParseLong(value);
        if (!RequireValue(kFunction, text, position, kBsid, value)) {
            return false;
        }
        out.bsid = ParseLong(value);
        if (!RequireValue(kFunction, text, position, kSrcIp, value)) {
            return false;
        }
        out.fiveTuple.sourceIp = ParseAddress(value);
        if (!RequireValue(kFunction, text, position, kSrcPort, value)) {
            return false;
        }
        out.fiveTuple.sourcePort = ParsePort(value);
        if (!RequireValue(kFunction, text, position, kDestIp, value)) {
            return false;
        }
        out.fiveTuple.destIp = ParseAddress(value);
        if (!RequireValue(kFunction, text, position, kDestPort, value)) {
            return false;
        }
        out.fiveTuple.destPort = ParsePort(value);
        if (!RequireValue(kFunction, text, position, kProtocol, value)) {
            return false;
        }
        // The protocol keeps only the low 16 bits of the parsed value.
        out.fiveTuple.protocol = static_cast<uint16_t>(ParseLong(value));
        packet = out;
        return true;
    } catch (...) {
        printlog(LOG_ERROR, "[%s] exception catched!!!", kFunction);
        return false;
    }
}

// `info` is both input and output: fields that are not read here keep the caller's values.
bool CXmlMgr::BufToUserInfo(const char* pBuf, UserInfoRecord& info, int32_t& command,
                            uint32_t& sourceIp) const {
    static constexpr const char* kFunction = "CXmlMgr::BufToUserInfo";
    try {
        std::string_view text;
        if (!CheckText(kFunction, pBuf, text)) {
            return false;
        }
        UserInfoRecord out = info;
        size_t position = 0;
        std::string_view value;
        if (!RequireValue(kFunction, text, position, kTsCmd, value)) {
            return false;
        }
        int32_t outCommand = ParseLong(value);
        if (!RequireValue(kFunction, text, position, kBsid, value)) {
            return false;
        }
        // A negative bsid wraps to its unsigned 32-bit value, for example -1 becomes 4294967295.
        out.bsid = static_cast<uint32_t>(ParseLong(value));
        if (!RequireValue(kFunction, text, position, kSrcIp, value)) {
            return false;
        }
        uint32_t outSourceIp = ParseAddress(value);
        // Name elements may be empty, and only a missing tag or text that cannot be converted
        // fails.
        if (!RequireName(kFunction, text, position, kUserName, out.userName) ||
            !RequireName(kFunction, text, position, kDomainName, out.domain) ||
            !RequireName(kFunction, text, position, kGroups, out.groups)) {
            return false;
        }
        info = std::move(out);
        command = outCommand;
        sourceIp = outSourceIp;
        return true;
    } catch (...) {
        printlog(LOG_ERROR, "[%s] exception catched!!!", kFunction);
        return false;
    }
}

// Reads only the command, bsid and source port, in that order, and needs no address elements.
bool CXmlMgr::ParseIntoStruct(const char* pBuf, BoxPacket& record) const {
    static constexpr const char* kFunction = "CXmlMgr::ParseIntoStruct";
    try {
        std::string_view text;
        if (!CheckText(kFunction, pBuf, text)) {
            return false;
        }
        BoxPacket out;
        size_t position = 0;
        std::string_view value;
        if (!RequireValue(kFunction, text, position, kTsCmd, value)) {
            return false;
        }
        out.dwMsgType = ParseLong(value);
        if (!RequireValue(kFunction, text, position, kBsid, value)) {
            return false;
        }
        out.bsid = ParseLong(value);
        if (!RequireValue(kFunction, text, position, kSrcPort, value)) {
            return false;
        }
        // Unlike BufToStructure, the port stays in host order: it is the low 16 bits of the
        // decimal value.
        out.fiveTuple.sourcePort = static_cast<uint16_t>(ParseLong(value));
        record = out;
        return true;
    } catch (...) {
        printlog(LOG_ERROR, "[%s] exception catched!!!", kFunction);
        return false;
    }
}

// Searches for the element named `name` from `position` and advances `position` past its close
// tag. An empty or missing element gives nullopt and leaves `position` unchanged.
std::optional<std::string> CXmlMgr::ExtractElement(std::string_view text, size_t& position,
                                                   std::string_view name) const {
    static constexpr const char* kFunction = "CXmlMgr::ExtractElement";
    try {
        std::string open = "<" + std::string(name) + ">";
        std::string close = "</" + std::string(name) + ">";
        auto found = FindElement(text, position, open, close, false);
        if (!found) {
            return std::nullopt;
        }
        return std::string(*found);
    } catch (...) {
        printlog(LOG_ERROR, "[%s] exception catched!!!", kFunction);
        return std::nullopt;
    }
}
