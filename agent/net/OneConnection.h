#pragma once
// The current box connection, which every sender to the box consults.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Socket.h"

// How long a send to the box may wait for room in the connection's buffer. A box that takes no
// data for that long is disconnected: every sender would wait behind it.
inline constexpr uint32_t kBoxSendTimeLimitMs = 3000;

// One accepted box connection: its socket, the box's address and the send lock that keeps
// the messages of different threads whole on the socket.
class BoxConnection {
  public:
    BoxConnection(platform::SOCKET socket, uint32_t address) : socket_(socket), address_(address) {}
    ~BoxConnection();
    BoxConnection(const BoxConnection&) = delete;
    BoxConnection& operator=(const BoxConnection&) = delete;

    platform::SOCKET socket() const { return socket_; }
    // Network byte order.
    uint32_t address() const { return address_; }

    // One whole message with ZQ_Send under the send lock. False (logged) once the
    // connection's thread has given the socket up: the number may belong to another
    // connection by then. A failed send (the box took nothing within the socket's send time
    // limit, or the connection broke) disconnects the box: the socket is shut down, so its
    // thread ends, and no later message goes out on it.
    bool Send(const char* bytes, int length);

    enum class QuickSend {
        Sent,         // all of it went out
        SentButRest,  // a first part went out; the next Send sends the rest before anything else
        NotNow,       // nothing went out: another send is in progress, or there is no room now
        Failed,       // closed, or the send failed (logged; the box is disconnected)
    };
    // Called once for a message TrySend began: true when its rest went out too, false when the
    // connection failed or closed first. Runs under the send lock, on the thread that settled it.
    using RestSettled = std::function<void(bool delivered)>;
    // Sends one whole message only if that needs no waiting: for a sender that must never wait
    // for the box. NotNow leaves the message to a sender that may wait (Send). On SentButRest
    // `settled` is kept and called once the rest is sent or lost.
    QuickSend TrySend(const char* bytes, int length, RestSettled settled = {});
    // Sends what TrySend left of its message, waiting as Send does; nothing when nothing is left.
    void SendRest();

  private:
    friend class OneConnection;
    // Waits for a send in progress, then refuses every later one.
    void Close_();
    // Logs a failed send and disconnects the box; false. Under the send lock.
    bool Fail_();
    // The rest of a begun message went out, or never will. Under the send lock.
    void SettleRest_(bool delivered);

    const platform::SOCKET socket_;
    const uint32_t address_;
    std::mutex sendLock_;
    bool closed_ = false;
    std::string rest_;  // of a message TrySend began
    RestSettled restSettled_;
};

// At most one entry, the newest box connection. Connections it replaced stay known (not
// current) until their threads remove them, so that they are closed for senders before their
// sockets are.
class OneConnection {
  public:
    OneConnection() = default;
    ~OneConnection();
    OneConnection(const OneConnection&) = delete;
    OneConnection& operator=(const OneConnection&) = delete;

    // The process-wide instance.
    static OneConnection& Instance();

    // Makes (socket, address) the current connection; logs when it replaces one. The
    // replaced socket is shut down, so its thread ends at once, and closed by that thread.
    void Add(platform::SOCKET socket, uint32_t address);
    // The current socket and address, or -1, 0 and false. For telling whether a socket is
    // still current; messages go through the BoxConnection.
    bool Get(platform::SOCKET& socket, uint32_t& address) const;
    // The current connection, null when the box is not connected.
    std::shared_ptr<BoxConnection> Get() const;
    // The open connection of `socket`, current or replaced; null when there is none.
    std::shared_ptr<BoxConnection> Find(platform::SOCKET socket) const;
    // Sends one whole message on the open box connection of `socket` (a box thread's own
    // answers); false (logged) when `socket` is no open box connection.
    bool Send(platform::SOCKET socket, const char* bytes, int length) const;
    // Called by a box connection's thread before it closes its socket: forgets the
    // connection, and removes the current entry only if it still names `socket`. When it
    // returns no sender writes to `socket` any more. True when the current entry was removed.
    bool Remove(platform::SOCKET socket);
    // Forgets every connection (process end).
    void Clear();

  private:
    mutable std::mutex lock_;
    std::shared_ptr<BoxConnection> current_;
    std::map<platform::SOCKET, std::shared_ptr<BoxConnection>> open_;
};
