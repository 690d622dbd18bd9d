// Facilities of the Windows backend that are not written yet. Each fails with
// ERROR_CALL_NOT_IMPLEMENTED (or answers "nothing found"), so the programs link, start and report
// the gap in their logs instead of acting on invented facts. docs/ARCHITECTURE.md lists them; a
// facility leaves this file when its real form is written.
//
// Most of them still carry the POSIX identity shape (uids, {uid, inode} socket owners): they wait
// for the opaque account type that a SID fills on Windows.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/AccountNames.h"
#include "platform/DirectoryClient.h"
#include "platform/PortTable.h"
#include "platform/Process.h"
#include "platform/SessionNotification.h"
#include "platform/SessionUser.h"
#include "platform/SocketTable.h"
#include "platform/Thread.h"

namespace platform {

namespace {

bool NotImplemented() {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

}  // namespace

// Account names by SID (LookupAccountSidW, LookupAccountNameW, the token's groups).
bool AccountNames::Open() {
    return NotImplemented();
}
bool AccountNames::LookupUserId(uint32_t, TranslatedName&) const {
    return NotImplemented();
}
bool AccountNames::LookupGroupId(uint32_t, TranslatedName&) const {
    return NotImplemented();
}
bool AccountNames::LookupAccountName(std::u16string_view, uint32_t&, uint32_t&) const {
    return NotImplemented();
}
bool AccountNames::LookupGroupName(std::u16string_view, uint32_t&) const {
    return NotImplemented();
}
bool AccountNames::GetAccountGroups(uint32_t, std::vector<uint32_t>&) const {
    return NotImplemented();
}
TranslatedName AccountNames::Split(std::string_view databaseName, uint32_t, SidNameUse use) const {
    return TranslatedName{std::u16string(databaseName.begin(), databaseName.end()), {}, use};
}

// Process accounts (the process token's user SID).
bool GetProcessUserId(uint32_t, uint32_t&) {
    return NotImplemented();
}
bool LookupAccountUid(uint32_t, std::u16string&) {
    return NotImplemented();
}
uint32_t GetFirstUserUid() {
    NotImplemented();
    return 0;
}

// Socket owners (GetExtendedTcpTable with owning pids).
bool FindTcpPortOwner(uint16_t, PortEnd, SocketOwner&) {
    return NotImplemented();
}
bool FindUdpPortOwner(uint16_t, SocketOwner&) {
    return NotImplemented();
}
bool FindTcpPortOwnerFrom(SocketTableSource, uint16_t, PortEnd, SocketOwner&) {
    return NotImplemented();
}
bool FindUdpPortOwnerFrom(SocketTableSource, uint16_t, SocketOwner&) {
    return NotImplemented();
}
bool FindConnectionOwner(int, uint32_t, uint16_t, uint32_t, uint16_t, SocketOwner&) {
    return NotImplemented();
}
uint32_t FindSocketProcess(const SocketOwner&) {
    NotImplemented();
    return 0;
}
bool FindTcpSocket(uint32_t, uint16_t, uint32_t, uint16_t, SocketOwner&) {
    return NotImplemented();
}
bool FindTcpSocketFrom(SocketTableSource, uint32_t, uint16_t, uint32_t, uint16_t, SocketOwner&) {
    return NotImplemented();
}
bool IsAdministratorSocket(const SocketOwner&) {
    return false;
}

// Sessions (WTSQuerySessionInformationW, WTSQueryUserToken, GetTokenInformation).
bool WTSQuerySessionInformationW(uint32_t, WtsInfoClass, std::u16string&) {
    return NotImplemented();
}
bool GetSessionUserId(uint32_t, uint32_t&) {
    return NotImplemented();
}
bool WTSQueryUserToken(uint32_t, UserToken&) {
    return NotImplemented();
}
bool GetTokenGroups(const UserToken&, std::vector<uint32_t>&) {
    return NotImplemented();
}

// Session notifications (WTSRegisterSessionNotification on a message-only window).
class SessionNotification::Watch {};
bool IsSessionSourceReady() {
    return false;
}
SessionNotification::SessionNotification() = default;
SessionNotification::~SessionNotification() = default;
bool SessionNotification::Register(uint32_t) {
    return NotImplemented();
}
void SessionNotification::Unregister() {}
bool SessionNotification::IsRegistered() const {
    return false;
}
bool SessionNotification::Peek(SessionChange&) {
    return false;
}
uint32_t SessionNotification::Wait(uint32_t milliseconds) {
    ::Sleep(milliseconds == INFINITE ? 1000 : milliseconds);
    return WAIT_TIMEOUT;
}

// Directory groups (wldap32).
DirectoryConnection::~DirectoryConnection() = default;
bool DirectoryConnection::Open(std::string_view, std::string_view, const DirectoryCredentials&) {
    error_ = -1;
    return NotImplemented();
}
bool DirectoryConnection::OpenGlobalCatalog(std::string_view, const DirectoryCredentials&) {
    error_ = -1;
    return NotImplemented();
}
void DirectoryConnection::Close() {}
bool DirectoryConnection::Search(std::string_view, DirectoryScope, std::string_view,
                                 const std::vector<std::string>&, std::vector<DirectoryEntry>&,
                                 size_t) {
    return NotImplemented();
}
bool DirectoryConnection::ReadRootDse(const std::vector<std::string>&, DirectoryEntry&) {
    return NotImplemented();
}
std::string DirectoryConnection::LastErrorText() const {
    return DirectoryErrorText(error_);
}
std::string DirectoryErrorText(int) {
    return "the directory client is not written for Windows yet";
}
const std::vector<std::string>* DirectoryEntry::Find(std::string_view name) const {
    for (const DirectoryAttribute& attribute : attributes) {
        if (attribute.name.size() == name.size() &&
            ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, attribute.name.data(),
                             static_cast<int>(attribute.name.size()), name.data(),
                             static_cast<int>(name.size())) == CSTR_EQUAL) {
            return &attribute.values;
        }
    }
    return nullptr;
}

}  // namespace platform
