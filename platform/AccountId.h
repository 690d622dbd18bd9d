#pragma once
// An account as the operating system identifies it: a SID on Windows, a uid on Linux. Core code
// compares, hashes, stores and prints accounts, and hands them back to the platform layer to be
// named; it never looks inside. The bytes are kept in place (a SID is at most 68 bytes), so an
// account is copied without allocating, and the backend alone reads and writes them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace platform {

// An account printed for the log; `text` is NUL-terminated.
struct AccountText {
    char text[192] = {};
    const char* c_str() const { return text; }
};

class AccountId {
  public:
    static constexpr size_t kMaxBytes = 68;

    // No account: what a socket without an owner has.
    AccountId() = default;

    // An account from the backend's encoding of it (a uid's 4 bytes, a SID); an empty account
    // when `size` exceeds kMaxBytes. For the backend and for fakes in tests.
    static AccountId FromBytes(const void* data, size_t size) {
        AccountId id;
        if (data != nullptr && size <= kMaxBytes) {
            std::memcpy(id.bytes_, data, size);
            id.size_ = static_cast<uint8_t>(size);
        }
        return id;
    }

    bool IsEmpty() const { return size_ == 0; }
    const uint8_t* Bytes() const { return bytes_; }
    size_t Size() const { return size_; }

    // The account as the host's own tools print it: "1000" for a uid, "S-1-5-18" for a SID;
    // "unknown" for no account.
    AccountText Text() const;
    // What the printed form is: "uid" on Linux, "SID" on Windows.
    static const char* Noun();

    friend bool operator==(const AccountId& a, const AccountId& b) {
        return a.size_ == b.size_ && std::memcmp(a.bytes_, b.bytes_, a.size_) == 0;
    }
    friend bool operator!=(const AccountId& a, const AccountId& b) { return !(a == b); }
    friend bool operator<(const AccountId& a, const AccountId& b) {
        if (a.size_ != b.size_) {
            return a.size_ < b.size_;
        }
        return std::memcmp(a.bytes_, b.bytes_, a.size_) < 0;
    }

    size_t Hash() const {
        uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (size_t i = 0; i < size_; ++i) {
            hash = (hash ^ bytes_[i]) * 1099511628211ull;
        }
        return static_cast<size_t>(hash);
    }

  private:
    // Aligned for the SID's 32-bit sub-authorities, so the backend can pass the bytes as a SID.
    alignas(4) uint8_t bytes_[kMaxBytes] = {};
    uint8_t size_ = 0;
};

}  // namespace platform

template <>
struct std::hash<platform::AccountId> {
    size_t operator()(const platform::AccountId& id) const noexcept { return id.Hash(); }
};
