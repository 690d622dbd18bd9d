// libFuzzer target for the settings tool's 20-byte record as the agent acts on it: any bytes a
// peer on port 4134 may send. Besides crashes and sanitizer reports it checks that the box
// address and the log level end up as the record says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/local/ThreadTalktoKivSetTool.h"
#include "agent/service/BoxAddress.h"
#include "common/log/Logger.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char bytes[kKivSetToolRecordSize] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    const KivSetToolRecord record = KivSetToolRecordFromBytes(bytes);
    const uint32_t addressBefore = GetBoxAddress();
    const uint32_t levelBefore = Logger::getInstance().getLevel();
    ProcessKivSetToolRecord(record);
    switch (record.command) {
        case kSetToolBoxAddressChanged:
            Check(GetBoxAddress() == record.address);
            break;
        case kSetToolLogLevelChanged:
            Check(Logger::getInstance().getLevel() == record.level);
            // Keep later runs cheap: a high level would format every line for nothing.
            Logger::getInstance().setLevel(0);
            break;
        default:
            Check(GetBoxAddress() == addressBefore);
            Check(Logger::getInstance().getLevel() == levelBefore);
            break;
    }
    return 0;
}
