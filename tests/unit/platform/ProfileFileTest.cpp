// The profile functions on real files in one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/ProfileFile.h"
#include "platform/Text.h"
#include "tests/support/MemoryTempDir.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

std::u16string Wide(const std::string& text) {
    return FromUtf8(text);
}

using testsupport::MemoryTempDir;

// Captures the lines the platform layer logs.
class LogCapture {
  public:
    // Clears lines kept by an earlier capture, under the lock, before routing log output to
    // Handle; lines_ and mutex_ are static, so every LogCapture shares one store and the tests
    // keep only one alive at a time.
    LogCapture() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        SetLogHandler(&LogCapture::Handle);
    }
    // Passing nullptr detaches the handler, so logging after the capture is gone no longer reaches
    // lines_.
    ~LogCapture() { SetLogHandler(nullptr); }
    // Returns a copy taken under the lock, so a caller can index it while another thread is still
    // appending.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    // vsnprintf truncates any message longer than the 1024-character buffer; each stored line is
    // the numeric level, a space, then the text (level 1 gives "1 [WritePrivateProfileStringW]
    // ..."), which is the form the tests match on.
    static void Handle(uint32_t level, const char* format, va_list args) {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::to_string(level) + " " + line);
    }
    // Static so the plain function pointer Handle can reach them; the mutex guards lines_ because
    // log calls can come from several threads.
    static inline std::mutex mutex_;
    static inline std::vector<std::string> lines_;
};

// Each test gets a fresh in-memory temporary directory, and path_ and file_ name the same file in
// UTF-8 and UTF-16; dir_ is declared first so it is built before path_ calls dir_.file.
class ProfileFileTest : public ::testing::Test {
  protected:
    MemoryTempDir dir_;
    std::string path_ = dir_.file("DAZaver.ini");
    std::u16string file_ = Wide(path_);
};

TEST_F(ProfileFileTest, GetPrivateProfileStringFollowsTheReturnRules) {
    WriteFile(path_,
              "[Device]\nKestrixIp=10.0.0.1\n[Backend]\nPath0 = \"c:\\app.exe\" \n"
              "Path1=\n[Empty]\n; nothing\n");
    struct Case {
        const char* name;
        const char16_t* section;
        const char16_t* key;
        const char16_t* deflt;
        uint32_t size;
        std::u16string buffer;  // up to and including the terminator(s)
        // For a single value, result counts the characters before the terminator; for a name list
        // it counts every name's terminator but not the final extra one, e.g.
        // "Device\0Backend\0Empty\0\0" is 6+1+7+1+5+1+1 = 22 characters and returns 21.
        uint32_t result;
    };
    // Names match without regard to case ("device", "KESTRIXIP"); an empty value is returned as
    // empty, not as the default; a default loses trailing blanks; listing sections ignores both
    // key and default. A cut value keeps size-1 characters (size 5 gives "10.0", result 4), while
    // a cut list returns size-2, e.g. size 10 gives "Device\0B\0\0" and 8.
    const std::vector<Case> cases = {
        {"value", u"device", u"KESTRIXIP", u"0.0.0.0", 260, std::u16string(u"10.0.0.1\0", 9), 8},
        {"value cut", u"Device", u"KestrixIp", nullptr, 5, std::u16string(u"10.0\0", 5), 4},
        {"quotes and blanks dropped", u"Backend", u"Path0", nullptr, 260,
         std::u16string(u"c:\\app.exe\0", 11), 10},
        {"empty value is not the default", u"Backend", u"Path1", u"dflt", 260,
         std::u16string(u"\0", 1), 0},
        {"missing key", u"Device", u"Other", u"0.0.0.0", 260, std::u16string(u"0.0.0.0\0", 8), 7},
        {"default loses trailing blanks", u"Device", u"Other", u" x  ", 260,
         std::u16string(u" x\0", 3), 2},
        {"null default", u"Nowhere", u"k", nullptr, 260, std::u16string(u"\0", 1), 0},
        {"default cut", u"Nowhere", u"k", u"abcdef", 4, std::u16string(u"abc\0", 4), 3},
        {"section names", nullptr, nullptr, u"dflt", 260,
         std::u16string(u"Device\0Backend\0Empty\0\0", 22), 21},
        {"section names cut", nullptr, u"ignored", nullptr, 10,
         std::u16string(u"Device\0B\0\0", 10), 8},
        {"key names", u"BACKEND", nullptr, nullptr, 260, std::u16string(u"Path0\0Path1\0\0", 13),
         12},
        {"key names cut", u"Backend", nullptr, nullptr, 8, std::u16string(u"Path0\0\0\0", 8), 6},
        {"no keys gives the default", u"Empty", nullptr, u"dflt", 260, std::u16string(u"dflt\0", 5),
         4},
        {"no section gives the default", u"None", nullptr, u"dflt", 260,
         std::u16string(u"dflt\0", 5), 4},
    };
    for (const Case& c : cases) {
        // The buffer is 300 characters of '#', longer than any size in the table, so
        // buffer[c.size] is a sentinel that shows a write beyond the size passed in.
        std::u16string buffer(300, u'#');
        uint32_t result = GetPrivateProfileStringW(c.section, c.key, c.deflt, buffer.data(), c.size,
                                                   file_.c_str());
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(buffer.substr(0, c.buffer.size()), c.buffer) << c.name;
        EXPECT_EQ(buffer[c.size], u'#') << c.name << ": wrote past the buffer";
    }
    // With a null buffer the call returns 0 even though the key exists.
    EXPECT_EQ(GetPrivateProfileStringW(u"Device", u"KestrixIp", u"", nullptr, 10, file_.c_str()),
              0U);
}

