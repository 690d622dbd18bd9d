#pragma once
// One connection to an agent as the box or its web UI: sends the --send commands, then prints
// every received line, answers logon events and sends the commands read from stdin until the
// agent closes, "quit" is read or the --exit-after time has passed.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "tools/kivbox/LineSplitter.h"
#include "tools/kivbox/Options.h"
#include "tools/kivbox/ReceivedMessage.h"
#include "tools/kivbox/StdinReader.h"

namespace kivbox {

class BoxSession {
  public:
    explicit BoxSession(Options options);
    ~BoxSession();
    BoxSession(const BoxSession&) = delete;
    BoxSession& operator=(const BoxSession&) = delete;

    // Runs the session; the process exit code (kExitOk, kExitConnectionFailed,
    // kExitCannotConnect).
    int Run();

  private:
    // What the session does after a step.
    enum class Step { Continue, Done, Failed };

    bool Connect_();
    Step SendInitialCommands_();
    Step Serve_();
    Step ReceiveOnce_();
    Step HandleLine_(const std::string& line);
    Step AnswerLogon_(const ReceivedMessage& logon);
    Step HandleInput_(const InputEvent& event);
    // Sends the lines with one write and prints a SENT line for each.
    Step SendLines_(const std::vector<std::string>& lines);
    int Finish_(Step step);
    int32_t NextBsid_();
    bool DeadlinePassed_(uint32_t& waitMs) const;

    Options options_;
    platform::SOCKET socket_ = platform::INVALID_SOCKET;
    LineSplitter splitter_;
    StdinReader stdin_;
    int32_t nextBsid_ = kFirstCounterBsid;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace kivbox
