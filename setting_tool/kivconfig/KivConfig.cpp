/*
 * Parses kivconfig command lines and carries each one out through the same models the dialogs use:
 * exception list, backend-service list, diagnostic levels and the box address key. RunKivConfig
 * strips --no-notify and builds a KivConfig whose notifier is either the real agent notifier or
 * one that always succeeds; Run then dispatches on the first word. Each handler loads its model,
 * checks the arguments, applies the change and passes the resulting message to Report_, which
 * prints it and chooses the exit code.
 */
#include "setting_tool/kivconfig/KivConfig.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "common/util/WideString.h"
#include "platform/FileSystem.h"
#include "platform/Module.h"
#include "platform/ProfileFile.h"
#include "platform/RuntimeDirectory.h"
#include "platform/Text.h"
#include "setting_tool/core/AddIpModel.h"
#include "setting_tool/core/BackendListModel.h"
#include "setting_tool/core/DiagnosticModel.h"
#include "setting_tool/core/ExceptionListModel.h"
#include "setting_tool/core/Ipv4Address.h"
#include "setting_tool/core/ToolIni.h"
#include "setting_tool/kivconfig/StatusView.h"

namespace {

constexpr const char* kUsage =
    "usage: kivconfig [--no-notify] COMMAND\n"
    "  show                                        list the configuration\n"
    "  exception add host ADDRESS\n"
    "  exception add network ADDRESS MASK\n"
    "  exception add range FIRST LAST\n"
    "  exception edit TYPE ENTRY NEWTYPE ADDRESS [ADDRESS2]\n"
    "  exception delete TYPE ENTRY                 TYPE: host, network or range; ENTRY as\n"
    "                                              listed, e.g. 192.168.1.0-255.255.255.0\n"
    "  backend add PATH                            PATH: full path of a program\n"
    "  backend delete PATH\n"
    "  level agent|tool LEVEL                      LEVEL: 0-4 or Off, Error, Warning,\n"
    "                                              Information, Debug\n"
    "  box ADDRESS                                 the only remote host that may be the box;\n"
    "                                              0.0.0.0: any remote host\n"
    "  status                                      whether the agent runs, its box connection,\n"
    "                                              users and figures (read-only, any account)\n"
    "Changes are written to DAZaver.ini beside kivconfig, then the running agent is told to\n"
    "reload them (not with --no-notify).\n"
    "Exit codes: 0 done, 1 refused, 2 file not written, 3 written but agent not notified,\n"
    "4 (status) agent not running.\n";

// Stands in for the agent when the user asked not to notify it.
class SkippedNotify : public AgentNotify {
  public:
    // Always reporting success keeps every save on its success branch, and Report_ then prints the
    // plain save text because notifying_ is false.
    bool Notify(const KivSetToolCommand&) override { return true; }
};

std::string Narrow(std::u16string_view text) {
    return platform::ToUtf8(text);
}

void PrintText(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    // A final newline is added only when the text lacks one, so an empty text prints a blank line.
    if (text.empty() || text.back() != '\n') {
        std::fputc('\n', stream);
    }
}

int Refuse(const std::string& text) {
    PrintText(stderr, "kivconfig: " + text);
    return kKivConfigRefused;
}

class KivConfig {
  public:
    // The choice of notifier is fixed at construction: every command run on this object notifies
    // through the same one.
    KivConfig(std::u16string iniFile, bool notify)
        : iniFile_(std::move(iniFile)),
          notify_(notify ? static_cast<AgentNotify&>(realNotify_) : skippedNotify_),
          notifying_(notify) {}

    int Run(const std::vector<std::string>& args);

  private:
    int Show_();
    int Exception_(const std::vector<std::string>& args);
    int Backend_(const std::vector<std::string>& args);
    int Level_(const std::vector<std::string>& args);
    int Box_(const std::vector<std::string>& args);

    // Prints the outcome of a save and turns it into the exit code.
    int Report_(const UserMessage& message);
    int ReportSaved_(const std::optional<UserMessage>& failure);
    // Address arguments: empty when the text is not a dotted quad (message 119 follows).
    bool ParseFields_(ExceptionType type, const std::vector<std::string>& addresses,
                      AddressField& first, AddressField& second, int& code);