TEST_F(ProfileFileTest, MissingFileGivesDefaults) {
    // The parent directory does not exist either, so every read below falls back to its default.
    std::u16string missing = Wide(dir_.file("none/DAZaver.ini"));
    char16_t buffer[32];
    EXPECT_EQ(
        GetPrivateProfileStringW(u"Device", u"KestrixIp", u"0.0.0.0", buffer, 32, missing.c_str()),
        7U);
    EXPECT_EQ(std::u16string(buffer), u"0.0.0.0");
    // Listing sections of a missing file returns 0 and writes an empty string, ignoring the
    // default "x".
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, u"x", buffer, 32, missing.c_str()), 0U);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(GetPrivateProfileIntW(u"Logger", u"KivAgent", 1, missing.c_str()), 1U);
    // GetProfileString also strips trailing blanks from its default, so "dflt " comes back as
    // "dflt".
    EXPECT_EQ(GetProfileString(missing, u"a", u"b", u"dflt "), u"dflt");
    // A null file name is handled like a missing file and yields the default.
    EXPECT_EQ(GetPrivateProfileIntW(u"Logger", u"KivAgent", 1, nullptr), 1U);
}

TEST_F(ProfileFileTest, GetPrivateProfileIntParsesLeadingDigits) {
    WriteFile(path_, "[N]\na=12abc\nb= -5\nc=abc\nd=0x10\ne=\nf=\"42\"\ng=+3\n");
    // Leading digits are read and the rest is dropped ("12abc" gives 12), a leading blank and sign
    // are accepted, "0x10" gives 16, quotes are removed, no digits gives 0, and an empty value
    // gives the default 7 just as a missing key does.
    const std::vector<std::pair<const char16_t*, int32_t>> cases = {
        {u"a", 12}, {u"b", -5}, {u"c", 0}, {u"d", 16},
        {u"e", 7},  {u"f", 42}, {u"g", 3}, {u"missing", 7},
    };
    for (const auto& [key, expected] : cases) {
        // GetPrivateProfileIntW returns unsigned, so it is cast before comparing with signed
        // expectations; the lowercase section "n" still finds [N].
        EXPECT_EQ(static_cast<int32_t>(GetPrivateProfileIntW(u"n", key, 7, file_.c_str())),
                  expected)
            << ToUtf8(key);
        EXPECT_EQ(GetProfileInt(file_, u"N", key, 7), expected) << ToUtf8(key);
    }
    // Read raw, -5 comes back as the unsigned bit pattern 0xFFFFFFFB.
    EXPECT_EQ(GetPrivateProfileIntW(u"N", u"b", 0, file_.c_str()), 0xFFFFFFFBU);
}

