#pragma once
// The text of one profile (INI) file, parsed for the profile functions and edited in place.
//
// Reading follows the profile functions: sections and keys match ignoring case (ASCII and the
// common BMP scripts) and surrounding blanks, the first match wins, a value loses its
// surrounding blanks and one pair of enclosing quotes. Lines starting with ';' are comments;
// a line that is neither a header, a key ("name=value"), a comment nor blank is kept but
// ignored (a header without its ']', a line without '=').
//
// Editing keeps every untouched byte: comments, blank lines, the byte order mark, each line's
// own ending. New lines take the ending of the file's first line ("\n" for a new file).
// Comment lines right above a header (no blank line between) belong to that section and go
// when it is deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One write of the profile functions: null key deletes the section, null value the key.
struct ProfileEdit {
    enum class Kind : uint8_t { SetValue, DeleteKey, DeleteSection };
    Kind kind = Kind::SetValue;
    std::u16string_view section;
    std::u16string_view key;
    std::u16string_view value;
};

// Why an edit cannot be written so that it reads back as given.
enum class ProfileRefusal : uint8_t {
    None,
    LineBreak,  // a '\r' or '\n' in the section, key or value would split the line
    BadKey,     // a key starting with '[' or ';' or holding '=' would read back as something else
};
ProfileRefusal CheckProfileEdit(const ProfileEdit& edit);

class ProfileDocument {
  public:
    ProfileDocument();
    // Never fails: any bytes give a document (invalid UTF-8 reads as U+FFFD).
    static ProfileDocument Parse(std::string_view text);
    std::string Serialize() const;
    // Bytes held for the text. Edits only add to it; Compact drops what they replaced.
    size_t StorageSize() const { return text_.size(); }
    void Compact();
    // Room for about this many more bytes of edited text, to spare regrowing for a big batch.
    void Reserve(size_t bytes) { text_.reserve(text_.size() + bytes); }

    std::optional<std::u16string> GetValue(std::u16string_view section,
                                           std::u16string_view key) const;
    // Every header's name in file order, duplicates included.
    std::vector<std::u16string> SectionNames() const;
    // The keys of the first section of that name in file order; empty when there is none.
    std::vector<std::u16string> KeyNames(std::u16string_view section) const;

    // Each edit returns whether the text changed. Refused edits (CheckProfileEdit) change
    // nothing. A new section goes to the end of the file after a blank line, a new key after
    // the last non-blank line of its section. Deleting removes every occurrence.
    bool Apply(const ProfileEdit& edit);
    bool SetValue(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    bool DeleteKey(std::u16string_view section, std::u16string_view key);
    bool DeleteSection(std::u16string_view section);

  private:
    enum class Kind : uint8_t { Blank, Comment, Header, Key, Other, Deleted };
    enum class Eol : uint8_t { None, Lf, CrLf };

    // Offsets into text_; name and value are relative to begin.
    struct Line {
        uint32_t begin = 0;
        uint32_t length = 0;
        uint32_t name = 0;
        uint32_t nameLength = 0;
        uint32_t value = 0;
        uint32_t valueLength = 0;
        Kind kind = Kind::Blank;
        Eol eol = Eol::None;
    };

    // Open-addressing table from the hash of a folded key name to the first line of that key.
    class KeyIndex {
      public:
        // The line of the first slot with this hash that `match` accepts, or -1.
        template <typename Match>
        int64_t Lookup(uint32_t hash, Match match) const;
        void Insert(uint32_t hash, uint32_t line);  // the key must not be present
        void Erase(uint32_t hash, uint32_t line);
        void Clear();

      private:
        void Rehash(size_t capacity);
        // Each slot holds the hash in the high half and line + 1 in the low half; 0 is empty.
        std::vector<uint64_t> slots_;
        uint32_t used_ = 0;  // live entries and tombstones
    };

    struct Section {
        std::vector<Line> lines;      // comments leading into the header, the header, the body
        uint32_t header = kNoHeader;  // index of the header line; kNoHeader for the preamble
        uint32_t nameHash = 0;        // of the case-folded name
        KeyIndex index;
        bool duplicates = false;  // some key appears twice: deletes must scan
    };

    static constexpr uint32_t kNoHeader = UINT32_MAX;

    Line MakeLine(uint32_t begin, uint32_t length, Eol eol) const;
    std::string_view TextOf(const Line& line) const;
    std::string_view NameOf(const Line& line) const;
    uint32_t AppendText(std::string_view text);
    void IndexSection(Section& section) const;
    int64_t FindSection(std::u16string_view name) const;
    int64_t FindSectionForEdit(std::u16string_view name);
    int64_t FindKey(const Section& section, std::u16string_view key, uint32_t hash) const;
    Section& AppendSection(std::u16string_view name);
    void TerminateLastLine();

    std::string text_;               // the file's bytes, then the text of edited and new lines
    std::vector<Section> sections_;  // sections_[0] holds the lines before the first header
    bool bom_ = false;
    Eol newEol_ = Eol::Lf;
    int64_t lastSection_ = -1;  // memo for runs of edits of one section
    std::u16string lastSectionName_;
};

// The integer of a value as the profile functions read it: leading blanks, an optional sign,
// then "0x" and hex digits or decimal digits up to the first other character, wrapping modulo
// 2^32; text without digits is 0.
uint32_t ParseProfileInt(std::u16string_view value);

// Copy a result into a caller's buffer with the profile functions' rules. A string is cut to
// size - 1 characters; the result is the number of characters copied. A list is written as
// NUL-terminated names followed by one more NUL; when it does not fit, the last name is cut and
// followed by two NULs and the result is size - 2.
uint32_t CopyProfileString(std::u16string_view text, char16_t* buffer, uint32_t size);
uint32_t CopyProfileList(const std::vector<std::u16string>& names, char16_t* buffer, uint32_t size);

// Case folding used for section and key names.
char16_t FoldProfileChar(char16_t c);

}  // namespace platform