    std::u16string iniFile_;
    KivAgentNotify realNotify_;
    SkippedNotify skippedNotify_;
    AgentNotify& notify_;
    bool notifying_;
};

bool ParseType(const std::string& text, ExceptionType& type) {
    if (text == "host") {
        type = kHostIp;
    } else if (text == "network") {
        type = kNetworkIp;
    } else if (text == "range") {
        type = kRangeIp;
    } else {
        return false;
    }
    return true;
}

int KivConfig::Run(const std::vector<std::string>& args) {
    // No arguments at all is a usage error (usage on stderr, exit 1), while an explicit help
    // request prints to stdout and succeeds.
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? kKivConfigRefused : kKivConfigOk;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // show and status take no further words, so "show x" falls through to the usage text.
    if (args[0] == "show" && rest.empty()) {
        return Show_();
    }
    if (args[0] == "status" && rest.empty()) {
        // status reads the agent's status file from the runtime directory and uses neither the ini
        // file nor the notifier.
        return ShowAgentStatus(platform::RuntimeFilePath(kAgentStatusFileName));
    }
    if (args[0] == "exception") {
        return Exception_(rest);
    }
    if (args[0] == "backend") {
        return Backend_(rest);
    }
    if (args[0] == "level") {
        return Level_(rest);
    }
    if (args[0] == "box") {
        return Box_(rest);
    }
    std::fputs(kUsage, stderr);
    return kKivConfigRefused;
}

int KivConfig::Show_() {
    // Each section is printed from a freshly loaded model; an empty section prints (none) or (not
    // set) rather than nothing.
    ExceptionListModel exceptions(iniFile_, notify_);
    exceptions.Load();
    std::printf("Destination Exception List\n");
    const std::vector<ExceptionRow> rows = exceptions.Rows();
    for (const ExceptionRow& row : rows) {
        std::printf("  %-20s %s\n", ExceptionTypeLabel(row.type), Narrow(row.text).c_str());
    }
    if (rows.empty()) {
        std::printf("  (none)\n");
    }
    BackendListModel backend(iniFile_, notify_);
    backend.Load();
    std::printf("Backend-Service\n");
    for (const std::u16string& path : backend.Paths()) {
        std::printf("  %s\n", Narrow(path).c_str());
    }
    if (backend.Paths().empty()) {
        std::printf("  (none)\n");
    }
    const std::string box = Narrow(ToolIni::ReadString(iniFile_, u"Device", u"KestrixIp"));
    std::printf("Box Address\n  %s\n", box.empty() ? "(not set)" : box.c_str());
    DiagnosticModel levels(iniFile_, {}, notify_);
    levels.Load();
    std::printf("Diagnostic Log Level\n");
    for (int entry : {kAgentEntry, kToolEntry}) {
        const uint32_t level = levels.Record(entry).level;
        // Each level is shown by the name of its slider position followed by its raw number.
        std::printf("  %-20s %s (%u)\n", LevelEntryName(entry), PositionName(LevelPosition(level)),
                    level);
    }
    return kKivConfigOk;
}

int KivConfig::Report_(const UserMessage& message) {
    // A failed save gives exit 2 whichever icon the message carries.
    if (message == BoxMessage(IDS_SAVE_FAILED) ||
        message == BoxMessage(IDS_SAVE_FAILED, MessageIcon::Exclamation)) {
        PrintText(stderr, message.text);
        return kKivConfigSaveFailed;
    }
    if (message == SaveOutcomeMessage(true)) {
        // With --no-notify, the plain save-success string is printed in place of the outcome
        // message.
        PrintText(stdout, notifying_ ? message.text : LoadToolString(IDS_SAVE_SUCCESS));
        return kKivConfigOk;
    }
    if (message == SaveOutcomeMessage(false)) {
        PrintText(stderr, message.text);
        return kKivConfigNotifyFailed;
    }
    // Any other message counts as a refusal by a model check: the text goes to stderr and the exit
    // code is 1.
    return Refuse(message.text);
}

int KivConfig::ReportSaved_(const std::optional<UserMessage>& failure) {
    if (!failure) {
        return Report_(SaveOutcomeMessage(true));
    }
    // A notify failure from a model becomes the failed save outcome, which Report_ turns into exit
    // 3: the file was written but the agent was not told.
    if (*failure == BoxMessage(IDS_NOTIFY_FAILED)) {
        return Report_(SaveOutcomeMessage(false));
    }
    return Report_(*failure);
}

bool KivConfig::ParseFields_(ExceptionType type, const std::vector<std::string>& addresses,
                             AddressField& first, AddressField& second, int& code) {
    const size_t needed = type == kHostIp ? 1 : 2;
    if (addresses.size() != needed) {
        std::fputs(kUsage, stderr);
        code = kKivConfigRefused;
        return false;
    }
    Ipv4Octets octets[2];
    for (size_t i = 0; i < needed; ++i) {
        if (!ParseDottedQuad(addresses[i], octets[i])) {
            code = Refuse(LoadToolString(IDS_INVALID_IP));
            return false;
        }
    }
    // second is set only when two addresses were given; for a host it keeps its default value.
    first = octets[0];
    if (needed == 2) {
        second = octets[1];
    }
    return true;
}

int KivConfig::Exception_(const std::vector<std::string>& args) {
    ExceptionType type = kHostIp;
    // Every form needs a verb, a type and at least one more word, and args[1] is the type in all
    // of them.
    if (args.size() < 3 || !ParseType(args[1], type)) {
        std::fputs(kUsage, stderr);
        return kKivConfigRefused;
    }
    ExceptionListModel list(iniFile_, notify_);
    list.Load();
    int code = kKivConfigRefused;
    if (args[0] == "add") {
        AddressField first;
        AddressField second;
        // For add, every word after the type is an address.
        if (!ParseFields_(type, {args.begin() + 2, args.end()}, first, second, code)) {
            return code;
        }
        // AddIpModel checks the new entry against the loaded collections; a returned message means
        // the entry was refused and nothing is written.
        AddIpModel dialog(list.Collections());
        if (std::optional<UserMessage> refused = dialog.Accept(type, first, second)) {
            return Refuse(refused->text);
        }
        return Report_(list.CommitAdd(dialog.Collections()));
    }
    // Edit and delete name an entry as the list shows it.
    const std::u16string entryText = platform::FromUtf8(args[2]);
    std::optional<ExceptionRow> entry;
    for (const ExceptionRow& row : list.Rows()) {
        if (row.type == type && EqualsIgnoreCase(row.text, entryText)) {
            entry = row;
            break;
        }
    }
    if (!entry) {
        return Refuse("no " + args[1] + " entry '" + args[2] + "' in the exception list.");
    }
    // delete takes exactly a type and an entry. Any other word count goes on to the edit check
    // below, which prints the usage text unless the verb is edit.
    if (args[0] == "delete" && args.size() == 3) {
        return ReportSaved_(list.Delete({*entry}));
    }
    ExceptionType newType = kHostIp;
    if (args[0] != "edit" || args.size() < 5 || !ParseType(args[3], newType)) {
        std::fputs(kUsage, stderr);
        return kKivConfigRefused;
    }
    AddressField first;
    AddressField second;
    if (!ParseFields_(newType, {args.begin() + 4, args.end()}, first, second, code)) {
        return code;
    }
    // This is the same check as for add, except that the model is also given the entry being
    // replaced.
    AddIpModel dialog(list.Collections(), *entry);
    if (std::optional<UserMessage> refused = dialog.Accept(newType, first, second)) {
        return Refuse(refused->text);
    }
    return ReportSaved_(list.CommitEdit(dialog.Collections()));
}

int KivConfig::Backend_(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "add" && args[0] != "delete")) {
        std::fputs(kUsage, stderr);
        return kKivConfigRefused;
    }
    BackendListModel list(iniFile_, notify_);
    list.Load();
    const std::u16string path = platform::FromUtf8(args[1]);
    if (args[0] == "add") {
        // The dialog's file chooser offers only existing program files by their full path.
        const uint32_t attributes = platform::GetFileAttributes(args[1]);
        if (!platform::IsFullPath(args[1]) || attributes == platform::kInvalidFileAttributes ||
            (attributes & platform::kFileAttributeDirectory) != 0) {
            return Refuse("'" + args[1] + "' is not the full path of a program file.");
        }
        std::optional<UserMessage> message = list.Add(path);
        // If the model returns no message, the exit code is refused.
        return message ? Report_(*message) : kKivConfigRefused;
    }
    // Paths are compared exactly, case included, unlike exception entries.
    for (size_t i = 0; i < list.Paths().size(); ++i) {
        if (list.Paths()[i] == path) {
            std::optional<UserMessage> message = list.Delete({i});
            return message ? Report_(*message) : kKivConfigRefused;
        }
    }
    return Refuse("'" + args[1] + "' is not in the backend-service list.");
}