TEST_F(ProfileFileTest, WritesCreateReplaceAndDelete) {
    const std::string original =
        "; Kiv settings\n[Logger]\nKivAgent = 1\n\n[UserList]\nBsidNum=1\nINIUser0=bob\n";
    WriteFile(path_, original);
    // Replacing a key keeps the key's spelling and its " = " spacing and changes only the value; a
    // new key goes after its section's last key, before the blank line, and a new section is
    // appended after a blank line.
    EXPECT_TRUE(WritePrivateProfileStringW(u"logger", u"kivagent", u"3", file_.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(u"Logger", u"KivSetTool", u"2", file_.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(u"Backend", u"ProcessNum", u"0", file_.c_str()));
    EXPECT_EQ(ReadFile(path_),
              "; Kiv settings\n[Logger]\nKivAgent = 3\nKivSetTool=2\n\n[UserList]\nBsidNum=1\n"
              "INIUser0=bob\n\n[Backend]\nProcessNum=0\n");
    // A null key removes the whole section with its header; a null value removes one key.
    EXPECT_TRUE(WritePrivateProfileStringW(u"UserList", nullptr, nullptr, file_.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(u"Logger", u"KivSetTool", nullptr, file_.c_str()));
    EXPECT_EQ(ReadFile(path_),
              "; Kiv settings\n[Logger]\nKivAgent = 3\n\n[Backend]\nProcessNum=0\n");
    EXPECT_EQ(GetProfileString(file_, u"userlist", u"INIUser0", u"none"), u"none");
    // Deleting what is not there succeeds and leaves the file alone.
    EXPECT_TRUE(WritePrivateProfileStringW(u"UserList", nullptr, nullptr, file_.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(u"Logger", u"Nope", nullptr, file_.c_str()));
    // All three null is accepted and changes nothing, while a null section with a key and value is
    // refused.
    EXPECT_TRUE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, file_.c_str()));
    EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"k", u"v", file_.c_str()));
}

// Under umask 077 a new file would normally come out 0600, yet the test expects 0644; umask is
// process-wide, so it is set back to 022 right after the write.
TEST_F(ProfileFileTest, NewFileGetsMode0644AndAnExistingModeIsKept) {
    ::umask(077);
    EXPECT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"v", file_.c_str()));
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    // After chmod to 0600 a rewrite keeps 0600, so the existing mode is carried over to the
    // rewritten file.
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    EXPECT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"w", file_.c_str()));
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST_F(ProfileFileTest, RefusedWritesLeaveTheFileAndLogWhy) {
    const std::string original = "[A]\nk=1\n";
    WriteFile(path_, original);
    struct Case {
        const char16_t* section;
        const char16_t* key;
        const char16_t* value;
        std::string log;
    };
    // A CR or LF in section, key or value is refused, as is a key that looks like a section header
    // or holds '='.
    const std::vector<Case> cases = {
        {u"A", u"k", u"two\nlines", "refused to write a line break into '" + path_ + "'."},
        {u"A", u"k", u"cr\r", "refused to write a line break into '" + path_ + "'."},
        {u"A", u"new\nkey", u"v", "refused to write a line break into '" + path_ + "'."},
        {u"A\n", nullptr, nullptr, "refused to write a line break into '" + path_ + "'."},
        {u"A", u"[B]", u"v", "refused to write the key '[B]' into '" + path_ + "'"},
        {u"A", u"a=b", u"v", "refused to write the key 'a=b' into '" + path_ + "'"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so each refusal must log exactly one line and leave the file
        // byte for byte as written.
        LogCapture capture;
        EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, file_.c_str()));
        EXPECT_EQ(ReadFile(path_), original);
        ASSERT_EQ(capture.lines().size(), 1U) << c.log;
        // rfind with position 0 is a prefix test: the line must begin with level 1 and the
        // bracketed function name.
        EXPECT_EQ(capture.lines()[0].rfind("1 [WritePrivateProfileStringW] " + c.log, 0), 0U)
            << capture.lines()[0];
    }
}

