// The registrar on Windows: the provider file it names, and its command line over ws2_32's own
// catalog (under Wine a fixed list that the catalog functions never change).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver_register/DriverRegister.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "tests/support/TempDir.h"

namespace {

// What RunDriverRegister prints for `argument`.
std::string RegistrarOutput(const char* argument) {
    // The output goes to a real file so the test compares exactly the bytes RunDriverRegister
    // wrote; "wb" keeps each "\n" from becoming "\r\n".
    testsupport::TempDir dir;
    const std::string path = dir.file("out.txt");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    if (out == nullptr) {
        return {};
    }
    const char* argv[] = {"KivDriverRegister.exe", argument};
    // With no argument argc is 1 and only the program name counts, which is the usage case. Every
    // call, usage included, must return 0.
    EXPECT_EQ(RunDriverRegister(argument == nullptr ? 1 : 2, argv, out), 0);
    std::fclose(out);
    return testsupport::ReadFile(path);
}

TEST(WindowsDriverRegister, NamesKivDriverDllInItsOwnDirectory) {
    // The executable's full path cut before its last backslash, then "\KivDriver.dll".
    const std::u16string program = platform::GetModuleFileName();
    const size_t cut = program.rfind(u'\\');
    ASSERT_NE(cut, std::u16string::npos) << platform::ToUtf8(program);
    EXPECT_EQ(GetProviderPath(), program.substr(0, cut) + u"\\KivDriver.dll");
}

TEST(WindowsDriverRegister, ListsTheCatalogOfWs2_32) {
    // The expected text is built from the same catalog in the registrar's format: a protocol line,
    // then the entry id and chain length, then a blank line, followed by its closing line byte for
    // byte.
    std::string expected;
    for (const platform::WSAPROTOCOL_INFOW& info : EnumerateProviders()) {
        std::u16string name(info.szProtocol);
        expected += " Protocol: " + platform::ToUtf8(name) + " \n";
        expected += " CatalogEntryId: " + std::to_string(info.dwCatalogEntryId) +
                    "  ChainLen: " + std::to_string(info.ProtocolChain.ChainLen) + " \n\n";
    }
    EXPECT_FALSE(expected.empty()) << "every Windows host has TCP/IP entries";
    EXPECT_EQ(RegistrarOutput("q"), expected + " Query successully!^_^ \n");
}

TEST(WindowsDriverRegister, UninstallWithoutTheProviderChangesNothing) {
    const std::vector<platform::WSAPROTOCOL_INFOW> catalog = EnumerateProviders();
    for (const platform::WSAPROTOCOL_INFOW& info : catalog) {
        // Skipped when the provider is present, because "u" would really remove it from the host's
        // catalog.
        if (info.ProviderId == kProviderGuid) {
            GTEST_SKIP() << "the provider is installed on this host; the test would remove it";
        }
    }
    const size_t before = catalog.size();
    EXPECT_EQ(RegistrarOutput("u"), " Uninstall successully !\n");
    // Uninstalling an absent provider must leave the number of catalog entries as it was.
    EXPECT_EQ(EnumerateProviders().size(), before);
    EXPECT_EQ(RegistrarOutput(nullptr), "\n usage:KivDriverRegister.exe [i] [u] [q] \n");
    // An argument the registrar does not know, here an upper-case letter, prints nothing and still
    // returns 0.
    EXPECT_EQ(RegistrarOutput("I"), "");
}

}  // namespace
