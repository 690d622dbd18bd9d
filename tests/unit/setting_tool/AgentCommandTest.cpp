/*
 * Checks that each agent command built by its Make function serializes through ToBytes to exactly
 * the listed bytes; the record name labels any mismatch.
 */
#include <gtest/gtest.h>

#include "setting_tool/core/AgentCommand.h"

namespace {

struct RecordCase {
    const char* name;
    KivSetToolCommand command;
    KivSetToolCommandBytes bytes;
};

// Five 32-bit words in host byte order (little-endian here).
const RecordCase kRecords[] = {
    {"ip list", MakeIpListChangedCommand(), {3, 0, 0, 0, 1, 0, 0, 0}},
    {"backend list", MakeBackendListChangedCommand(), {5, 0, 0, 0}},
    {"agent level",
     MakeAgentLevelChangedCommand(4),
     {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}},
};

TEST(AgentCommand, RecordsHaveTheCommandLayout) {
    for (const RecordCase& record : kRecords) {
        EXPECT_EQ(ToBytes(record.command), record.bytes) << record.name;
    }
}

}  // namespace
