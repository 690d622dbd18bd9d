/*
 * Keeps the messages that many threads send to the box whole on its one socket, and tracks which
 * accepted box connection is current. Each BoxConnection guards its socket with a send lock: Send
 * waits for room, TrySend never waits and may keep an unsent tail in rest_, and the next Send or
 * SendRest sends that tail before anything else. Close_ and Fail_ mark a connection closed and
 * report a pending tail as lost. OneConnection maps socket numbers to open connections and names
 * the current one under its own lock; it always calls Close_ after that lock is released, so Get
 * and Find never wait behind a slow send.
 */
#include "agent/net/OneConnection.h"

#include <utility>
#include <vector>

#include "agent/net/BoxSend.h"
#include "agent/net/Ipv4Parts.h"
#include "agent/status/AgentStatus.h"
#include "common/log/Log.h"

BoxConnection::~BoxConnection() {
    // Reports a tail that is still pending as lost, so a RestSettled callback still runs once when
    // the last shared owner drops a connection that was never closed.
    SettleRest_(false);
}

bool BoxConnection::Send(const char* bytes, int length) {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (closed_) {
        printlog(LOG_ERROR, "[%s] box connection of socket '%d' is closed, nothing sent.",
                 "BoxConnection::Send", socket_);
        return false;
    }
    // The rest of a message a quick send began goes first: messages stay whole.
    if (!rest_.empty()) {
        // The tail goes out under the same lock as the new message, so no other thread's message
        // can get between them.
        if (!ZQ_Send(socket_, rest_.data(), static_cast<int>(rest_.size()))) {
            return Fail_();
        }
        SettleRest_(true);
    }
    // Fail_ always returns false, so a failed send yields false after the box has been
    // disconnected.
    return ZQ_Send(socket_, bytes, length) || Fail_();
}

BoxConnection::QuickSend BoxConnection::TrySend(const char* bytes, int length,
                                                RestSettled settled) {
    // try_to_lock gives NotNow instead of blocking when another thread is sending. A pending tail
    // also gives NotNow, because a new message may only follow that tail, and sending the tail may
    // have to wait.
    std::unique_lock<std::mutex> guard(sendLock_, std::try_to_lock);
    if (!guard.owns_lock() || !rest_.empty()) {
        return QuickSend::NotNow;
    }
    if (closed_) {
        printlog(LOG_ERROR, "[%s] box connection of socket '%d' is closed, nothing sent.",
                 "BoxConnection::Send", socket_);
        return QuickSend::Failed;
    }
    // A negative count is a failed send; otherwise it is the number of bytes the socket took at
    // once.
    const int taken = platform::SendWithoutWaiting(socket_, bytes, length);
    if (taken < 0) {
        Fail_();
        return QuickSend::Failed;
    }
    // Nothing went out, so the whole message can still be handed to Send. A zero-length message
    // falls through and counts as Sent.
    if (taken == 0 && length > 0) {
        return QuickSend::NotNow;
    }
    // For example, length 100 with taken 40 keeps the last 60 bytes in rest_ together with
    // `settled`, and TrySend reports SentButRest.
    if (taken < length) {
        rest_.assign(bytes + taken, bytes + length);
        restSettled_ = std::move(settled);
        return QuickSend::SentButRest;
    }
    return QuickSend::Sent;
}

// No tail is left on a closed connection, because closing settles the tail. SendRest therefore
// only sends while the connection is open.
void BoxConnection::SendRest() {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (!closed_ && !rest_.empty()) {
        if (ZQ_Send(socket_, rest_.data(), static_cast<int>(rest_.size()))) {
            SettleRest_(true);
        } else {
            Fail_();
        }
    }
}

bool BoxConnection::Fail_() {
    // The last error is read straight after the failed send so that the log can tell a send
    // time-out from a broken connection.
    const bool timedOut = platform::IsTimeoutError(platform::WSAGetLastError());
    if (timedOut) {
        printlog(LOG_ERROR, "[%s] box on socket '%d' took no data for '%u' ms, disconnecting it.",
                 "BoxConnection::Send", socket_, kBoxSendTimeLimitMs);
    } else {
        printlog(LOG_ERROR, "[%s] send to box on socket '%d' failed, disconnecting it.",
                 "BoxConnection::Send", socket_);
    }
    // Part of a message may have gone out: nothing more may follow it on this connection.
    platform::shutdown(socket_, platform::SD_BOTH);
    closed_ = true;
    SettleRest_(false);
    return false;
}

void BoxConnection::SettleRest_(bool delivered) {
    rest_.clear();
    if (restSettled_) {
        // The member is emptied before the callback runs, so a later settle finds nothing and the
        // callback is called at most once.
        const RestSettled settled = std::move(restSettled_);
        restSettled_ = nullptr;
        settled(delivered);
    }
}

