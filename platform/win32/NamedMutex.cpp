// Named mutexes and the agent's single-instance guard over kernel objects and file locks. A
// HANDLE is kept in the classes' int member: Windows handles are 32-bit values even in 64-bit
// processes (so that 32- and 64-bit processes can share them), and -1 is never a live handle.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/InstanceLock.h"
#include "platform/NamedMutex.h"
#include "platform/win32/TrustedOwner.h"
#include "platform/win32/WideText.h"

namespace platform {

namespace {

int ToInt(HANDLE handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

HANDLE ToHandle(int value) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

}  // namespace

NamedMutex::~NamedMutex() {
    close();
}

bool NamedMutex::create(const std::u16string& name, bool& alreadyExisted) {
    close();
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, win32::Wide(name).c_str());
    if (mutex == nullptr) {
        return false;
    }
    alreadyExisted = ::GetLastError() == ERROR_ALREADY_EXISTS;
    fd_ = ToInt(mutex);
    return true;
}

void NamedMutex::close() {
    if (fd_ >= 0) {
        ::CloseHandle(ToHandle(fd_));
        fd_ = -1;
    }
}

InstanceLock::~InstanceLock() {
    close();
}

bool InstanceLock::create(const std::string& path, bool& alreadyHeld) {
    close();
    HANDLE file = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A holder that opened the file without sharing counts as holding it.
        alreadyHeld = ::GetLastError() == ERROR_SHARING_VIOLATION;
        return alreadyHeld;
    }
    // A guard file another account owns (left from before the directory was the agent's own)
    // could be held by that account to keep the agent from starting.
    if (!win32::HasTrustedOwner(file)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        ::SetLastError(error);
        return false;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION) {
            alreadyHeld = true;
            return true;
        }
        ::SetLastError(error);
        return false;
    }
    alreadyHeld = false;
    fd_ = ToInt(file);
    return true;
}

void InstanceLock::close() {
    if (fd_ >= 0) {
        ::CloseHandle(ToHandle(fd_));  // the system drops the lock with the handle
        fd_ = -1;
    }
}

}  // namespace platform
