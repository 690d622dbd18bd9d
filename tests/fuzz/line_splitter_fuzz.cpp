// libFuzzer target for the line receiver: any byte stream a peer may send, cut into receives
// at places the input chooses. Checks that every returned command is bounded and holds no line
// feed, and that the carried partial stays bounded.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/net/LineReceiver.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 0;
    }
    std::string partial;
    std::vector<std::string> commands;
    size_t pos = 0;
    while (pos < size) {
        // The first byte of each piece says how long it is: receives of 1 to 1024 bytes.
        size_t length = 1 + (static_cast<size_t>(data[pos]) * 4) % 1024;
        ++pos;
        if (pos + length > size) {
            length = size - pos;
        }
        if (length == 0) {
            break;
        }
        Check(write(pair[1], data + pos, length) == static_cast<ssize_t>(length));
        pos += length;
        Check(ZQ_recv(pair[0], commands, partial));
        for (const std::string& command : commands) {
            Check(command.size() <= kMaxCommandLength + 1024);
            Check(command.find('\n') == std::string::npos);
        }
        Check(partial.size() <= kMaxCommandLength + 1024);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
