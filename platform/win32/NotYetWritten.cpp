// Facilities of the Windows backend that are not written yet. Each fails with
// ERROR_CALL_NOT_IMPLEMENTED (or answers "nothing found"), so the programs link, start and report
// the gap in their logs instead of acting on invented facts. docs/ARCHITECTURE.md lists them; a
// facility leaves this file when its real form is written.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/DirectoryClient.h"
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

}  // namespace platform