void BoxConnection::Close_() {
    std::lock_guard<std::mutex> guard(sendLock_);
    // Taking the send lock first waits for a send in progress, so no write to the socket is still
    // under way once this returns.
    closed_ = true;
    SettleRest_(false);  // nothing more goes out on it
}

OneConnection::~OneConnection() {
    Clear();
}

OneConnection& OneConnection::Instance() {
    static OneConnection instance;
    return instance;
}

// The address parts are used only for the log lines.
void OneConnection::Add(platform::SOCKET socket, uint32_t address) {
    const Ipv4Parts ip = SplitIpv4(address);
    std::shared_ptr<BoxConnection> reused;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (current_) {
            if (current_->address() == address) {
                printlog(LOG_WARNING, "[%s] !!! IP '%d.%d.%d.%d' connect again !!!",
                         "OneConnection::Add", ip.a, ip.b, ip.c, ip.d);
            } else {
                printlog(LOG_ERROR, "[%s] !!!!!! 2nd IP '%d.%d.%d.%d' connect !!!!!!",
                         "OneConnection::Add", ip.a, ip.b, ip.c, ip.d);
            }
            // The socket is still open (its thread forgets it here before closing it): waking
            // that thread now ends it at once instead of at its next pass.
            platform::shutdown(current_->socket(), platform::SD_BOTH);
            // The replaced connection leaves current_ but stays in open_, so its own thread can
            // still answer through Send until it calls Remove.
            current_.reset();
        }
        auto connection = std::make_shared<BoxConnection>(socket, address);
        // A number that is already in the map belongs to a connection whose socket was closed
        // without Remove.
        auto found = open_.find(socket);
        if (found != open_.end()) {
            // The number came back from accept, so its earlier connection was closed without
            // Remove: that one must never send again.
            reused = std::move(found->second);
            found->second = connection;
        } else {
            open_.emplace(socket, connection);
        }
        current_ = std::move(connection);
        AgentStatus::Instance().BoxConnected(address);
        printlog(LOG_DEBUG, "[%s] Direct add BOXD<-->KivAgent: socket '%d', ip '%d.%d.%d.%d'.",
                 "OneConnection::Add", socket, ip.a, ip.b, ip.c, ip.d);
    }
    // The stale entry is closed after the map lock is released, because Close_ may wait for a send
    // in progress on it.
    if (reused) {
        reused->Close_();
    }
}

// Copies both values under one lock, so the socket and the address always come from the same
// connection.
bool OneConnection::Get(platform::SOCKET& socket, uint32_t& address) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!current_) {
        socket = platform::INVALID_SOCKET;
        address = 0;
        return false;
    }
    socket = current_->socket();
    address = current_->address();
    return true;
}

std::shared_ptr<BoxConnection> OneConnection::Get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return current_;
}

// Also finds connections that have been replaced and not yet removed.
std::shared_ptr<BoxConnection> OneConnection::Find(platform::SOCKET socket) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = open_.find(socket);
    return found != open_.end() ? found->second : nullptr;
}

bool OneConnection::Send(platform::SOCKET socket, const char* bytes, int length) const {
    // Only the lookup holds the map lock. The send holds only that connection's lock.
    std::shared_ptr<BoxConnection> connection = Find(socket);
    if (!connection) {
        printlog(LOG_ERROR, "[%s] socket '%d' is no open box connection, nothing sent.",
                 "OneConnection::Send", socket);
        return false;
    }
    return connection->Send(bytes, length);
}

bool OneConnection::Remove(platform::SOCKET socket) {
    std::shared_ptr<BoxConnection> gone;
    bool wasCurrent = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = open_.find(socket);
        if (found == open_.end()) {
            return false;
        }
        gone = std::move(found->second);
        open_.erase(found);
        // Only removing the current connection reports the box as disconnected. A replaced one is
        // just forgotten.
        if (current_ == gone) {
            current_.reset();
            wasCurrent = true;
            AgentStatus::Instance().BoxDisconnected();
            printlog(LOG_DEBUG, "[%s] Remove BOXD<-->KivAgent: socket '%d'.",
                     "OneConnection::Remove", socket);
        }
    }
    // Outside the map lock: a send in progress may take a while, and Get must not wait for it.
    gone->Close_();
    return wasCurrent;
}

void OneConnection::Clear() {
    std::map<platform::SOCKET, std::shared_ptr<BoxConnection>> gone;
    {
        std::lock_guard<std::mutex> guard(lock_);
        current_.reset();
        // The swap empties the map under the lock. The connections are then closed one by one
        // without holding it.
        gone.swap(open_);
    }
    for (auto& entry : gone) {
        entry.second->Close_();
    }
}
