// Facilities of the Windows backend that are not written yet. Each fails with
// ERROR_CALL_NOT_IMPLEMENTED (or answers "nothing found"), so the programs link, start and report
// the gap in their logs instead of acting on invented facts. docs/ARCHITECTURE.md lists them; a
// facility leaves this file when its real form is written.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/CrashSupport.h"
#include "platform/DirectoryClient.h"
#include "platform/RecordChannel.h"
#include "platform/Thread.h"

namespace platform {

namespace {

bool NotImplemented() {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

}  // namespace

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
