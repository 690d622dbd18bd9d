/*
 * Builds the four command records the tool sends and packs a record into its wire bytes; only the
 * IP-list and box-address commands set flag to 1, and the others leave it at the record's default.
 */
#include "setting_tool/core/AgentCommand.h"

#include <cstring>

KivSetToolCommand MakeIpListChangedCommand() {
    KivSetToolCommand command;
    command.command = kCommandIpListChanged;
    command.flag = 1;
    return command;
}

KivSetToolCommand MakeBoxAddressChangedCommand(uint32_t address) {
    KivSetToolCommand command;
    command.command = kCommandBoxAddressChanged;
    command.flag = 1;
    command.address = address;
    return command;
}

KivSetToolCommand MakeBackendListChangedCommand() {
    KivSetToolCommand command;
    command.command = kCommandBackendListChanged;
    return command;
}

KivSetToolCommand MakeAgentLevelChangedCommand(uint32_t level) {
    KivSetToolCommand command;
    command.command = kCommandAgentLevelChanged;
    command.level = level;
    return command;
}

KivSetToolCommandBytes ToBytes(const KivSetToolCommand& command) {
    // Packed in field order command, flag, address, reserved, level; memcpy keeps each word's host
    // byte order, giving 5 x 4 = 20 bytes.
    const uint32_t words[5] = {command.command, command.flag, command.address, command.reserved,
                               command.level};
    KivSetToolCommandBytes bytes{};
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}