TEST_F(ProfileFileTest, LongValuesAreCutOnlyByTheBufferForm) {
    std::u16string groups;
    // Each entry is 7 or 8 characters, 10*7 + 90*8 = 790 in total, far more than the 259 a
    // 260-character buffer can hold.
    for (int i = 0; i < 100; ++i) {
        groups += Wide("Group" + std::to_string(i) + ",");
    }
    ASSERT_GT(groups.size(), 259U);
    EXPECT_TRUE(
        WritePrivateProfileStringW(u"UserList", u"INIGroups0", groups.c_str(), file_.c_str()));
    char16_t buffer[260];
    EXPECT_EQ(GetPrivateProfileStringW(u"UserList", u"INIGroups0", u"", buffer, 260, file_.c_str()),
              259U);
    EXPECT_EQ(std::u16string(buffer), groups.substr(0, 259));
    // GetProfileString returns the whole value, so only the fixed-size buffer form truncates.
    EXPECT_EQ(GetProfileString(file_, u"UserList", u"INIGroups0"), groups);
}

TEST_F(ProfileFileTest, ReadsSeeChangesMadeBehindTheCache) {
    WriteFile(path_, "[A]\nk=1\n");
    EXPECT_EQ(GetProfileInt(file_, u"A", u"k", 0), 1);
    // Another program replaces the file by rename, then edits it in place.
    WriteFile(path_ + ".new", "[A]\nk=2\n");
    std::filesystem::rename(path_ + ".new", path_);
    // The rename gives the path a new file, the next write changes it in place, and removal makes
    // the read fall back to 0; each read must see the disk as it is at that moment.
    EXPECT_EQ(GetProfileInt(file_, u"A", u"k", 0), 2);
    WriteFile(path_, "[A]\nk=333\n");
    EXPECT_EQ(GetProfileInt(file_, u"A", u"k", 0), 333);
    std::filesystem::remove(path_);
    EXPECT_EQ(GetProfileInt(file_, u"A", u"k", 0), 0);
    // A write after an outside change starts from what is on disk.
    WriteFile(path_, "[A]\nk=4\n");
    // The write starts from the k=4 now on disk and appends [B] after it.
    EXPECT_TRUE(WritePrivateProfileStringW(u"B", u"x", u"y", file_.c_str()));
    EXPECT_EQ(ReadFile(path_), "[A]\nk=4\n\n[B]\nx=y\n");
}

TEST_F(ProfileFileTest, ByteIdenticalOutsideTheEdit) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes inside the std::string; the content mixes bytes
    // that are not valid UTF-8, a NUL inside a section name, a 100000-character line, CRLF endings
    // and trailing NULs.
    std::string garbage = "\xEF\xBB\xBF; comment \r\n\r\n[Odd\x00name]\r\n\xFF\xFE junk line\r\n"s;
    garbage += std::string(100000, 'x') + "\r\n[A]\r\n  k = 1 ; not a comment\r\n\0\0\0"s;
    WriteFile(path_, garbage);
    // Blanks around the value are trimmed but a ';' after it is kept as part of the value.
    EXPECT_EQ(GetProfileString(file_, u"A", u"k"), u"1 ; not a comment");
    EXPECT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"2", file_.c_str()));
    std::string expected = garbage;
    // Only the value text is swapped; every other byte, CRLF endings included, must stay as it
    // was.
    expected.replace(expected.find("1 ; not"), std::string("1 ; not a comment").size(), "2");
    EXPECT_EQ(ReadFile(path_), expected);
    EXPECT_TRUE(WritePrivateProfileStringW(u"New", u"k", u"v", file_.c_str()));
    // The last line has no line ending, so the appended section starts with CRLF, then a blank
    // line, and its own lines also end in CRLF.
    EXPECT_EQ(ReadFile(path_), expected + "\r\n\r\n[New]\r\nk=v\r\n");
}