int KivConfig::Level_(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "agent" && args[0] != "tool")) {
        std::fputs(kUsage, stderr);
        return kKivConfigRefused;
    }
    int position = -1;
    // Every position is tried, and a later match replaces an earlier one; a word matches by the
    // position's level number or by its name with case ignored.
    for (int candidate = 0; candidate < kSliderPositions; ++candidate) {
        const std::string number = std::to_string(PositionLevel(candidate));
        if (args[1] == number || EqualsIgnoreCase(platform::FromUtf8(args[1]),
                                                  platform::FromUtf8(PositionName(candidate)))) {
            position = candidate;
        }
    }
    if (position < 0) {
        return Refuse("'" + args[1] +
                      "' is not a log level (0-4, Off, Error, Warning, "
                      "Information or Debug).");
    }
    DiagnosticModel levels(iniFile_, {}, notify_);
    levels.Load();
    // The entry is selected first and the position is then set through EndScroll; Apply returns
    // the messages to report, and an empty list means success.
    levels.Select(args[0] == "agent" ? kAgentEntry : kToolEntry);
    levels.EndScroll(position);
    const std::vector<UserMessage> messages = levels.Apply();
    if (messages.empty()) {
        PrintText(stdout, LoadToolString(IDS_SAVE_SUCCESS));
        return kKivConfigOk;
    }
    // Only the first message decides the exit code.
    return Report_(messages.front());
}

