// The agent's runtime directory on Windows: "Kiv" under the ProgramData known folder. ProgramData
// lets every user create folders and files, so the agent gives the directory a protected DACL
// (SYSTEM and Administrators full control, authenticated users read only) and accepts an
// existing one only when it is a real directory owned by SYSTEM, Administrators or the caller:
// nothing a user planted there (the single-instance guard, the status file) is ever used.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <aclapi.h>
#include <shlobj.h>

#include "platform/Module.h"
#include "platform/RuntimeDirectory.h"
#include "platform/win32/TrustedOwner.h"
#include "platform/win32/WideText.h"

namespace platform {

namespace {

// Inherited by the files created inside (OI, CI); users may list and read, not create or change.
constexpr wchar_t kDirectorySecurity[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;AU)";

class LocalMemory {
  public:
    ~LocalMemory() {
        if (memory_ != nullptr) {
            ::LocalFree(memory_);
        }
    }
    PSECURITY_DESCRIPTOR* Out() { return &memory_; }
    PSECURITY_DESCRIPTOR Get() const { return memory_; }

  private:
    PSECURITY_DESCRIPTOR memory_ = nullptr;
};

}  // namespace

std::string RuntimeDirectoryPath() {
    std::string root;
    if (GetSecureEnvironment("KIV_RUN_DIR", root) && !root.empty()) {
        return root;
    }
    // The known folder, not the %ProgramData% variable: a service's environment and a user's
    // may name different directories (Wine gives services C:\users\Public), and the agent and
    // the tools that read its status must meet in one place.
    std::string base = "C:\\ProgramData";
    PWSTR folder = nullptr;
    if (SUCCEEDED(
            ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &folder))) {
        base = win32::Narrow(folder);
    }
    ::CoTaskMemFree(folder);
    return base + "\\Kiv";
}

bool PrepareRuntimeDirectory() {
    const std::wstring path = win32::Wide(RuntimeDirectoryPath());
    LocalMemory wanted;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDirectorySecurity, SDDL_REVISION_1,
                                                                wanted.Out(), nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, wanted.Get(), FALSE};
    if (::CreateDirectoryW(path.c_str(), &attributes)) {
        return true;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    // An existing one: a directory, not a junction or link to somewhere else, of a trusted owner.
    const DWORD kind = ::GetFileAttributesW(path.c_str());
    if (kind == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((kind & FILE_ATTRIBUTE_DIRECTORY) == 0 || (kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::SetLastError(ERROR_DIRECTORY);
        return false;
    }
    PSID owner = nullptr;
    LocalMemory current;
    const DWORD read =
        ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, current.Out());
    if (read != ERROR_SUCCESS) {
        ::SetLastError(read);
        return false;
    }
    if (!win32::IsTrustedOwner(owner)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Ours: its DACL becomes the protected one again, whatever an earlier install left.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(wanted.Get(), &present, &dacl, &defaulted)) {
        return false;
    }
    const DWORD written =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr);
    if (written != ERROR_SUCCESS) {
        ::SetLastError(written);
        return false;
    }
    return true;
}

std::string RuntimeFilePath(const char* name) {
    return RuntimeDirectoryPath() + "\\" + name;
}

}  // namespace platform
