// Runs one identity query and prints its answer as "key=value" lines, then the log lines it
// wrote as "log: LEVEL: message". The tests start it with a user database of their own
// (nss_wrapper), which has to be in place before a program starts.
//
//   identity_probe session <wsid> [account]   the logon processing entry point
//   identity_probe groups <wsid>              the session's groups (token route, then the
//                                             security authority route)
//   identity_probe wts <wsid>                 the session's account and token
//   identity_probe uid <uid> | gid <gid>      the name and domain of an id
//   identity_probe user <name> | group <name> the id of a name
//   identity_probe membership <uid>           the groups the database gives an account
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/identity/SessionIdentity.h"
#include "agent/identity/UserInfo.h"
#include "platform/AccountNames.h"
#include "platform/SessionUser.h"
#include "platform/SystemError.h"
#include "platform/Text.h"
#include "platform/posix/AccountUid.h"
#include "tests/support/LogCapture.h"

namespace {

void Print(const char* key, const std::u16string& value) {
    std::printf("%s=%s\n", key, platform::ToUtf8(value).c_str());
}

void Print(const char* key, unsigned long long value) {
    std::printf("%s=%llu\n", key, value);
}

uint32_t Number(const char* text) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

int Session(int argc, char** argv) {
    SessionIdentity identity;
    const bool ok = QuerySessionIdentity(Number(argv[2]),
                                         argc > 3 ? platform::FromUtf8(argv[3]) : u"", identity);
    Print("result", ok);
    Print("user", identity.userName);
    Print("domain", identity.domain);
    Print("dns", identity.dnsDomain);
    Print("local", identity.local);
    Print("cross", identity.crossDomain);
    Print("groups", identity.groups);
    return 0;
}

int Groups(char** argv) {
    UserInfo info;
    info.SetSessionId(Number(argv[2]));
    Print("result", info.QueryUserGroup());
    Print("groups", info.groups);
    return 0;
}

int Wts(char** argv) {
    const uint32_t wsid = Number(argv[2]);
    std::u16string text;
    const bool named = platform::WTSQuerySessionInformationW(wsid, platform::WTSUserName, text);
    Print("user.result", named);
    Print(named ? "user" : "user.error",
          named ? text : platform::FromUtf8(std::to_string(platform::GetLastError())));
    const bool domain = platform::WTSQuerySessionInformationW(wsid, platform::WTSDomainName, text);
    Print("domain.result", domain);
    if (domain) {
        Print("domain", text);
    }
    platform::UserToken token;
    const bool tokenRead = platform::WTSQueryUserToken(wsid, token);
    Print("token.result", tokenRead);
    std::vector<platform::AccountId> gids;
    if (tokenRead && platform::GetTokenGroups(token, gids)) {
        std::string list;
        for (const platform::AccountId& gid : gids) {
            list += (list.empty() ? "" : ",") + std::string(gid.Text().c_str());
        }
        std::printf("token.uid=%s\ntoken.groups=%s\n", token.User().Text().c_str(), list.c_str());
    }
    return 0;
}

int Account(const std::string& command, const char* argument) {
    platform::AccountNames names;
    if (!names.Open()) {
        Print("open.error", platform::GetLastError());
        return 1;
    }
    bool ok = false;
    platform::TranslatedName translated;
    platform::AccountId found;
    std::vector<platform::AccountId> gids;
    if (command == "uid") {
        ok = names.LookupUserId(platform::AccountOfUid(Number(argument)), translated);
    } else if (command == "gid") {
        ok = names.LookupGroupId(platform::AccountOfUid(Number(argument)), translated);
    } else if (command == "user") {
        ok = names.LookupAccountName(platform::FromUtf8(argument), found);
    } else if (command == "group") {
        ok = names.LookupGroupName(platform::FromUtf8(argument), found);
    } else if (command == "membership") {
        ok = names.GetAccountGroups(platform::AccountOfUid(Number(argument)), gids);
    } else {
        return 2;
    }
    const uint32_t error = platform::GetLastError();
    Print("result", ok);
    if (!ok) {
        Print("error", error);
    } else if (command == "uid" || command == "gid") {
        Print("name", translated.name);
        Print("domain", translated.domain);
        Print("use", translated.use);
    } else if (command == "user" || command == "group") {
        std::printf("%s=%s\n", command == "user" ? "uid" : "gid", found.Text().c_str());
    } else {
        std::string list;
        for (const platform::AccountId& id : gids) {
            list += (list.empty() ? "" : ",") + std::string(id.Text().c_str());
        }
        std::printf("groups=%s\n", list.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: identity_probe <command> <argument> [account]\n");
        return 2;
    }
    testsupport::LogCapture log;
    const std::string command = argv[1];
    int code = 2;
    if (command == "session") {
        code = Session(argc, argv);
    } else if (command == "groups") {
        code = Groups(argv);
    } else if (command == "wts") {
        code = Wts(argv);
    } else {
        code = Account(command, argv[2]);
    }
    for (const std::string& line : log.Lines()) {
        std::printf("log: %s\n", line.c_str());
    }
    return code;
}