TEST_F(ProfileFileTest, OversizedFileIsNeitherReadNorOverwritten) {
    // One file is sparse at 32 MiB plus one byte; the other is small but has 2 << 20 = 2097152
    // newlines; each is expected to be refused for reading and writing alike.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
        {"large.ini",
         [](const std::string& path) {
             WriteFile(path, "[A]\nk=1\n");
             ASSERT_EQ(truncate(path.c_str(), (32 << 20) + 1), 0);  // sparse, costs no disk
         }},
        {"lines.ini",
         [](const std::string& path) {
             WriteFile(path, "[A]\nk=1\n" + std::string(2 << 20, '\n'));
         }},
    };
    for (const auto& [name, create] : cases) {
        std::string path = dir_.file(name);
        std::u16string file = Wide(path);
        create(path);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        // The capture starts after the files are created, so the two expected lines come from the
        // one read and the one write.
        LogCapture capture;
        EXPECT_EQ(GetProfileString(file, u"A", u"k", u"dflt"), u"dflt") << name;
        EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", u"2", file.c_str())) << name;
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // An unchanged inode and size show the write neither replaced nor changed the file.
        EXPECT_EQ(after.st_ino, before.st_ino) << name;
        EXPECT_EQ(after.st_size, before.st_size) << name;
        ASSERT_EQ(capture.lines().size(), 2U) << name;
        for (const std::string& line : capture.lines()) {
            EXPECT_NE(line.find("cannot read '" + path + "', reason: '[27]"), std::string::npos)
                << line;
        }
    }
}

TEST_F(ProfileFileTest, StaleTemporaryFilesAreRemovedByTheNextWrite) {
    // A leftover temporary file for this profile must be removed by the write, while one for a
    // different profile name is left alone.
    WriteFile(path_ + ".tmp.Ab12Cd", "[half");
    WriteFile(dir_.file("other.ini.tmp.Ab12Cd"), "not ours");
    EXPECT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"v", file_.c_str()));
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp.Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("other.ini.tmp.Ab12Cd")));
}

TEST_F(ProfileFileTest, ThreadsWritingAndReadingLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kKeys = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes its own section and reads each value back at once, so a racing write
        // that dropped another thread's keys would fail either here or in the final check.
        threads.emplace_back([&, t] {
            std::u16string section = Wide("Thread" + std::to_string(t));
            for (int i = 0; i < kKeys; ++i) {
                std::u16string key = Wide("K" + std::to_string(i));
                std::u16string value = Wide(std::to_string(i));
                EXPECT_TRUE(WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(),
                                                       file_.c_str()));
                EXPECT_EQ(GetProfileInt(file_, section, key, -1), i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeys; ++i) {
            // The final check uses lowercase names, relying on case-insensitive lookup.
            EXPECT_EQ(GetProfileInt(file_, Wide("thread" + std::to_string(t)),
                                    Wide("k" + std::to_string(i)), -1),
                      i);
        }
    }
}

TEST_F(ProfileFileTest, BatchRefusesBadWritesAndAppliesTheRest) {
    WriteFile(path_, "[A]\nold=1\n");
    ProfileBatch batch(file_);
    // Queued: delete [A], x=1, a refused y, z=3, then delete z; nothing touches the file until
    // commit.
    EXPECT_TRUE(batch.writeString(u"A", nullptr, nullptr));
    EXPECT_TRUE(batch.writeString(u"A", u"x", u"1"));
    {
        LogCapture capture;
        EXPECT_FALSE(batch.writeString(u"A", u"y", u"line\nbreak"));
        ASSERT_EQ(capture.lines().size(), 1U);
        EXPECT_EQ(
            capture.lines()[0],
            "1 [ProfileBatch::writeString] refused to write a line break into '" + path_ + "'.");
    }
    EXPECT_TRUE(batch.writeString(u"A", u"z", u"3"));
    EXPECT_TRUE(batch.writeString(u"A", u"z", nullptr));
    EXPECT_EQ(ReadFile(path_), "[A]\nold=1\n");  // nothing before commit
    EXPECT_TRUE(batch.commit());
    EXPECT_EQ(batch.size(), 0U);
    // After commit, old is gone with the deleted section and z was set then removed, leaving only
    // x=1.
    EXPECT_EQ(ReadFile(path_), "[A]\nx=1\n");
    // Commit empties the queue, and a second commit with nothing queued still returns true.
    EXPECT_TRUE(batch.commit());
}

}  // namespace
}  // namespace platform
