// Where the catalog lives: the system directory (GetWindowsDirectory) and its test override.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/SystemDirectory.h"
#include "platform/WinsockCatalog.h"

namespace platform {
namespace {

// Saves KIV_SYSTEM_DIR on construction and restores or unsets it on destruction, so a test's
// changes never leak. Copying is deleted so the restore happens once.
class SystemDirectoryVariable {
  public:
    SystemDirectoryVariable() {
        if (const char* old = std::getenv("KIV_SYSTEM_DIR")) {
            previous_ = old;
        }
    }
    ~SystemDirectoryVariable() {
        if (previous_) {
            setenv("KIV_SYSTEM_DIR", previous_->c_str(), 1);
        } else {
            unsetenv("KIV_SYSTEM_DIR");
        }
    }
    SystemDirectoryVariable(const SystemDirectoryVariable&) = delete;
    SystemDirectoryVariable& operator=(const SystemDirectoryVariable&) = delete;

    void set(const char* value) {
        if (value == nullptr) {
            unsetenv("KIV_SYSTEM_DIR");
        } else {
            setenv("KIV_SYSTEM_DIR", value, 1);
        }
    }

  private:
    std::optional<std::string> previous_;
};

// A result of 512 or more means the directory did not fit, and an empty string is returned
// instead.
std::u16string WindowsDirectory() {
    char16_t buffer[512];
    uint32_t length = GetWindowsDirectoryW(buffer, 512);
    return length < 512 ? std::u16string(buffer, length) : std::u16string();
}

// Unset and empty both fall back to /etc/kiv, and trailing slashes are dropped except for the root
// itself. An invalid UTF-8 byte becomes U+FFFD in the UTF-16 directory, while the catalog path
// keeps the raw bytes.
TEST(WinsockCatalogPath, SystemDirectoryIsEtcKivUnlessOverridden) {
    SystemDirectoryVariable variable;
    struct Case {
        const char* value;
        std::u16string directory;
        std::string catalog;
    } cases[] = {
        {nullptr, u"/etc/kiv", "/etc/kiv/winsock.catalog"},
        {"", u"/etc/kiv", "/etc/kiv/winsock.catalog"},
        {"/tmp/sys", u"/tmp/sys", "/tmp/sys/winsock.catalog"},
        {"/tmp/sys//", u"/tmp/sys", "/tmp/sys/winsock.catalog"},
        {"/", u"/", "/winsock.catalog"},
        {"/tmp/r\xC3\xA9pertoire", u"/tmp/r\u00E9pertoire",
         "/tmp/r\xC3\xA9pertoire/winsock.catalog"},
        {"/tmp/bad\xFF", u"/tmp/bad\uFFFD", "/tmp/bad\xFF/winsock.catalog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        variable.set(c.value);
        EXPECT_EQ(WindowsDirectory(), c.directory);
        EXPECT_EQ(GetCatalogFilePath(), c.catalog);
    }
}

TEST(WinsockCatalogPath, ASmallBufferGetsTheSizeItNeeds) {
    SystemDirectoryVariable variable;
    variable.set("/tmp/sys");
    char16_t buffer[9] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    // "/tmp/sys" is 8 units plus a terminator, so a buffer of 8 gets the needed size 9 and is left
    // unwritten; with 9 units the call returns the length 8.
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 8), 9u);
    EXPECT_EQ(buffer[0], u'x');
    EXPECT_EQ(GetWindowsDirectoryW(nullptr, 0), 9u);
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 9), 8u);
    EXPECT_EQ(std::u16string(buffer), u"/tmp/sys");
    char narrow[8];
    // The UTF-8 form reports its needed size the same way.
    EXPECT_EQ(GetWindowsDirectoryUtf8(narrow, sizeof narrow), 9u);
}

}  // namespace
}  // namespace platform
