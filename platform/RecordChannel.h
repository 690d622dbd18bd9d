#pragma once
// The driver channel's transport: many writers (the provider inside every monitored program)
// hand one fixed-size record each to one reader (the agent) and wait for its answer, with
// deadlines. The interface names what the two sides need; each OS gives it the form its kernel
// protects. On POSIX it is a SOCK_SEQPACKET Unix socket in the agent's runtime directory: one
// message per record carrying the connecting socket itself, the sender's pid and account taken
// from the kernel per message, the answer being the record's index. No memory is shared, so
// nothing another account writes reaches a writer's memory. On Windows it is a message-mode
// named pipe whose instances only the agent creates, one instance per writing process: the
// writer sends its socket's handle value with the record, the pipe names the writer's pid, and
// the agent reads the facts below from that process's token and from the socket it duplicates
// out of that process; the answer is the record's index.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

namespace platform {

// What became of one handover.
enum class HandoverResult {
    NotOpen,         // no channel to the reader (none running, or none trusted): nothing waited
    Dropped,         // not handed over in time (the reader's queue stayed full, or sending failed)
    Unacknowledged,  // handed over, but the reader did not answer in time
    Delivered,       // handed over and answered
};

// Writer side: one per process, shared by its threads (they hand over one at a time). It never
// fails the caller and keeps the caller's last error; it allocates nothing after Open.
class RecordChannelSender {
  public:
    // `name` is the channel's name (the prefix of its objects' names), the same on both sides.
    explicit RecordChannelSender(std::u16string name);
    ~RecordChannelSender();
    RecordChannelSender(const RecordChannelSender&) = delete;
    RecordChannelSender& operator=(const RecordChannelSender&) = delete;

    // Prepares the sender and tries to reach the reader once. False (last error set) when the
    // reader is not there yet; later handovers try again, at most once a second.
    bool Open();
    // Drops the connection to the reader; no thread may be handing over.
    void Close();
    // Whether a handover now could reach the reader: connected, or due to look for it again.
    // False while the reader is known to be absent, so the caller can skip building a record.
    bool MayReach() const;

    // Hands `size` bytes to the reader together with `socket`, the socket the record is about,
    // waiting at most `handoverMs` to hand over and then `answerMs` for the answer that names
    // `index`. `error` receives the system error of a failed step.
    HandoverResult Handover(const void* record, size_t size, uint32_t index, SOCKET socket,
                            uint32_t handoverMs, uint32_t answerMs, uint32_t& error);

    struct State;  // the backend's

  private:
    State* state_;
};

// What the kernel says about one record: who sent it and the socket it came with.
struct ChannelDelivery {
    static constexpr size_t kMaxRecord = 1024;
    uint8_t record[kMaxRecord];
    size_t size = 0;               // bytes received; more than kMaxRecord reads as kMaxRecord + 1
    uint64_t sender = 0;           // the connection it came on, for Answer
    uint32_t senderPid = 0;        // the sending process, from the kernel
    bool senderKnown = false;      // the kernel named the sender
    std::u16string senderAccount;  // named as the socket tables name accounts
    // The socket that came with the record; checked and closed before the delivery is returned.
    bool socketPassed = false;
    bool socketIsTcp = false;          // a TCP socket of IPv4, or of IPv6 carrying IPv4
    bool socketOwnedBySender = false;  // created by the sender's account
    bool socketListening = false;
    bool socketConnected = false;  // connected, or connecting
    uint32_t socketAddress = 0;    // bound IPv4 address, network order (0: wildcard)
    uint16_t socketPort = 0;       // bound port, network order (0: unbound)
    // The record was built by the agent from the kernel's own facts about a flow it holds (the
    // kernel form): no writer to check.
    bool kernelFlow = false;

    // Forgets what the kernel said of the previous record's writer and socket.
    void ClearFacts() {
        senderPid = 0;
        senderKnown = false;
        senderAccount.clear();
        socketPassed = false;
        socketIsTcp = false;
        socketOwnedBySender = false;
        socketListening = false;
        socketConnected = false;
        socketAddress = 0;
        socketPort = 0;
        kernelFlow = false;
    }
};

// Reader side: the agent's thread #3 is its only user.
class RecordChannelReceiver {
  public:
    explicit RecordChannelReceiver(std::u16string name);
    ~RecordChannelReceiver();
    RecordChannelReceiver(const RecordChannelReceiver&) = delete;
    RecordChannelReceiver& operator=(const RecordChannelReceiver&) = delete;

    // Creates the channel, replacing whatever had its name. False with the last error set.
    bool Create();
    void Close();
    bool IsOpen() const;

    enum class NextResult { Record, Timeout, Failed };
    // Waits up to `timeoutMs` for the next record of any writer; senders are served in turn.
    NextResult Next(uint32_t timeoutMs, ChannelDelivery& delivery);
    // Answers a delivery; a writer that stopped waiting is not waited for.
    void Answer(const ChannelDelivery& delivery, uint32_t index);

    // Writers connected now.
    size_t SenderCount() const;
    // Whether Next can return a record without asking the kernel again: writers its last wait
    // found ready are not all served yet. A reader that takes several records per pass stops
    // when this is false, so a lone writer costs no extra wait.
    bool MoreReady() const;

  private:
    struct State;
    State* state_;
};

}  // namespace platform
