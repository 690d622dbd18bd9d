// Character-set conversions over MultiByteToWideChar / WideCharToMultiByte. The "ANSI" text is
// the system code page (CP_ACP); UTF-8 conversions refuse invalid input unless asked to be
// lenient, as the POSIX backend does.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Text.h"
#include "platform/win32/WideText.h"

namespace platform {

namespace {

bool ToWide(UINT codePage, DWORD flags, std::string_view in, std::u16string& out, uint32_t* error) {
    out.clear();
    if (in.empty()) {
        return true;
    }
    const int inLength = static_cast<int>(in.size());
    const int length = ::MultiByteToWideChar(codePage, flags, in.data(), inLength, nullptr, 0);
    if (length > 0) {
        out.resize(static_cast<size_t>(length));
        if (::MultiByteToWideChar(codePage, flags, in.data(), inLength,
                                  reinterpret_cast<wchar_t*>(out.data()), length) == length) {
            return true;
        }
    }
    if (error != nullptr) {
        *error = ::GetLastError();
    }
    out.clear();
    return false;
}

bool FromWide(UINT codePage, DWORD flags, std::u16string_view in, std::string& out,
              uint32_t* error) {
    out.clear();
    if (in.empty()) {
        return true;
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(in.data());
    const int inLength = static_cast<int>(in.size());
    // The code page of CP_ACP has no notion of invalid UTF-16: unmappable characters are
    // reported through usedDefault instead.
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultArg = codePage == CP_UTF8 ? nullptr : &usedDefault;
    const int length =
        ::WideCharToMultiByte(codePage, flags, wide, inLength, nullptr, 0, nullptr, usedDefaultArg);
    if (length > 0 && !usedDefault) {
        out.resize(static_cast<size_t>(length));
        if (::WideCharToMultiByte(codePage, flags, wide, inLength, out.data(), length, nullptr,
                                  nullptr) == length) {
            return true;
        }
    }
    if (error != nullptr) {
        *error = usedDefault ? ERROR_NO_UNICODE_TRANSLATION : ::GetLastError();
    }
    out.clear();
    return false;
}

}  // namespace

bool WideToAnsi(std::u16string_view in, std::string& out, uint32_t* error) {
    return FromWide(CP_ACP, 0, in, out, error);
}

bool AnsiToWide(std::string_view in, std::u16string& out, uint32_t* error) {
    return ToWide(CP_ACP, MB_ERR_INVALID_CHARS, in, out, error);
}

bool WideToUtf8(std::u16string_view in, std::string& out, uint32_t* error) {
    return FromWide(CP_UTF8, WC_ERR_INVALID_CHARS, in, out, error);
}

bool Utf8ToWide(std::string_view in, std::u16string& out, uint32_t* error) {
    return ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, in, out, error);
}

std::string ToUtf8(std::u16string_view in) {
    std::string out;
    FromWide(CP_UTF8, 0, in, out, nullptr);  // without the flag, bad input becomes U+FFFD
    return out;
}

std::u16string FromUtf8(std::string_view in) {
    std::u16string out;
    ToWide(CP_UTF8, 0, in, out, nullptr);
    return out;
}

namespace win32 {

std::wstring Wide(std::string_view utf8) {
    std::u16string wide = FromUtf8(utf8);
    return std::wstring(reinterpret_cast<const wchar_t*>(wide.data()), wide.size());
}

std::string Narrow(std::wstring_view text) {
    return ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace win32

}  // namespace platform
