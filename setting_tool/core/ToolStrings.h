#pragma once
// The settings tool's string table and the message boxes built from it.
#include <cstdint>
#include <string>

enum ToolStringId : uint32_t {
    IDS_ABOUTBOX = 101,
    IDS_WARNING = 104,
    IDS_HOST_IP = 112,
    IDS_NETWORK_IP = 113,
    IDS_RANGE_IP = 114,
    IDS_HOST_DUPLICATE = 115,
    IDS_NETWORK_DUPLICATE = 116,
    IDS_RANGE_DUPLICATE = 117,
    IDS_INVALID_IP = 119,
    IDS_EXCEPTION_CAPTION = 121,
    IDS_VALUE_REQUIRED = 122,
    IDS_OUT_OF_MEMORY = 123,
    IDS_INVALID_MASK = 124,
    IDS_EXCEPTION_DESCRIPTION = 125,
    IDS_BACKEND_NOTE = 127,
    IDS_BACKEND_TITLE = 128,
    IDS_SELECT_TO_DELETE = 130,
    IDS_PROCESS_DUPLICATE = 131,
    IDS_LEVEL_OFF = 132,
    IDS_LEVEL_ERROR = 133,
    IDS_LEVEL_WARNING = 134,
    IDS_LEVEL_INFORMATION = 135,
    IDS_LEVEL_DEBUG = 136,
    IDS_TOOL_ENTRY = 138,
    IDS_AGENT_ENTRY = 139,
    IDS_SOCKETS_INIT_FAILED = 140,
    IDS_NOTIFY_FAILED = 141,
    IDS_NOTIFY_SUCCESS = 142,
    IDS_SAVE_FAILED = 143,
    IDS_SAVE_SUCCESS = 144,
};

// The text of a string (UTF-8); empty for an id the table does not hold.
const char* LoadToolString(uint32_t id);

// The title of plain message boxes.
inline constexpr const char* kApplicationTitle = "KivSettingTool";

// The About box's product line and the maker's notice under it.
inline constexpr const char* kAboutProduct = "Kiv Agent Set Tool";
inline constexpr const char* kAboutNotice =
    "Copyright (C) The Kiv developers. All rights reserved.";

enum class MessageIcon { None, Information, Exclamation, Stop };

struct UserMessage {
    std::string title;
    std::string text;
    MessageIcon icon = MessageIcon::None;

    bool operator==(const UserMessage&) const = default;
};

// A box with the application title and no icon.
UserMessage BoxMessage(uint32_t id, MessageIcon icon = MessageIcon::None);
// A box titled "Warning" with the stop icon.
UserMessage WarningMessage(uint32_t id);
// After a save: "success" followed by the notification's outcome, with the matching icon.
UserMessage SaveOutcomeMessage(bool notified);
