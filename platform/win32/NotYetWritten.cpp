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
#include "platform/CrashSupport.h"
#include "platform/PortTable.h"
#include "platform/Process.h"
#include "platform/RecordChannel.h"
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

// The driver channel (the named mapping, events and mutex).
struct RecordChannelSender::State {};
RecordChannelSender::RecordChannelSender(std::u16string) : state_(nullptr) {}
RecordChannelSender::~RecordChannelSender() = default;
bool RecordChannelSender::Open() {
    return NotImplemented();
}
void RecordChannelSender::Close() {}
HandoverResult RecordChannelSender::Handover(const void*, size_t, uint32_t, SOCKET, uint32_t,
                                             uint32_t, uint32_t& error) {
    error = ERROR_CALL_NOT_IMPLEMENTED;
    return HandoverResult::NotOpen;
}
struct RecordChannelReceiver::State {};
RecordChannelReceiver::RecordChannelReceiver(std::u16string) : state_(nullptr) {}
RecordChannelReceiver::~RecordChannelReceiver() = default;
bool RecordChannelReceiver::Create() {
    return NotImplemented();
}
void RecordChannelReceiver::Close() {}
bool RecordChannelReceiver::IsOpen() const {
    return false;
}
RecordChannelReceiver::NextResult RecordChannelReceiver::Next(uint32_t timeoutMs,
                                                              ChannelDelivery&) {
    ::Sleep(timeoutMs == INFINITE ? 1000 : timeoutMs);
    return NextResult::Timeout;
}
void RecordChannelReceiver::Answer(const ChannelDelivery&, uint32_t) {}
size_t RecordChannelReceiver::SenderCount() const {
    return 0;
}
// The crash handler (SetUnhandledExceptionFilter, MiniDumpWriteDump).
bool InstallCrashSignal(CrashSignal, CrashSignalHandler) {
    return NotImplemented();
}
bool IsCrashSignalUnhandled(CrashSignal) {
    return true;
}
bool InstallCrashSignalWhereUnhandled(CrashSignal, CrashSignalHandler) {
    return NotImplemented();
}
bool RestoreCrashSignal(CrashSignal) {
    return true;
}
bool InstallCrashStack(CrashStack&) {
    return true;  // Windows runs exception filters on the faulting thread's own stack
}
void RemoveCrashStack(CrashStack&) {}
bool PrepareMinidump() {
    return NotImplemented();
}
void ReleaseMinidump() {}
bool WriteMinidump(const char*, uint32_t, const CrashException*, DumpFileMode) {
    return NotImplemented();
}
bool IsCrashSentByOtherProcess(const CrashException&) {
    return false;
}
bool RunsWithElevatedRights() {
    return false;
}
int64_t GetCrashUnixTime() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - 116444736000000000LL) / 10000000;
}
uint32_t GetCrashThreadId() {
    return ::GetCurrentThreadId();
}
void CrashSleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}
void CrashExitProcess(uint32_t exitCode) {
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    ::ExitProcess(exitCode);
}

}  // namespace platform
