/*
 * Runs one client session against the agent. Run connects, prints CONNECTED, starts the
 * --exit-after clock, and sends the --send commands in one write before stdin is read at all.
 * Serve_ then loops until a step ends it: a bounded select on the socket, at most one receive, and
 * then every queued stdin event. Received bytes pass through splitter_ into lines, each printed
 * and decoded, and a logon may be answered with a bsid from NextBsid_. Finish_ closes the socket
 * once and turns the last Step into the exit code.
 */
#include "tools/kivbox/BoxSession.h"

#include <algorithm>
#include <utility>

#include "common/util/ByteOrder.h"
#include "common/util/SystemErrorText.h"
#include "platform/Net.h"
#include "tools/kivbox/Commands.h"
#include "tools/kivbox/Output.h"

namespace kivbox {

namespace {

// Passed to platform::connect; a connection still pending after 5000 ms counts as a connect
// failure.
constexpr uint32_t kConnectTimeoutMs = 5000;
// Longest wait on the socket before stdin and the clock are looked at again.
constexpr uint32_t kPollMs = 50;
// One recv takes at most this much. Longer lines are put back together by splitter_ across calls.
constexpr size_t kReceiveChunk = 4096;

std::string SocketErrorText() {
    return GetSystemErrorText(platform::WSAGetLastError());
}

// Loops because one send may take only part of the data. A result of 0 counts as failure so the
// loop cannot spin without progress. Empty data returns true without any send call.
bool SendAll(platform::SOCKET s, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        int result = platform::send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (result == platform::SOCKET_ERROR || result == 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

// A line without its line feed, for the SENT event.
std::string WithoutLineFeed(const std::string& line) {
    return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// Send means `line` was filled. Nothing means the text was skipped, with any error already
// printed.
enum class Prepared { Send, Quit, Nothing };

// The message line of command `text`; a bad command and the help text go to stderr.
Prepared PrepareCommand(const std::string& text, std::string& line) {
    // The text is parsed again here although --send values were checked in ParseOptions; stdin
    // lines reach this unchecked.
    Command command;
    std::string error;
    if (!ParseCommand(text, command, error)) {
        PrintError("bad command '" + EscapeForDisplay(text) + "': " + error);
        return Prepared::Nothing;
    }
    // Quit is decided before any encoding, so it never produces a message line.
    if (command.kind == CommandKind::Quit) {
        return Prepared::Quit;
    }
    if (command.kind == CommandKind::Help) {
        PrintErrorText(CommandHelpText());
        return Prepared::Nothing;
    }
    if (!BuildCommandLine(command, line, error)) {
        PrintError("cannot send '" + EscapeForDisplay(text) + "': " + error);
        return Prepared::Nothing;
    }
    return Prepared::Send;
}

}  // namespace

BoxSession::BoxSession(Options options) : options_(std::move(options)) {}

// Only does work when Finish_ was not reached, for example when Connect_ created the socket but
// could not connect. Finish_ resets socket_ to INVALID_SOCKET, so the socket is never closed
// twice.
BoxSession::~BoxSession() {
    if (socket_ != platform::INVALID_SOCKET) {
        platform::closesocket(socket_);
    }
}

int BoxSession::Run() {
    if (!Connect_()) {
        return kExitCannotConnect;
    }
    PrintEvent("CONNECTED " + platform::InetNtoa(options_.hostAddress) + ":" +
               std::to_string(options_.port));
    // Set after connecting, so connect time is not counted. Without --exit-after the deadline is
    // just "now", but DeadlinePassed_ ignores it then. Example: --exit-after 2000 gives the
    // connect time plus 2000 ms.
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(options_.exitAfterMs.value_or(0));
    // Runs before the stdin reader starts, so --send lines always reach the agent ahead of typed
    // ones.
    Step step = SendInitialCommands_();
    if (step != Step::Continue) {
        return Finish_(step);
    }
    // A reader that cannot start is not fatal: the session still prints and answers what the agent
    // sends.
    if (!stdin_.Start()) {
        PrintError("cannot start reading commands from stdin");
    }
    return Finish_(Serve_());
}

bool BoxSession::Connect_() {
    const std::string target =
        platform::InetNtoa(options_.hostAddress) + ":" + std::to_string(options_.port);
    socket_ = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    if (socket_ == platform::INVALID_SOCKET) {
        PrintError("cannot create a socket: " + SocketErrorText());
        return false;
    }
    // Only the port is converted here; the host address goes in as Options holds it.
    platform::SockAddrIn address{options_.hostAddress, HostToNet16(options_.port)};
    if (platform::connect(socket_, address, kConnectTimeoutMs) == platform::SOCKET_ERROR) {
        PrintError("cannot connect to " + target + ": " + SocketErrorText());
        return false;
    }
    return true;
}

BoxSession::Step BoxSession::SendInitialCommands_() {
    // One write for all of them: the agent's web UI channel takes one delivery per connection.
    std::vector<std::string> lines;
    // A quit among the --send values drops the commands after it. The ones before it still go out,
    // and the session then ends with Done.
    bool quit = false;
    for (const std::string& text : options_.sends) {
        std::string line;
        Prepared prepared = PrepareCommand(text, line);
        if (prepared == Prepared::Quit) {
            quit = true;
            break;
        }
        if (prepared == Prepared::Send) {
            lines.push_back(std::move(line));
        }
    }
    // Example: sends "keepalive", "quit", "reset" give one line (keepalive) and then Done. A
    // failed write stays Failed even when a quit was seen.
    Step step = lines.empty() ? Step::Continue : SendLines_(lines);
    return step == Step::Continue && quit ? Step::Done : step;
}

// Caps the select wait so it never sleeps past the deadline. Example: 30 ms left gives waitMs 30,
// 200 ms left gives 50. With --exit-after 0 the first check already returns true, right after the
// initial sends.
bool BoxSession::DeadlinePassed_(uint32_t& waitMs) const {
    waitMs = kPollMs;
    if (!options_.exitAfterMs) {
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return true;
    }
    waitMs = static_cast<uint32_t>(std::min<int64_t>(left.count(), kPollMs));
    return false;
}

// Only Done or Failed leave the loop. Because select waits at most kPollMs, stdin lines are picked
// up within about 50 ms even when the agent is silent.
BoxSession::Step BoxSession::Serve_() {
    for (;;) {
        uint32_t waitMs = 0;
        if (DeadlinePassed_(waitMs)) {
            return Step::Done;
        }
        bool readable = false;
        int ready = platform::select(&socket_, &readable, 1, waitMs);
        if (ready == platform::SOCKET_ERROR) {
            PrintError("waiting for the agent failed: " + SocketErrorText());
            return Step::Failed;
        }
        if (ready > 0 && readable) {
            Step step = ReceiveOnce_();
            if (step != Step::Continue) {
                return step;
            }
        }
        InputEvent event;
        while (stdin_.TryTake(event)) {
            Step step = HandleInput_(event);
            if (step != Step::Continue) {
                return step;
            }
        }
    }
}

BoxSession::Step BoxSession::ReceiveOnce_() {
    char buffer[kReceiveChunk];
    int received = platform::recv(socket_, buffer, sizeof buffer, 0);
    // An orderly close by the agent ends the session with Done, which leads to kExitOk.
    if (received == 0) {
        return Step::Done;
    }
    if (received == platform::SOCKET_ERROR) {
        PrintError("receive from the agent failed: " + SocketErrorText());
        return Step::Failed;
    }
    std::vector<SplitLine> lines;
    // One chunk may complete no line (it stays pending in splitter_) or several lines.
    splitter_.Feed(buffer, static_cast<size_t>(received), lines);
    for (const SplitLine& line : lines) {
        // An overlong line is reported here once; its remaining bytes are skipped inside the
        // splitter.
        if (line.overlong) {
            PrintEvent("RECV dropped: line longer than " + std::to_string(kMaxLineLength) +
                       " bytes");
            continue;
        }
        // A Failed answer stops the other lines of this chunk; lines not yet fed stay unprinted.
        Step step = HandleLine_(line.text);
        if (step != Step::Continue) {
            return step;
        }
    }
    return Step::Continue;
}

BoxSession::Step BoxSession::HandleLine_(const std::string& line) {
    // --quiet-raw hides only the raw echo. The decoded description below is always printed.
    if (!options_.quietRaw) {
        PrintEvent("RECV raw: " + EscapeForDisplay(line));
    }
    ReceivedMessage message = DecodeReceivedLine(line);
    PrintEvent(DescribeReceivedMessage(message));
    // Only user-information messages carrying the logon command are answered, and only when
    // options_.answerLogons is set.
    if (message.kind == ReceivedMessage::Kind::UserInfo && message.command == BOX_CMD_LOGON &&
        options_.answerLogons) {
        return AnswerLogon_(message);
    }
    return Step::Continue;
}

BoxSession::Step BoxSession::AnswerLogon_(const ReceivedMessage& logon) {
    std::string line;
    // An answer that cannot be encoded is reported but keeps the session running.
    if (!BuildLogonAnswer(logon.userInfo, logon.command, logon.sourceIp, NextBsid_(), line)) {
        PrintError("cannot encode the answer to the logon event");
        return Step::Continue;
    }
    return SendLines_({line});
}

// With --bsid every logon gets the same value. Otherwise the counter hands out kFirstCounterBsid,
// then one more per logon. The unsigned add turns INT32_MAX into INT32_MIN instead of overflowing.
int32_t BoxSession::NextBsid_() {
    if (options_.fixedBsid) {
        return *options_.fixedBsid;
    }
    int32_t bsid = nextBsid_;
    // Wraps instead of overflowing after 2^31 logons.
    nextBsid_ = static_cast<int32_t>(static_cast<uint32_t>(nextBsid_) + 1);
    return bsid;
}

BoxSession::Step BoxSession::HandleInput_(const InputEvent& event) {
    switch (event.kind) {
        case InputEvent::Kind::End:
            return Step::Continue;  // the end of stdin stops only the commands
        case InputEvent::Kind::TooLong:
            PrintError("command line longer than " + std::to_string(StdinReader::kMaxLineLength) +
                       " bytes skipped");
            return Step::Continue;
        case InputEvent::Kind::Line:
            break;
    }
    // Leading blanks and tabs are skipped only for this test; the full line, blanks included, goes
    // to PrepareCommand.
    size_t start = event.line.find_first_not_of(" \t");
    if (start == std::string::npos || event.line[start] == '#') {
        return Step::Continue;
    }
    std::string line;
    switch (PrepareCommand(event.line, line)) {
        case Prepared::Quit:
            return Step::Done;
        case Prepared::Nothing:
            return Step::Continue;
        case Prepared::Send:
            break;
    }
    return SendLines_({line});
}

// The lines are joined into one buffer so they reach the agent in a single send sequence. SENT is
// printed only after all of it was written.
BoxSession::Step BoxSession::SendLines_(const std::vector<std::string>& lines) {
    std::string data;
    for (const std::string& line : lines) {
        data += line;
    }
    if (!SendAll(socket_, data)) {
        PrintError("send to the agent failed: " + SocketErrorText());
        return Step::Failed;
    }
    for (const std::string& line : lines) {
        PrintEvent("SENT raw: " + EscapeForDisplay(WithoutLineFeed(line)));
    }
    return Step::Continue;
}

int BoxSession::Finish_(Step step) {
    // Bytes of a line the agent never finished are reported, not decoded.
    if (size_t pending = splitter_.PendingSize(); pending > 0) {
        PrintEvent("RECV dropped: " + std::to_string(pending) + " bytes without a line feed");
    }
    // Shutting down the send side first tells the agent no more data follows, then the socket is
    // closed. Done maps to kExitOk and Failed to kExitConnectionFailed.
    platform::shutdown(socket_, platform::SD_SEND);
    platform::closesocket(socket_);
    socket_ = platform::INVALID_SOCKET;
    PrintEvent("CLOSED");
    return step == Step::Failed ? kExitConnectionFailed : kExitOk;
}

}  // namespace kivbox