int KivConfig::Box_(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs(kUsage, stderr);
        return kKivConfigRefused;
    }
    Ipv4Octets octets{};
    const bool any = args[0] == "0.0.0.0";
    if (!ParseDottedQuad(args[0], octets) || (!any && !IsValidHostAddress(octets))) {
        return Refuse(LoadToolString(IDS_INVALID_IP));
    }
    if (!platform::WritePrivateProfileStringW(u"Device", u"KestrixIp",
                                              FormatAddress(octets).c_str(), iniFile_.c_str())) {
        // If the write fails, the agent is not notified and the exit code is 2.
        return Report_(BoxMessage(IDS_SAVE_FAILED));
    }
    // The record carries the address as it goes on the wire: the first number first.
    uint32_t address = 0;
    std::memcpy(&address, octets.data(), sizeof address);
    if (!notify_.Notify(MakeBoxAddressChangedCommand(address))) {
        return Report_(SaveOutcomeMessage(false));
    }
    return Report_(SaveOutcomeMessage(true));
}

}  // namespace

bool IsReadOnlyKivConfigCommand(const std::vector<std::string>& args) {
    // Exactly one word is required, so any extra word makes the command line count as not
    // read-only.
    return args.size() == 1 && (args[0] == "status" || args[0] == "-h" || args[0] == "--help");
}

int RunKivConfig(const std::vector<std::string>& args, const std::u16string& iniFile) {
    bool notify = true;
    std::vector<std::string> rest;
    for (const std::string& arg : args) {
        // --no-notify is removed wherever it appears, and the remaining words keep their order.
        if (arg == "--no-notify") {
            notify = false;
        } else {
            rest.push_back(arg);
        }
    }
    KivConfig config(iniFile, notify);
    return config.Run(rest);
}
