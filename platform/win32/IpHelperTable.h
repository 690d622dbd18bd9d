#pragma once
// Reads an IP helper table into a buffer of the size the call asks for. The table may grow
// between the size query and the read, so the call is repeated a few times.
#include <vector>

namespace platform::win32 {

// `read(buffer, size)` is the IP helper call; `tooSmall` the result it gives for a short buffer.
// The call's final result; the table is in `buffer` when it is NO_ERROR.
template <typename Table, typename Read>
unsigned long ReadIpHelperTable(std::vector<unsigned char>& buffer, unsigned long tooSmall,
                                Read read) {
    unsigned long size = 0;
    unsigned long result = tooSmall;
    for (int attempt = 0; attempt < 4 && result == tooSmall; ++attempt) {
        buffer.resize(size == 0 ? sizeof(Table) : size);
        size = static_cast<unsigned long>(buffer.size());
        result = read(reinterpret_cast<Table*>(buffer.data()), &size);
    }
    return result;
}

}  // namespace platform::win32
