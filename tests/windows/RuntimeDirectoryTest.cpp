// The agent's runtime directory on Windows: under ProgramData every user may create folders and
// files, so the directory gets a protected DACL that lets users read only, and one that another
// account owns, or that is no directory, is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/InstanceLock.h"
#include "platform/RuntimeDirectory.h"
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h before the SDK's ACL header)
#include <aclapi.h>

#include "tests/support/TempDir.h"

namespace {

// Sets the process variable KIV_RUN_DIR to a chosen path for one scope; the tests below rely on it
// to point PrepareRuntimeDirectory and RuntimeFilePath at a temporary directory.
class RunDirectory {
  public:
    explicit RunDirectory(const std::filesystem::path& path) {
        ::SetEnvironmentVariableW(L"KIV_RUN_DIR", path.wstring().c_str());
    }
    // Passing nullptr deletes the variable rather than leaving it empty, so a later test in the
    // same process does not inherit this path.
    ~RunDirectory() { ::SetEnvironmentVariableW(L"KIV_RUN_DIR", nullptr); }
};

// Writes the SID into the caller's buffer and returns a pointer into it, so the result lives only
// as long as that buffer; it is nullptr when creation fails.
PSID WellKnown(WELL_KNOWN_SID_TYPE type, BYTE (&buffer)[SECURITY_MAX_SID_SIZE]) {
    DWORD size = sizeof buffer;
    return ::CreateWellKnownSid(type, nullptr, buffer, &size) ? buffer : nullptr;
}

// The rights the directory's DACL gives `who`, allowed entries only, inherited ones included.
ACCESS_MASK RightsOf(const std::filesystem::path& path, WELL_KNOWN_SID_TYPE who) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The DACL pointer points into the descriptor, so the descriptor is freed only after the loop
    // has read every entry.
    EXPECT_EQ(
        ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor),
        static_cast<DWORD>(ERROR_SUCCESS));
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    const PSID sid = WellKnown(who, buffer);
    ACCESS_MASK rights = 0;
    // Only allowed entries count, and the masks of all of them for the SID are ORed, e.g. one
    // entry granting read and an inherited one granting FILE_ADD_FILE give both bits.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (::GetAce(dacl, i, &entry) &&
            static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            // SidStart is the first field of the SID stored inline in the entry, so its address is
            // the SID itself.
            if (::EqualSid(&allowed->SidStart, sid)) {
                rights |= allowed->Mask;
            }
        }
    }
    ::LocalFree(descriptor);
    return rights;
}

// Any of these bits lets an account add, change or delete content or take over the DACL or owner;
// the generic bits are listed because an entry may hold them unmapped.
constexpr ACCESS_MASK kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA |
                                     FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                                     FILE_DELETE_CHILD | GENERIC_WRITE | GENERIC_ALL;

void ExpectUsersCannotWrite(const std::filesystem::path& path) {
    // A write grant to any one of these three well-known groups would reach ordinary accounts, so
    // each is checked on its own.
    for (WELL_KNOWN_SID_TYPE who : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
        EXPECT_EQ(RightsOf(path, who) & kWriteRights, 0u) << "well-known SID " << who;
    }
}

TEST(WindowsRuntimeDirectory, IsCreatedAndTakenBackWithADaclThatLetsUsersOnlyRead) {
    testsupport::TempDir temp;
    const std::filesystem::path path = temp.path() / "Kiv";
    RunDirectory run(path);

    ASSERT_TRUE(platform::PrepareRuntimeDirectory()) << ::GetLastError();
    ExpectUsersCannotWrite(path);

    // One of an earlier install that let everyone create files: its DACL is the agent's again.
    std::filesystem::remove(path);
    // The directory already exists here with a full-access, inheritable entry for everyone, so the
    // second PrepareRuntimeDirectory call must replace that DACL rather than accept the directory
    // as it is.
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
    // The descriptor is needed only while CreateDirectoryW runs, which is why it is freed right
    // after.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
    ASSERT_TRUE(::CreateDirectoryW(path.wstring().c_str(), &attributes));
    ::LocalFree(open);
    ASSERT_TRUE(platform::PrepareRuntimeDirectory()) << ::GetLastError();
    ExpectUsersCannotWrite(path);

    // And the guard inside it works as before.
    platform::InstanceLock first;
    platform::InstanceLock second;
    bool held = true;
    // The test expects held to be false for the first lock and true for a second one taken while
    // the first is still alive.
    ASSERT_TRUE(first.create(platform::RuntimeFilePath("agent.lock"), held));
    EXPECT_FALSE(held);
    ASSERT_TRUE(second.create(platform::RuntimeFilePath("agent.lock"), held));
    EXPECT_TRUE(held);
}

TEST(WindowsRuntimeDirectory, WhatIsNoDirectoryOrAnotherAccountsIsRefused) {
    testsupport::TempDir temp;
    {
        // A plain file at the runtime path must be refused with ERROR_DIRECTORY, not used or
        // replaced.
        const std::filesystem::path path = temp.path() / "file";
        std::ofstream(path) << "planted";
        RunDirectory run(path);
        EXPECT_FALSE(platform::PrepareRuntimeDirectory());
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    }
    {
        const std::filesystem::path path = temp.path() / "users";
        std::filesystem::create_directory(path);
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        // Making Users the owner needs rights the process may lack, so the result is confirmed by
        // reading the owner back.
        const DWORD given = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.wstring().c_str()),
                                                    SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                                    WellKnown(WinBuiltinUsersSid, buffer), nullptr,
                                                    nullptr, nullptr);
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // kept is true only if the set succeeded and the stored owner really is Users; LocalFree
        // accepts the null descriptor left when the read is skipped.
        const bool kept = given == ERROR_SUCCESS &&
                          ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                                                  OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                                  nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                          ::IsWellKnownSid(owner, WinBuiltinUsersSid);
        ::LocalFree(descriptor);
        if (!kept) {
            // (Wine keeps no owner but the caller's.)
            GTEST_SKIP() << "this host does not give a directory to another owner: " << given;
        }
        RunDirectory run(path);
        // A directory owned by another account must be refused with ERROR_ACCESS_DENIED.
        EXPECT_FALSE(platform::PrepareRuntimeDirectory());
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

}  // namespace
