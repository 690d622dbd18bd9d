/*
 * Starts a test program with its standard output sent into an anonymous pipe, and collects that
 * output once the program has ended. Start creates the pipe, passes only its write end to the
 * child, and keeps the process handle, the read end and the pid. Wait is the only place that ends
 * the process and releases both handles: it waits, kills the child on timeout, then drains the
 * pipe into output_. The destructor runs Wait with a 10-second limit while a process is still
 * held.
 */
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "tests/windows/ChildProcess.h"

#include <vector>

#include "platform/Module.h"
#include "platform/Thread.h"
#include "platform/win32/WideText.h"

namespace testsupport {

ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        Wait(10000);
    }
}

bool ChildProcess::Start(const std::u16string& program, const std::u16string& arguments,
                         const std::u16string& directory) {
    // The pipe is made inheritable so the child gets writeEnd through CreateProcessW's TRUE
    // inherit flag; the read end's inherit flag is then cleared so the child never holds the
    // reading side.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return false;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    // The program is quoted so that a path containing spaces stays a single first argument.
    std::wstring commandLine =
        L"\"" + platform::win32::Wide(program) + L"\" " + platform::win32::Wide(arguments);
    // CreateProcessW may write into its command-line buffer, so it gets a writable, NUL-terminated
    // copy.
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(L'\0');
    const std::wstring workDir = platform::win32::Wide(directory);
    PROCESS_INFORMATION information{};
    // An empty directory becomes nullptr, so the child starts in this process's current directory.
    // The parent's write end is then closed whether or not the child started, leaving the child as
    // the pipe's only writer, so reading ends when it exits.
    const BOOL started = ::CreateProcessW(
        platform::win32::Wide(program).c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0,
        nullptr, workDir.empty() ? nullptr : workDir.c_str(), &startup, &information);
    ::CloseHandle(writeEnd);
    if (!started) {
        ::CloseHandle(readEnd);
        return false;
    }
    ::CloseHandle(information.hThread);
    process_ = information.hProcess;
    output_pipe_ = readEnd;
    pid_ = information.dwProcessId;
    return true;
}

bool ChildProcess::Running() const {
    // A zero timeout only polls: WAIT_TIMEOUT means the process object is not yet signalled.
    return process_ != nullptr && ::WaitForSingleObject(process_, 0) == platform::WAIT_TIMEOUT;
}

int ChildProcess::Wait(uint32_t timeoutMs) {
    if (process_ == nullptr) {
        return -1;
    }
    int result = -1;
    // On timeout the child is killed with code 255 and given up to 10 s to end, while the result
    // stays -1.
    if (::WaitForSingleObject(process_, timeoutMs) == platform::WAIT_TIMEOUT) {
        ::TerminateProcess(process_, 255);
        ::WaitForSingleObject(process_, 10000);
    } else {
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        result = static_cast<int>(code);
    }
    char buffer[4096];
    DWORD got = 0;
    // Reading stops when ReadFile fails, as it does once the child's write end is closed and the
    // pipe is empty, or when it returns 0 bytes.
    while (::ReadFile(output_pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output_.append(buffer, got);
    }
    ::CloseHandle(output_pipe_);
    ::CloseHandle(process_);
    // Cleared so that a later Wait, or the destructor, returns -1 without touching the closed
    // handles.
    output_pipe_ = nullptr;
    process_ = nullptr;
    return result;
}

std::u16string TestProgram(const std::u16string& name) {
    // The name is appended as it is, with no separator added here.
    return platform::GetModuleDirectory() + name;
}

}  // namespace testsupport
