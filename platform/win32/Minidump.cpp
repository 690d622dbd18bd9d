// The minidump writer: the system's MiniDumpWriteDump, run by a thread started when the crash
// handler is installed. The faulting thread only fills in the request and waits: after a stack
// overflow it has little stack left, and the writer loads nothing and starts no thread at crash
// time (either could wait for the loader lock the faulting thread may hold). dbghelp.dll is
// loaded from the system directory, never from the program's own.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <atomic>
#include <new>

#include "platform/CrashSupport.h"
#include "platform/Thread.h"

namespace platform {

namespace {

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);

// What abort() reports: the dump of a crash without a fault record says so.
constexpr DWORD kFatalAppExit = 0x40000015;
// A full-memory dump of a large process takes a while; a writer stuck longer is given up.
constexpr DWORD kDumpWaitMs = 120000;
constexpr size_t kMaxPath = 32768;

struct Writer {
    HMODULE library = nullptr;
    MiniDumpWriteDumpFunction write = nullptr;
    HANDLE thread = nullptr;
    HANDLE request = nullptr;
    HANDLE done = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> busy{false};
    // The request, filled by the faulting thread.
    char path[kMaxPath];
    DWORD threadId = 0;
    DWORD dumpType = 0;
    DumpFileMode mode = DumpFileMode::Replace;
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{};
    bool written = false;
};

std::atomic<Writer*> g_writer{nullptr};

bool WriteRequested(Writer& writer) {
    wchar_t path[kMaxPath];
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, writer.path, -1, path,
                              static_cast<int>(kMaxPath)) == 0) {
        return false;
    }
    // Not shared while written; a link at the name is opened as itself, never followed.
    const DWORD disposition = writer.mode == DumpFileMode::New ? CREATE_NEW : CREATE_ALWAYS;
    HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(file);
        return false;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = writer.threadId;
    exception.ExceptionPointers = &writer.pointers;
    exception.ClientPointers = FALSE;  // the pointers are this process's own
    const BOOL written =
        writer.write(::GetCurrentProcess(), ::GetCurrentProcessId(), file,
                     static_cast<MINIDUMP_TYPE>(writer.dumpType), &exception, nullptr, nullptr);
    ::CloseHandle(file);
    return written != FALSE;
}

DWORD WINAPI ThreadWriteMinidump(void* parameter) {
    auto& writer = *static_cast<Writer*>(parameter);
    for (;;) {
        ::WaitForSingleObject(writer.request, INFINITE);
        if (writer.stopping.load()) {
            return 0;
        }
        writer.written = WriteRequested(writer);
        ::SetEvent(writer.done);
    }
}

void Destroy(Writer* writer) {
    if (writer->thread != nullptr) {
        writer->stopping.store(true);
        ::SetEvent(writer->request);
        ::WaitForSingleObject(writer->thread, INFINITE);
        ::CloseHandle(writer->thread);
    }
    for (HANDLE event : {writer->request, writer->done}) {
        if (event != nullptr) {
            ::CloseHandle(event);
        }
    }
    if (writer->library != nullptr) {
        ::FreeLibrary(writer->library);
    }
    delete writer;
}

HMODULE LoadSystemDbghelp() {
    wchar_t path[MAX_PATH + 16];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return nullptr;
    }
    const wchar_t name[] = L"\\dbghelp.dll";
    for (size_t i = 0; i < sizeof name / sizeof name[0]; ++i) {
        path[length + i] = name[i];
    }
    return ::LoadLibraryW(path);
}

}  // namespace

bool PrepareMinidump() {
    if (g_writer.load() != nullptr) {
        return true;
    }
    auto* writer = new (std::nothrow) Writer;
    if (writer == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    writer->library = LoadSystemDbghelp();
    if (writer->library != nullptr) {
        writer->write = reinterpret_cast<MiniDumpWriteDumpFunction>(
            reinterpret_cast<void*>(::GetProcAddress(writer->library, "MiniDumpWriteDump")));
    }
    if (writer->write != nullptr) {
        writer->request = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        writer->done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    if (writer->request != nullptr && writer->done != nullptr) {
        writer->thread = ::CreateThread(nullptr, 0, &ThreadWriteMinidump, writer, 0, nullptr);
    }
    if (writer->thread == nullptr) {
        const DWORD error = ::GetLastError();
        Destroy(writer);
        ::SetLastError(error);
        return false;
    }
    Writer* expected = nullptr;
    if (!g_writer.compare_exchange_strong(expected, writer)) {
        Destroy(writer);  // another thread prepared one meanwhile
    }
    return true;
}

void ReleaseMinidump() {
    Writer* writer = g_writer.exchange(nullptr);
    if (writer != nullptr) {
        Destroy(writer);
    }
}

bool WriteMinidump(const char* path, uint32_t dumpType, const CrashException* exception,
                   DumpFileMode mode) {
    Writer* writer = g_writer.load();
    if (writer == nullptr || path == nullptr || writer->busy.exchange(true)) {
        return false;
    }
    size_t length = 0;
    while (path[length] != '\0' && length + 1 < kMaxPath) {
        writer->path[length] = path[length];
        ++length;
    }
    if (path[length] != '\0') {
        writer->busy.store(false);
        return false;
    }
    writer->path[length] = '\0';
    writer->threadId = ::GetCurrentThreadId();
    writer->dumpType = dumpType;
    writer->mode = mode;
    if (exception != nullptr && exception->record != nullptr && exception->context != nullptr) {
        writer->record = *static_cast<const EXCEPTION_RECORD*>(exception->record);
        writer->context = *static_cast<const CONTEXT*>(exception->context);
    } else {
        // No fault record: the registers are those of this very call, and the dump reports
        // the abort the runtime would have ended the process with.
        ::RtlCaptureContext(&writer->context);
        writer->record = EXCEPTION_RECORD{};
        writer->record.ExceptionCode = kFatalAppExit;
#if defined(__x86_64__)
        writer->record.ExceptionAddress = reinterpret_cast<void*>(writer->context.Rip);
#else
        writer->record.ExceptionAddress = reinterpret_cast<void*>(writer->context.Eip);
#endif
    }
    writer->pointers.ExceptionRecord = &writer->record;
    writer->pointers.ContextRecord = &writer->context;
    writer->written = false;
    ::SetEvent(writer->request);
    const bool finished = ::WaitForSingleObject(writer->done, kDumpWaitMs) == WAIT_OBJECT_0;
    const bool written = finished && writer->written;
    writer->busy.store(false);
    return written;
}

}  // namespace platform
