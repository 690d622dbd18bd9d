#pragma once
// A stand-in for the agent's settings tool port: listens on 127.0.0.1:4134 (use it in a
// network namespace of the test's own) and takes one record per connection.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "platform/SocketTable.h"

class CommandListener {
  public:
    enum class Mode {
        Read,        // reads the record, then closes, as the agent does
        CloseUnread  // closes without reading, as the agent does with a refused peer
    };

    struct Delivery {
        std::string bytes;
        bool senderOpenAfterSending = false;  // the sender still held its socket
    };

    explicit CommandListener(Mode mode = Mode::Read) : mode_(mode) {
        listener_ =
            platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        platform::SockAddrIn name;
        name.sin_addr = platform::LoopbackAddress();
        name.sin_port = static_cast<uint16_t>((4134 >> 8) | ((4134 & 0xFF) << 8));
        if (listener_ == platform::INVALID_SOCKET || platform::bind(listener_, name) != 0 ||
            platform::listen(listener_, 8) != 0) {
            return;
        }
        listening_ = true;
        thread_ = std::thread([this] { Serve_(); });
    }
    ~CommandListener() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ != platform::INVALID_SOCKET) {
            platform::closesocket(listener_);
        }
    }
    CommandListener(const CommandListener&) = delete;
    CommandListener& operator=(const CommandListener&) = delete;

    bool listening() const { return listening_; }
    std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> guard(lock_);
        return deliveries_;
    }

  private:
    void Serve_() {
        while (!stop_) {
            bool ready = false;
            if (platform::select(&listener_, &ready, 1, 50) <= 0) {
                continue;
            }
            platform::SockAddrIn peer;
            platform::SOCKET s = platform::accept(listener_, &peer);
            if (s == platform::INVALID_SOCKET) {
                continue;
            }
            Delivery delivery = Take_(s, peer);
            {
                // Recorded before the close that the sender waits for, so a test that checks
                // deliveries after the notifier returns never races the listener.
                std::lock_guard<std::mutex> guard(lock_);
                deliveries_.push_back(std::move(delivery));
            }
            platform::closesocket(s);
        }
    }

    Delivery Take_(platform::SOCKET s, const platform::SockAddrIn& peer) {
        Delivery delivery;
        bool ready = false;
        if (platform::select(&s, &ready, 1, 5000) <= 0 || mode_ == Mode::CloseUnread) {
            return delivery;
        }
        char buffer[64];
        while (delivery.bytes.size() < 20) {
            int received = platform::recv(s, buffer, sizeof buffer, 0);
            if (received <= 0) {
                break;
            }
            delivery.bytes.append(buffer, static_cast<size_t>(received));
        }
        // The check the agent makes of a sender: its socket is still open and known.
        platform::SockAddrIn local;
        platform::SocketOwner owner;
        delivery.senderOpenAfterSending =
            platform::getsockname(s, local) == 0 &&
            platform::FindTcpSocket(peer.sin_addr, peer.sin_port, local.sin_addr, local.sin_port,
                                    owner) &&
            platform::IsAdministratorSocket(owner);
        return delivery;
    }

    Mode mode_;
    platform::SOCKET listener_ = platform::INVALID_SOCKET;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<Delivery> deliveries_;
};
