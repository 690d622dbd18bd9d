// The profile file text: how it reads, and the exact bytes after edits.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ProfileDocument.h"

namespace platform {
namespace {

using Kind = ProfileEdit::Kind;

// One read row: the text to parse, the names asked for, and the expected value, where std::nullopt
// means GetValue must find nothing.
struct ReadCase {
    const char* name;
    std::string text;
    std::u16string section;
    std::u16string key;
    std::optional<std::u16string> value;
};

TEST(ProfileDocumentTest, ReadsLikeTheProfileFunctions) {
    // Names are trimmed and matched without regard to case, also beyond ASCII. A second [a] is
    // never searched: j=3 stays unfound because the first section of a name wins. "[B" is no
    // header, so k=1 still belongs to [A]. "[a]b] junk" names section a]b, ending at the last ']'.
    // Quotes are dropped only when they match at both ends.
    const std::vector<ReadCase> cases = {
        {"plain", "[A]\nk=v\n", u"A", u"k", u"v"},
        {"blanks around names and values", " [ Sec ] \n\t Key \t=  some value \t\n", u"Sec", u"Key",
         u"some value"},
        {"blanks around the requested names", "[Sec]\nKey=v\n", u" Sec ", u"\tKey ", u"v"},
        {"case of section and key", "[LOGGER]\nKIVAGENT=5\n", u"logger", u"KivAgent", u"5"},
        {"case beyond ASCII", "[\u00c4RGER]\n\u0416\u0401=1\n", u"\u00e4rger", u"\u0436\u0451",
         u"1"},
        {"CRLF line endings", "[A]\r\nk=v\r\n", u"A", u"k", u"v"},
        {"last line without newline", "[A]\nk=v", u"A", u"k", u"v"},
        {"byte order mark", "\xEF\xBB\xBF[A]\nk=v\n", u"A", u"k", u"v"},
        {"double quotes dropped", "[A]\nk=\"quoted \"\n", u"A", u"k", u"quoted "},
        {"single quotes dropped", "[A]\nk='x'\n", u"A", u"k", u"x"},
        {"unmatched quotes kept", "[A]\nk=\"x'\n", u"A", u"k", u"\"x'"},
        {"a lone quote kept", "[A]\nk=\"\n", u"A", u"k", u"\""},
        {"empty value", "[A]\nk=\n", u"A", u"k", u""},
        {"value holding '='", "[A]\nk=a=b\n", u"A", u"k", u"a=b"},
        {"first key wins", "[A]\nk=1\nK=2\n", u"A", u"k", u"1"},
        {"first section wins", "[A]\nk=1\n[a]\nk=2\nj=3\n", u"A", u"j", std::nullopt},
        {"comment is no key", "[A]\n;k=1\n", u"A", u";k", std::nullopt},
        {"keys above any section", "k=1\n[A]\n", u"", u"k", std::nullopt},
        {"line without '='", "[A]\nk\n", u"A", u"k", std::nullopt},
        {"header without ']' starts nothing", "[A]\n[B\nk=1\n", u"A", u"k", u"1"},
        {"name ends at the last ']'", "[a]b] junk\nk=1\n", u"a]b", u"k", u"1"},
        {"missing section", "[A]\nk=1\n", u"B", u"k", std::nullopt},
        {"UTF-8 value", "[A]\nk=\xE6\x97\xA5\xE6\x9C\xAC\n", u"A", u"k", u"\u65e5\u672c"},
        {"invalid UTF-8 reads as U+FFFD", "[A]\nk=a\xFF\n", u"A", u"k", u"a\ufffd"},
    };
    for (const ReadCase& c : cases) {
        ProfileDocument doc = ProfileDocument::Parse(c.text);
        // Besides the lookup, Serialize must return the parsed text byte for byte, so parsing
        // alone never changes the file.
        EXPECT_EQ(doc.GetValue(c.section, c.key), c.value) << c.name;
        EXPECT_EQ(doc.Serialize(), c.text) << c.name;
    }
}

TEST(ProfileDocumentTest, ListsSectionsAndKeysInFileOrder) {
    ProfileDocument doc = ProfileDocument::Parse(
        "top=1\n[One]\na=1\n;c=2\nb\nB = 3\n[two]\n[ONE]\nz=1\n[B\n[Three]\nx=1\n");
    // Sections are listed as written and in file order, including "One" and "ONE", which differ
    // only in case. "[B" is absent because it is no header.
    EXPECT_EQ(doc.SectionNames(), (std::vector<std::u16string>{u"One", u"two", u"ONE", u"Three"}));
    // Only the first matching section is read, so z=1 under [ONE] is absent. The comment ";c=2"
    // and the line "b" without '=' are skipped, and "B = 3" gives the trimmed name B.
    EXPECT_EQ(doc.KeyNames(u"one"), (std::vector<std::u16string>{u"a", u"B"}));
    EXPECT_TRUE(doc.KeyNames(u"two").empty());
    EXPECT_TRUE(doc.KeyNames(u"none").empty());
}

// One edit row: the text before, the edits applied in order through Apply, and the exact text
// expected after.
struct EditCase {
    const char* name;
    std::string before;
    std::vector<ProfileEdit> edits;
    std::string after;
};

TEST(ProfileDocumentTest, EditsChangeOnlyWhatTheyTouch) {
    // A new section follows a blank line, unless the file already ends with one. A new key goes
    // after the section's last line, comments included. Deleting a section takes the comment lines
    // just above its header, but not the file's first comment. A DeleteSection followed by
    // SetValue appends the section at the end. Line endings and a byte order mark are kept.
    const std::vector<EditCase> cases = {
        {"new file", "", {{Kind::SetValue, u"S", u"k", u"v"}}, "[S]\nk=v\n"},
        {"value replaced, spacing and case of the name kept",
         "; top\n[A]\nKey = old\n; note\n\n[B]\nx=1\n",
         {{Kind::SetValue, u"a", u"KEY", u"new"}},
         "; top\n[A]\nKey = new\n; note\n\n[B]\nx=1\n"},
        {"key appended after the section's last line",
         "[A]\na=1\n; end of A\n\n[B]\nb=2\n",
         {{Kind::SetValue, u"A", u"c", u"3"}},
         "[A]\na=1\n; end of A\nc=3\n\n[B]\nb=2\n"},
        {"section appended after a blank line",
         "[A]\na=1\n",
         {{Kind::SetValue, u"N", u"k", u"v"}},
         "[A]\na=1\n\n[N]\nk=v\n"},
        {"no second blank line",
         "[A]\na=1\n\n",
         {{Kind::SetValue, u"N", u"k", u"v"}},
         "[A]\na=1\n\n[N]\nk=v\n"},
        {"last line gets its newline",
         "[A]\na=1",
         {{Kind::SetValue, u"A", u"b", u"2"}},
         "[A]\na=1\nb=2\n"},
        {"CRLF file stays CRLF",
         "[A]\r\na=1\r\n",
         {{Kind::SetValue, u"A", u"b", u"2"}, {Kind::SetValue, u"N", u"k", u"v"}},
         "[A]\r\na=1\r\nb=2\r\n\r\n[N]\r\nk=v\r\n"},
        {"byte order mark kept",
         "\xEF\xBB\xBF[A]\na=1\n",
         {{Kind::SetValue, u"A", u"a", u"2"}},
         "\xEF\xBB\xBF[A]\na=2\n"},
        {"value written as given",
         "[A]\n",
         {{Kind::SetValue, u"A", u" k ", u" \"v\" "}},
         "[A]\nk= \"v\" \n"},
        {"key deleted", "[A]\na=1\nb=2\n", {{Kind::DeleteKey, u"A", u"A", {}}}, "[A]\nb=2\n"},
        {"every copy of a key deleted",
         "[A]\na=1\nx=0\nA=2\n[a]\na=3\n",
         {{Kind::DeleteKey, u"A", u"a", {}}},
         "[A]\nx=0\n[a]\n"},
        {"section deleted with the comment above it, not the next one's",
         "; file\n[A]\na=1\n\n; about B\n[B]\nb=2\n; inside B\n\n; about C\n[C]\nc=1\n",
         {{Kind::DeleteSection, u"b", {}, {}}},
         "; file\n[A]\na=1\n\n; about C\n[C]\nc=1\n"},
        {"the file's first comment stays",
         "; file\n[A]\na=1\n",
         {{Kind::DeleteSection, u"A", {}, {}}},
         "; file\n"},
        {"every copy of a section deleted",
         "[A]\na=1\n[a]\nb=2\n[B]\n",
         {{Kind::DeleteSection, u"A", {}, {}}},
         "[B]\n"},
        {"section rewrite is stable",
         "[A]\na=1\n\n[U]\nx=1\ny=2\n",
         {{Kind::DeleteSection, u"U", {}, {}},
          {Kind::SetValue, u"U", u"x", u"1"},
          {Kind::SetValue, u"U", u"y", u"2"}},
         "[A]\na=1\n\n[U]\nx=1\ny=2\n"},
        {"a section in the middle moves to the end",
         "[U]\nx=1\n\n[A]\na=1\n",
         {{Kind::DeleteSection, u"U", {}, {}}, {Kind::SetValue, u"U", u"x", u"2"}},
         "[A]\na=1\n\n[U]\nx=2\n"},
        {"deleted then set again",
         "[A]\na=1\nb=2\n",
         {{Kind::DeleteKey, u"A", u"a", {}}, {Kind::SetValue, u"A", u"a", u"3"}},
         "[A]\nb=2\na=3\n"},
        {"garbage lines kept",
         "\x01\x02junk\n[A\n[A]\n\xFF\xFE=\n",
         {{Kind::SetValue, u"A", u"k", u"v"}},
         "\x01\x02junk\n[A\n[A]\n\xFF\xFE=\nk=v\n"},
        {"non-ASCII names matched",
         "[\xC3\x84]\n\xC3\x96=1\n",
         {{Kind::SetValue, u"\u00e4", u"\u00f6", u"2"}},
         "[\xC3\x84]\n\xC3\x96=2\n"},
        {"deleting what is missing changes nothing",
         "[A]\na=1\n",
         {{Kind::DeleteKey, u"A", u"b", {}}, {Kind::DeleteSection, u"B", {}, {}}},
         "[A]\na=1\n"},
        {"refused edits change nothing",
         "[A]\na=1\n",
         {{Kind::SetValue, u"A", u"a", u"x\ny"},
          {Kind::SetValue, u"A\r", u"a", u"x"},
          {Kind::SetValue, u"A", u"[B]", u"x"},
          {Kind::SetValue, u"A", u";a", u"x"},
          {Kind::SetValue, u"A", u"a=b", u"x"}},
         "[A]\na=1\n"},
    };
    for (const EditCase& c : cases) {
        ProfileDocument doc = ProfileDocument::Parse(c.before);
        for (const ProfileEdit& edit : c.edits) {
            // The result of Apply is ignored; the "refused edits" row shows that refused edits
            // leave the text as it was.
            doc.Apply(edit);
        }
        EXPECT_EQ(doc.Serialize(), c.after) << c.name;
        // What was written reads back the same way from the text.
        EXPECT_EQ(ProfileDocument::Parse(c.after).Serialize(), c.after) << c.name;
    }
}

// Each edit returns true only when the text changed: setting the value already there, or deleting
// what is gone, returns false.
TEST(ProfileDocumentTest, EditResultTellsWhetherTheTextChanged) {
    ProfileDocument doc = ProfileDocument::Parse("[A]\na=1\n");
    EXPECT_FALSE(doc.SetValue(u"A", u"a", u"1"));
    EXPECT_TRUE(doc.SetValue(u"A", u"a", u"2"));
    EXPECT_TRUE(doc.DeleteKey(u"A", u"a"));
    EXPECT_FALSE(doc.DeleteKey(u"A", u"a"));
    EXPECT_TRUE(doc.DeleteSection(u"A"));
    EXPECT_FALSE(doc.DeleteSection(u"A"));
}

// CR or LF in any name or value gives LineBreak. A key that starts with '[' (even after a blank)
// or ';', or that holds '=', gives BadKey. A ']' in a key and brackets in a section name are
// accepted.
TEST(ProfileDocumentTest, RefusesWhatWouldNotReadBack) {
    const std::vector<std::pair<ProfileEdit, ProfileRefusal>> cases = {
        {{Kind::SetValue, u"A", u"k", u"v"}, ProfileRefusal::None},
        {{Kind::SetValue, u"A", u"k", u"a\rb"}, ProfileRefusal::LineBreak},
        {{Kind::SetValue, u"A", u"k\n", u"v"}, ProfileRefusal::LineBreak},
        {{Kind::DeleteSection, u"A\n", {}, {}}, ProfileRefusal::LineBreak},
        {{Kind::SetValue, u"A", u" [k", u"v"}, ProfileRefusal::BadKey},
        {{Kind::SetValue, u"A", u";k", u"v"}, ProfileRefusal::BadKey},
        {{Kind::SetValue, u"A", u"k=", u"v"}, ProfileRefusal::BadKey},
        {{Kind::SetValue, u"A", u"k]", u"v"}, ProfileRefusal::None},
        {{Kind::SetValue, u"[A]", u"k", u"v"}, ProfileRefusal::None},
    };
    for (const auto& [edit, refusal] : cases) {
        // The key is narrowed character by character only to label the failure message.
        EXPECT_EQ(CheckProfileEdit(edit), refusal) << std::string(edit.key.begin(), edit.key.end());
    }
}

// Sets 3000 keys, then deletes every even one through differently cased names. Exactly the 1500
// odd keys must remain findable, both in the edited document and after a Serialize and Parse round
// trip.
TEST(ProfileDocumentTest, ManyKeysInOneSectionStayFindable) {
    ProfileDocument doc;
    doc.SetValue(u"Other", u"x", u"1");
    doc.DeleteSection(u"UserList");
    for (int i = 0; i < 3000; ++i) {
        std::string key = "INIUser" + std::to_string(i);
        doc.SetValue(u"UserList", std::u16string(key.begin(), key.end()), u"v");
    }
    for (int i = 0; i < 3000; i += 2) {
        std::string key = "iniuser" + std::to_string(i);
        doc.DeleteKey(u"userlist", std::u16string(key.begin(), key.end()));
    }
    ProfileDocument reread = ProfileDocument::Parse(doc.Serialize());
    for (const ProfileDocument* d : {&doc, &reread}) {
        for (int i = 0; i < 3000; ++i) {
            std::string key = "IniUser" + std::to_string(i);
            EXPECT_EQ(d->GetValue(u"UserList", std::u16string(key.begin(), key.end())).has_value(),
                      i % 2 == 1)
                << i;
        }
        EXPECT_EQ(d->KeyNames(u"UserList").size(), 1500U);
    }
}

TEST(ProfileDocumentTest, AnyBytesParseAndSurviveAnEdit) {
    // A fixed seed makes every run draw the same 200 texts.
    std::mt19937 random(12345);
    using namespace std::string_literals;
    // The alphabet holds syntax characters, line breaks, blanks, quotes, invalid UTF-8 and a NUL;
    // the s suffix keeps the final "\0" inside the std::string.
    const std::string alphabet = "[]=;\r\n \t\"'abcAB\xC3\x84\xFF\0"s;
    for (int round = 0; round < 200; ++round) {
        // The length ranges from 0 to 299 characters, drawn from the alphabet below.
        std::string text(random() % 300, ' ');
        for (char& c : text) {
            c = alphabet[random() % alphabet.size()];
        }
        ProfileDocument doc = ProfileDocument::Parse(text);
        // Whatever the bytes are, Parse followed by Serialize must give them back unchanged.
        ASSERT_EQ(doc.Serialize(), text);
        doc.SectionNames();
        doc.KeyNames(u"a");
        doc.GetValue(u"a", u"b");
        doc.SetValue(u"a", u"b", u"value");
        doc.DeleteKey(u"A", u"B");
        doc.SetValue(u"New", u"k", u"v");
        ProfileDocument again = ProfileDocument::Parse(doc.Serialize());
        // Whatever garbage comes before it, the section added last must read back after a round
        // trip, matched without regard to case.
        EXPECT_EQ(again.GetValue(u"new", u"K"), u"v") << round;
        EXPECT_EQ(again.Serialize(), doc.Serialize());
    }
    // A key line of 4 << 20 = 4194304 characters comes before the section, and the parser must
    // still reach [A].
    std::string huge(4 << 20, 'x');
    huge += "=1\n[A]\nk=v\n";
    ProfileDocument doc = ProfileDocument::Parse(huge);
    EXPECT_EQ(doc.GetValue(u"A", u"k"), u"v");
}

// Leading blanks and one sign are allowed, digits are read up to the first non-digit, and 0x or 0X
// starts hex. Text with no digits gives 0, and so does "- 5", where a blank follows the sign. The
// value wraps to 32 bits: 4294967297 = 2^32 + 1 gives 1, and 2147483648 = 2^31 gives INT32_MIN.
TEST(ProfileDocumentTest, ParsesIntegersLikeTheProfileFunctions) {
    const std::vector<std::pair<std::u16string, int32_t>> cases = {
        {u"12", 12}, {u"12abc", 12}, {u" -5", -5},  {u"\t+7", 7},       {u"abc", 0},
        {u"", 0},    {u"-", 0},      {u"0x10", 16}, {u"0X1f", 31},      {u"-0x10", -16},
        {u"0x", 0},  {u"0xg", 0},    {u"007", 7},   {u"4294967297", 1}, {u"2147483648", INT32_MIN},
        {u"- 5", 0},
    };
    for (const auto& [text, expected] : cases) {
        // The result is compared as int32_t, so the wrap is checked on 32 bits.
        EXPECT_EQ(static_cast<int32_t>(ParseProfileInt(text)), expected)
            << std::string(text.begin(), text.end());
    }
}

TEST(ProfileDocumentTest, CopiesResultsWithTheBufferRules) {
    // One list row: the names, the buffer size in characters, the expected start of the buffer and
    // the returned count.
    struct Case {
        std::vector<std::u16string> names;
        uint32_t size;
        std::u16string buffer;  // the characters up to the returned count plus two
        uint32_t result;
    };
    // Each name is written with its NUL, and the list ends with one more NUL. Size 7 fits
    // "ab\0c\0\0" and returns 5. A smaller size cuts the list to size - 2 characters plus two NULs
    // and returns size - 2, so size 6 gives 4 even though all of it would fit. Size 1 holds a
    // single NUL, and an empty list writes one NUL.
    const std::vector<Case> lists = {
        {{u"ab", u"c"}, 7, std::u16string(u"ab\0c\0\0", 6), 5},
        {{u"ab", u"c"}, 6, std::u16string(u"ab\0c\0\0", 6), 4},  // exact fit counts as cut
        {{u"ab", u"c"}, 5, std::u16string(u"ab\0\0\0", 5), 3},
        {{u"ab", u"c"}, 4, std::u16string(u"ab\0\0", 4), 2},
        {{u"ab", u"c"}, 3, std::u16string(u"a\0\0", 3), 1},
        {{u"ab", u"c"}, 2, std::u16string(u"\0\0", 2), 0},
        {{u"ab", u"c"}, 1, std::u16string(u"\0", 1), 0},
        {{}, 4, std::u16string(u"\0", 1), 0},
    };
    for (const Case& c : lists) {
        // The buffer is prefilled with '#', so any character written past the allowed size shows.
        std::u16string buffer(16, u'#');
        EXPECT_EQ(CopyProfileList(c.names, buffer.data(), c.size), c.result) << c.size;
        EXPECT_EQ(buffer.substr(0, c.buffer.size()), c.buffer) << c.size;
        // Index size must still hold '#', so nothing is written at or past the given size.
        EXPECT_EQ(buffer[c.size], u'#') << "wrote past the buffer, size " << c.size;
    }
    // Copies at most size - 1 characters plus a NUL and returns the count copied: size 5 gives
    // "hell" and 4.
    const std::vector<std::tuple<uint32_t, std::u16string, uint32_t>> strings = {
        {6, std::u16string(u"hello\0", 6), 5},
        {5, std::u16string(u"hell\0", 5), 4},
        {1, std::u16string(u"\0", 1), 0},
    };
    for (const auto& [size, expected, result] : strings) {
        std::u16string buffer(16, u'#');
        EXPECT_EQ(CopyProfileString(u"hello", buffer.data(), size), result);
        EXPECT_EQ(buffer.substr(0, expected.size()), expected);
        EXPECT_EQ(buffer[size], u'#');
    }
    char16_t untouched = u'#';
    // A size of 0 writes nothing and returns 0 for both functions.
    EXPECT_EQ(CopyProfileString(u"hello", &untouched, 0), 0U);
    EXPECT_EQ(CopyProfileList({u"a"}, &untouched, 0), 0U);
    EXPECT_EQ(untouched, u'#');
}

}  // namespace
}  // namespace platform
