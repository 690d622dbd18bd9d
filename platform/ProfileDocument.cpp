/*
 * Keeps a profile (INI) text as one byte buffer plus per-section Line records that hold offsets
 * into it; Serialize writes each live line's own bytes with its original ending. Parse classifies
 * the lines and groups them into sections, with entry 0 holding the lines above the first header,
 * and gives each section a KeyIndex from key name hash to line number. Edits never rewrite bytes:
 * changed and new lines are appended to the buffer, and removed keys are marked Deleted; Compact
 * later drops both kinds of leftovers. Names match without case by folded code points, stored
 * UTF-8 against requested UTF-16, and the hashes fold the same way.
 */
#include "platform/ProfileDocument.h"

#include <algorithm>

#include "platform/Text.h"

namespace platform {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Marks an erased KeyIndex slot. A live slot's low half is line + 1, never 0, so it cannot look
// like this; Lookup probes past a tombstone, while an empty slot (0) ends a search.
constexpr uint64_t kTombstone = 0xFFFFFFFF00000000ULL;
constexpr char32_t kReplacement = 0xFFFD;

// '\r' counts as a blank because Parse removes only the one before '\n', so any other '\r' is
// trimmed off names and values.
bool IsBlank(char32_t c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Code point readers for names on either side of a comparison. Malformed input reads as U+FFFD,
// so a lone surrogate in a requested name matches what AppendUtf8 wrote for it.
class Utf8Reader {
  public:
    explicit Utf8Reader(std::string_view s) : s_(s) {}
    // Malformed input yields U+FFFD and advances one byte only, so the following bytes are read
    // again on their own. That covers a stray continuation, a lead of 0xF8 or more, a cut or
    // broken sequence, an overlong form, a surrogate, or a value above 0x10FFFF.
    bool Next(char32_t& cp) {
        if (pos_ >= s_.size()) {
            return false;
        }
        auto byte = [&](size_t i) { return static_cast<unsigned char>(s_[i]); };
        unsigned char lead = byte(pos_);
        size_t length = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
        if (length == 1) {
            cp = lead;
            ++pos_;
            return true;
        }
        if (length == 0 || pos_ + length > s_.size()) {
            cp = kReplacement;
            ++pos_;
            return true;
        }
        char32_t value = lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i) {
            unsigned char next = byte(pos_ + i);
            if ((next & 0xC0) != 0x80) {
                cp = kReplacement;
                ++pos_;
                return true;
            }
            value = (value << 6) | (next & 0x3F);
        }
        // The smallest value each length may encode; anything below is an overlong form. C0 80
        // decodes to 0 < 0x80, giving U+FFFD, and its 80 then gives another.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            cp = kReplacement;
            ++pos_;
            return true;
        }
        cp = value;
        pos_ += length;
        return true;
    }

  private:
    std::string_view s_;
    size_t pos_ = 0;
};

class Utf16Reader {
  public:
    explicit Utf16Reader(std::u16string_view s) : s_(s) {}
    // A high surrogate followed by a low one is one code point (D83D DE00 gives 0x1F600); any
    // other surrogate is U+FFFD and consumes only itself.
    bool Next(char32_t& cp) {
        if (pos_ >= s_.size()) {
            return false;
        }
        char16_t unit = s_[pos_++];
        if (unit < 0xD800 || unit > 0xDFFF) {
            cp = unit;
        } else if (unit <= 0xDBFF && pos_ < s_.size() && s_[pos_] >= 0xDC00 && s_[pos_] <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (s_[pos_++] - 0xDC00);
        } else {
            cp = kReplacement;
        }
        return true;
    }

  private:
    std::u16string_view s_;
    size_t pos_ = 0;
};

// Folds for both hashing and comparison: ASCII here, other BMP characters through FoldProfileChar,
// and code points above 0xFFFF unchanged.
char32_t Fold(char32_t cp) {
    if (cp < 0x80) {
        return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
    }
    return cp <= 0xFFFF ? FoldProfileChar(static_cast<char16_t>(cp)) : cp;
}

// Hashes folded code points, not bytes, so a stored UTF-8 name and a requested UTF-16 name that
// NamesEqual calls equal get the same hash, as KeyIndex and nameHash need.
template <typename Reader>
uint32_t HashName(Reader reader) {
    uint32_t hash = 2166136261U;  // FNV-1a over the folded code points
    char32_t cp = 0;
    while (reader.Next(cp)) {
        hash = (hash ^ Fold(cp)) * 16777619U;
    }
    return hash;
}

// Equal only when both end together and each pair of code points is equal exactly or after
// folding; the exact test spares Fold on identical characters.
template <typename ReaderA, typename ReaderB>
bool NamesEqual(ReaderA a, ReaderB b) {
    char32_t x = 0;
    char32_t y = 0;
    for (;;) {
        bool moreA = a.Next(x);
        bool moreB = b.Next(y);
        if (!moreA || !moreB) {
            return moreA == moreB;
        }
        if (x != y && Fold(x) != Fold(y)) {
            return false;
        }
    }
}

bool NamesEqual(std::string_view stored, std::u16string_view requested) {
    return NamesEqual(Utf8Reader(stored), Utf16Reader(requested));
}

bool HasLineBreak(std::u16string_view s) {
    for (char16_t c : s) {
        if (c == u'\n' || c == u'\r') {
            return true;
        }
    }
    return false;
}

// UTF-16 to UTF-8 straight into the text; a lone surrogate becomes U+FFFD, as the readers see it.
void AppendUtf8(std::string& out, std::u16string_view in) {
    // Copies the leading ASCII run with one resize, then encodes the rest code point by code
    // point; a surrogate pair becomes one four-byte sequence.
    size_t ascii = 0;
    while (ascii < in.size() && in[ascii] < 0x80) {
        ++ascii;
    }
    size_t start = out.size();
    out.resize(start + ascii);
    for (size_t i = 0; i < ascii; ++i) {
        out[start + i] = static_cast<char>(in[i]);
    }
    Utf16Reader reader(in.substr(ascii));
    char32_t cp = 0;
    while (reader.Next(cp)) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)),
                                  static_cast<char>(0x80 | (cp & 0x3F))};
            out.append(bytes, 2);
        } else if (cp < 0x10000) {
            const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                                  static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                  static_cast<char>(0x80 | (cp & 0x3F))};
            out.append(bytes, 3);
        } else {
            const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)),
                                  static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                                  static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                  static_cast<char>(0x80 | (cp & 0x3F))};
            out.append(bytes, 4);
        }
    }
}

size_t EolLength(uint8_t eol) {
    return eol;
}

}  // namespace

// A CR or LF in any field would split into lines that read back differently, so such an edit is
// refused.
ProfileRefusal CheckProfileEdit(const ProfileEdit& edit) {
    if (HasLineBreak(edit.section) || HasLineBreak(edit.key) || HasLineBreak(edit.value)) {
        return ProfileRefusal::LineBreak;
    }
    if (edit.kind == ProfileEdit::Kind::SetValue) {
        // A trimmed key that starts with '[' or ';', or holds '=', would not read back as that key
        // once written as key=value. An empty key is allowed and writes "=value".
        std::u16string_view key = Trim(edit.key);
        if ((!key.empty() && (key.front() == u'[' || key.front() == u';')) ||
            key.find(u'=') != key.npos) {
            return ProfileRefusal::BadKey;
        }
    }
    return ProfileRefusal::None;
}

// --- KeyIndex ---------------------------------------------------------------------------------

template <typename Match>
int64_t ProfileDocument::KeyIndex::Lookup(uint32_t hash, Match match) const {
    // Linear probing from hash & mask; a slot with the same hash is confirmed by `match` on its
    // line, so colliding names never mix. Insert keeps an empty slot in every table, which ends
    // the loop for a missing name.
    if (slots_.empty()) {
        return -1;
    }
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        uint64_t slot = slots_[i];
        if (slot == 0) {
            return -1;
        }
        if (slot != kTombstone && (slot >> 32) == hash) {
            uint32_t line = static_cast<uint32_t>(slot) - 1;
            if (match(line)) {
                return line;
            }
        }
    }
}

void ProfileDocument::KeyIndex::Insert(uint32_t hash, uint32_t line) {
    // used_ counts erased slots too, since they still lengthen probe paths. An empty table also
    // comes here and gets 16 slots.
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        size_t live = 0;
        for (uint64_t slot : slots_) {
            live += slot != 0 && slot != kTombstone;
        }
        // Picks a power of two of at least 16 that keeps live entries at most half full: 12 live
        // in 16 slots needs 13 * 2 = 26 > 16, so 32. When erased slots caused the load, the size
        // may stay and Rehash just clears them.
        size_t capacity = std::max<size_t>(16, slots_.size());
        while ((live + 1) * 2 > capacity) {
            capacity *= 2;
        }
        Rehash(capacity);
    }
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    // Takes the first empty or erased slot on the path without checking for the same name; callers
    // insert only after their Lookup failed.
    while (slots_[i] != 0 && slots_[i] != kTombstone) {
        i = (i + 1) & mask;
    }
    used_ += slots_[i] == 0;
    slots_[i] = (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(line) + 1);
}

// Removes only the exact hash and line pair. The tombstone keeps later entries on the same probe
// path reachable.
void ProfileDocument::KeyIndex::Erase(uint32_t hash, uint32_t line) {
    if (slots_.empty()) {
        return;
    }
    uint64_t wanted = (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(line) + 1);
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
        if (slots_[i] == wanted) {
            slots_[i] = kTombstone;
            return;
        }
    }
}

void ProfileDocument::KeyIndex::Clear() {
    slots_.clear();
    used_ = 0;
}

// capacity must be a power of two for the mask. Only live slots move, so used_ becomes the live
// count.
void ProfileDocument::KeyIndex::Rehash(size_t capacity) {
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(capacity, 0);
    used_ = 0;
    size_t mask = capacity - 1;
    for (uint64_t slot : old) {
        if (slot == 0 || slot == kTombstone) {
            continue;
        }
        size_t i = (slot >> 32) & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
        ++used_;
    }
}

// --- Parsing ----------------------------------------------------------------------------------

ProfileDocument::ProfileDocument() : sections_(1) {}

// Name and value offsets count from the line's start, so they survive Compact moving its text: "
// Key = val  " gives name 2 with length 3 and value 8 with length 3. A first non-blank ';' makes a
// Comment and '[' a Header; otherwise the line is a Key split at its first '=', or Other without
// one.
ProfileDocument::Line ProfileDocument::MakeLine(uint32_t begin, uint32_t length, Eol eol) const {
    Line line;
    line.begin = begin;
    line.length = length;
    line.eol = eol;
    std::string_view s(text_.data() + begin, length);
    size_t i = 0;
    while (i < s.size() && IsBlank(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    auto trimmedEnd = [&](size_t from, size_t end) {
        while (end > from && IsBlank(static_cast<unsigned char>(s[end - 1]))) {
            --end;
        }
        return end;
    };
    if (i == s.size()) {
        line.kind = Kind::Blank;
    } else if (s[i] == ';') {
        line.kind = Kind::Comment;
    } else if (s[i] == '[') {
        // The name ends at the last ']' of the line, as the profile functions read it.
        size_t close = s.rfind(']');
        if (close == s.npos || close <= i) {
            line.kind = Kind::Other;
            return line;
        }
        size_t from = i + 1;
        while (from < close && IsBlank(static_cast<unsigned char>(s[from]))) {
            ++from;
        }
        line.kind = Kind::Header;
        line.name = static_cast<uint32_t>(from);
        line.nameLength = static_cast<uint32_t>(trimmedEnd(from, close) - from);
    } else {
        size_t equals = s.find('=', i);
        if (equals == s.npos) {
            line.kind = Kind::Other;
            return line;
        }
        line.kind = Kind::Key;
        line.name = static_cast<uint32_t>(i);
        line.nameLength = static_cast<uint32_t>(trimmedEnd(i, equals) - i);
        size_t value = equals + 1;
        while (value < s.size() && IsBlank(static_cast<unsigned char>(s[value]))) {
            ++value;
        }
        line.value = static_cast<uint32_t>(value);
        line.valueLength = static_cast<uint32_t>(trimmedEnd(value, s.size()) - value);
    }
    return line;
}

ProfileDocument ProfileDocument::Parse(std::string_view text) {
    ProfileDocument doc;
    // Offsets are 32-bit; callers cap file sizes far below this.
    text = text.substr(0, std::min<size_t>(text.size(), UINT32_MAX / 2));
    doc.text_.assign(text);
    size_t pos = 0;
    // Keeps the BOM out of the first line so it never joins a name; Serialize writes it back from
    // bom_.
    if (text.starts_with(kBom)) {
        doc.bom_ = true;
        pos = kBom.size();
    }
    bool eolKnown = false;
    // One line per '\n'. A text ending in '\n' gets no empty last line, and only a last line
    // without '\n' has Eol::None.
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        size_t end = newline == text.npos ? text.size() : newline;
        Eol eol = newline == text.npos ? Eol::None : Eol::Lf;
        if (eol == Eol::Lf && end > pos && text[end - 1] == '\r') {
            eol = Eol::CrLf;
            --end;
        }
        // The first ending found becomes the ending of every line that edits add later.
        if (!eolKnown && eol != Eol::None) {
            doc.newEol_ = eol;
            eolKnown = true;
        }
        Line line = doc.MakeLine(static_cast<uint32_t>(pos), static_cast<uint32_t>(end - pos), eol);
        if (line.kind == Kind::Header) {
            Section next;
            Section& previous = doc.sections_.back();
            if (previous.header != kNoHeader) {
                // The comment lines right above a header describe that section: they move
                // with it.
                size_t run = previous.lines.size();
                while (run > 0 && previous.lines[run - 1].kind == Kind::Comment) {
                    --run;
                }
                next.lines.assign(previous.lines.begin() + static_cast<ptrdiff_t>(run),
                                  previous.lines.end());
                previous.lines.resize(run);
            }
            next.header = static_cast<uint32_t>(next.lines.size());
            next.lines.push_back(line);
            next.nameHash = HashName(Utf8Reader(doc.NameOf(line)));
            doc.sections_.push_back(std::move(next));
        } else {
            doc.sections_.back().lines.push_back(line);
        }
        pos = newline == text.npos ? text.size() : newline + 1;
    }
    for (Section& section : doc.sections_) {
        doc.IndexSection(section);
    }
    return doc;
}

// Each name is indexed at its first Key line. A later line with an equal folded name only sets
// duplicates, so lookups always give the first line and DeleteKey knows to search further.
void ProfileDocument::IndexSection(Section& section) const {
    section.index.Clear();
    section.duplicates = false;
    if (section.header == kNoHeader) {
        return;  // keys above the first header belong to no section
    }
    for (uint32_t i = 0; i < section.lines.size(); ++i) {
        const Line& line = section.lines[i];
        if (line.kind != Kind::Key) {
            continue;
        }
        std::string_view name = NameOf(line);
        uint32_t hash = HashName(Utf8Reader(name));
        int64_t found = section.index.Lookup(hash, [&](uint32_t other) {
            return NamesEqual(Utf8Reader(NameOf(section.lines[other])), Utf8Reader(name));
        });
        if (found >= 0) {
            section.duplicates = true;
        } else {
            section.index.Insert(hash, i);
        }
    }
}

// The first pass sums the bytes of non-deleted lines and their endings, so the output is reserved
// once.
std::string ProfileDocument::Serialize() const {
    size_t total = bom_ ? kBom.size() : 0;
    for (const Section& section : sections_) {
        for (const Line& line : section.lines) {
            if (line.kind != Kind::Deleted) {
                total += line.length + EolLength(static_cast<uint8_t>(line.eol));
            }
        }
    }
    std::string out;
    out.reserve(total);
    if (bom_) {
        out.append(kBom);
    }
    for (const Section& section : sections_) {
        for (const Line& line : section.lines) {
            if (line.kind == Kind::Deleted) {
                continue;
            }
            out.append(TextOf(line));
            if (line.eol == Eol::CrLf) {
                out.append("\r\n");
            } else if (line.eol == Eol::Lf) {
                out.push_back('\n');
            }
        }
    }
    return out;
}

// Copies into a new buffer only the text that live lines still point at, shedding replaced values
// and deleted lines. Endings are not copied, since Serialize writes them from eol. Only a section
// that lost lines gets its header position and index redone.
void ProfileDocument::Compact() {
    std::string text;
    text.reserve(text_.size() / 2);
    for (Section& section : sections_) {
        size_t before = section.lines.size();
        std::erase_if(section.lines, [](const Line& line) { return line.kind == Kind::Deleted; });
        for (Line& line : section.lines) {
            auto begin = static_cast<uint32_t>(text.size());
            text.append(TextOf(line));
            line.begin = begin;
        }
        if (section.lines.size() != before) {
            for (uint32_t i = 0; i < section.lines.size(); ++i) {
                if (section.lines[i].kind == Kind::Header) {
                    section.header = i;
                }
            }
            IndexSection(section);  // line numbers moved
        }
    }
    text_.swap(text);
}

std::string_view ProfileDocument::TextOf(const Line& line) const {
    return std::string_view(text_.data() + line.begin, line.length);
}

std::string_view ProfileDocument::NameOf(const Line& line) const {
    return TextOf(line).substr(line.name, line.nameLength);
}

uint32_t ProfileDocument::AppendText(std::string_view text) {
    auto begin = static_cast<uint32_t>(text_.size());
    text_.append(text);
    return begin;
}

// --- Reading ----------------------------------------------------------------------------------

int64_t ProfileDocument::FindSection(std::u16string_view name) const {
    // Starts at entry 1, so lines above the first header never match. Of sections sharing a name
    // the first wins, and the hash is compared before the code points.
    name = Trim(name);
    uint32_t hash = HashName(Utf16Reader(name));
    for (size_t i = 1; i < sections_.size(); ++i) {
        const Section& section = sections_[i];
        if (section.nameHash == hash && NamesEqual(NameOf(section.lines[section.header]), name)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

int64_t ProfileDocument::FindKey(const Section& section, std::u16string_view key,
                                 uint32_t hash) const {
    return section.index.Lookup(
        hash, [&](uint32_t line) { return NamesEqual(NameOf(section.lines[line]), key); });
}

std::optional<std::u16string> ProfileDocument::GetValue(std::u16string_view section,
                                                        std::u16string_view key) const {
    // Both lookups give the first match: the first section of that name, then its first key line.
    int64_t s = FindSection(section);
    if (s < 0) {
        return std::nullopt;
    }
    key = Trim(key);
    const Section& found = sections_[static_cast<size_t>(s)];
    int64_t l = FindKey(found, key, HashName(Utf16Reader(key)));
    if (l < 0) {
        return std::nullopt;
    }
    const Line& line = found.lines[static_cast<size_t>(l)];
    std::string_view value = TextOf(line).substr(line.value, line.valueLength);
    // One pair of enclosing quotes is dropped, as the profile functions do.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        // Only matching ends count: 'abc' gives abc, "abc' stays whole, and a single quote
        // character is kept.
        value = value.substr(1, value.size() - 2);
    }
    return FromUtf8(value);
}

std::vector<std::u16string> ProfileDocument::SectionNames() const {
    std::vector<std::u16string> names;
    for (size_t i = 1; i < sections_.size(); ++i) {
        names.push_back(FromUtf8(NameOf(sections_[i].lines[sections_[i].header])));
    }
    return names;
}

std::vector<std::u16string> ProfileDocument::KeyNames(std::u16string_view section) const {
    std::vector<std::u16string> names;
    int64_t s = FindSection(section);
    if (s < 0) {
        return names;
    }
    for (const Line& line : sections_[static_cast<size_t>(s)].lines) {
        if (line.kind == Kind::Key) {
            names.push_back(FromUtf8(NameOf(line)));
        }
    }
    return names;
}

// --- Editing ----------------------------------------------------------------------------------

bool ProfileDocument::Apply(const ProfileEdit& edit) {
    switch (edit.kind) {
        case ProfileEdit::Kind::SetValue:
            return SetValue(edit.section, edit.key, edit.value);
        case ProfileEdit::Kind::DeleteKey:
            return DeleteKey(edit.section, edit.key);
        case ProfileEdit::Kind::DeleteSection:
            return DeleteSection(edit.section);
    }
    return false;
}

int64_t ProfileDocument::FindSectionForEdit(std::u16string_view name) {
    // Caches the last section an edit found or created under its exact, unfolded name, so a run of
    // edits to one section skips the search. DeleteSection clears the cache because section
    // indices shift.
    if (lastSection_ >= 0 && name == lastSectionName_) {
        return lastSection_;
    }
    int64_t found = FindSection(name);
    if (found >= 0) {
        lastSection_ = found;
        lastSectionName_.assign(name);
    }
    return found;
}

// A last line with no ending would run into text appended after it when serialized.
void ProfileDocument::TerminateLastLine() {
    for (auto section = sections_.rbegin(); section != sections_.rend(); ++section) {
        for (auto line = section->lines.rbegin(); line != section->lines.rend(); ++line) {
            if (line->kind != Kind::Deleted) {
                if (line->eol == Eol::None) {
                    line->eol = newEol_;
                }
                return;
            }
        }
    }
}

ProfileDocument::Section& ProfileDocument::AppendSection(std::u16string_view name) {
    TerminateLastLine();
    // A blank line sets the new section apart, unless the file already ends with one.
    const Line* last = nullptr;
    for (auto section = sections_.rbegin(); section != sections_.rend() && last == nullptr;
         ++section) {
        for (auto line = section->lines.rbegin(); line != section->lines.rend(); ++line) {
            if (line->kind != Kind::Deleted) {
                last = &*line;
                break;
            }
        }
    }
    if (last != nullptr && last->kind != Kind::Blank) {
        sections_.back().lines.push_back(MakeLine(AppendText(""), 0, newEol_));
    }
    // Builds the header straight into text_ as [name] in UTF-8, then MakeLine reads it back like a
    // parsed header; SetValue has already trimmed the name.
    auto begin = static_cast<uint32_t>(text_.size());
    text_.push_back('[');
    AppendUtf8(text_, name);
    text_.push_back(']');
    Section section;
    section.header = 0;
    section.lines.push_back(MakeLine(begin, static_cast<uint32_t>(text_.size() - begin), newEol_));
    section.nameHash = HashName(Utf16Reader(name));
    sections_.push_back(std::move(section));
    lastSection_ = static_cast<int64_t>(sections_.size() - 1);
    lastSectionName_.assign(name);
    return sections_.back();
}

bool ProfileDocument::SetValue(std::u16string_view section, std::u16string_view key,
                               std::u16string_view value) {
    if (CheckProfileEdit({ProfileEdit::Kind::SetValue, section, key, value}) !=
        ProfileRefusal::None) {
        return false;
    }
    section = Trim(section);
    key = Trim(key);
    int64_t s = FindSectionForEdit(section);
    Section& target = s >= 0 ? sections_[static_cast<size_t>(s)] : AppendSection(section);
    uint32_t hash = HashName(Utf16Reader(key));
    int64_t found = FindKey(target, key, hash);
    if (found >= 0) {
        Line& line = target.lines[static_cast<size_t>(found)];
        // The name, the '=' and the blanks after it stay as the file had them.
        auto begin = static_cast<uint32_t>(text_.size());
        // Reserves the worst case first, since a UTF-16 unit needs at most three UTF-8 bytes, so
        // both appends fit without growing the buffer.
        text_.reserve(text_.size() + line.value + value.size() * 3);
        text_.append(text_, line.begin, line.value);
        AppendUtf8(text_, value);
        // The new text is the old line up to its value plus the new value, so anything after the
        // old value is dropped. When it equals the old line byte for byte, the append is undone
        // and false reports no change. Otherwise the line keeps its position and name, so its
        // index entry holds.
        std::string_view old(text_.data() + line.begin, line.length);
        std::string_view now(text_.data() + begin, text_.size() - begin);
        if (old == now) {
            text_.resize(begin);
            return false;
        }
        line = MakeLine(begin, static_cast<uint32_t>(now.size()), line.eol);
        return true;
    }
    // Written as key=value without blanks, after the last line that is neither blank nor deleted
    // but never above header + 1. With [s], a=1, blank, blank it goes between a=1 and the blanks,
    // keeping the gap before the next section. A line before it without an ending gets one.
    auto begin = static_cast<uint32_t>(text_.size());
    AppendUtf8(text_, key);
    text_.push_back('=');
    AppendUtf8(text_, value);
    auto length = static_cast<uint32_t>(text_.size() - begin);
    size_t at = target.lines.size();
    while (at > target.header + 1 && (target.lines[at - 1].kind == Kind::Blank ||
                                      target.lines[at - 1].kind == Kind::Deleted)) {
        --at;
    }
    if (target.lines[at - 1].eol == Eol::None) {
        target.lines[at - 1].eol = newEol_;
    }
    target.lines.insert(target.lines.begin() + static_cast<ptrdiff_t>(at),
                        MakeLine(begin, length, newEol_));
    // Only blank and deleted lines follow, and none of them is indexed.
    target.index.Insert(hash, static_cast<uint32_t>(at));
    return true;
}

bool ProfileDocument::DeleteKey(std::u16string_view section, std::u16string_view key) {
    if (CheckProfileEdit({ProfileEdit::Kind::DeleteKey, section, key, {}}) !=
        ProfileRefusal::None) {
        return false;
    }
    section = Trim(section);
    key = Trim(key);
    uint32_t sectionHash = HashName(Utf16Reader(section));
    uint32_t hash = HashName(Utf16Reader(key));
    bool changed = false;
    // Unlike reads and SetValue, this searches every section of that name, so the key leaves all
    // of them; returns true when any line went.
    for (size_t i = 1; i < sections_.size(); ++i) {
        Section& target = sections_[i];
        if (target.nameHash != sectionHash ||
            !NamesEqual(NameOf(target.lines[target.header]), section)) {
            continue;
        }
        int64_t found = FindKey(target, key, hash);
        if (found < 0) {
            continue;
        }
        changed = true;
        // The line is only marked Deleted and stays in lines, so no line number moves.
        if (!target.duplicates) {
            target.lines[static_cast<size_t>(found)].kind = Kind::Deleted;
            target.index.Erase(hash, static_cast<uint32_t>(found));
            continue;
        }
        // With duplicates, every later Key line of that name goes too, and rebuilding the index
        // also clears duplicates.
        for (size_t l = static_cast<size_t>(found); l < target.lines.size(); ++l) {
            Line& line = target.lines[l];
            if (line.kind == Kind::Key && NamesEqual(NameOf(line), key)) {
                line.kind = Kind::Deleted;
            }
        }
        IndexSection(target);
    }
    return changed;
}

bool ProfileDocument::DeleteSection(std::u16string_view section) {
    if (CheckProfileEdit({ProfileEdit::Kind::DeleteSection, section, {}, {}}) !=
        ProfileRefusal::None) {
        return false;
    }
    section = Trim(section);
    uint32_t hash = HashName(Utf16Reader(section));
    // Removes every section of that name, together with the comments Parse moved onto its header;
    // entry 0 is never removed.
    auto first = std::remove_if(sections_.begin() + 1, sections_.end(), [&](const Section& s) {
        return s.nameHash == hash && NamesEqual(NameOf(s.lines[s.header]), section);
    });
    if (first == sections_.end()) {
        return false;
    }
    sections_.erase(first, sections_.end());
    lastSection_ = -1;
    return true;
}

// --- Profile function rules -------------------------------------------------------------------

uint32_t ParseProfileInt(std::u16string_view value) {
    // Skips spaces and tabs, takes an optional sign, then reads 0x with at least one hex digit,
    // else decimal digits, stopping at the first other character. Overflow wraps modulo 2^32 and
    // minus negates: "-5" gives 0xFFFFFFFB, " 12abc" gives 12, "0xZ" reads as decimal 0, and empty
    // gives 0.
    size_t i = 0;
    while (i < value.size() && (value[i] == u' ' || value[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
        negative = value[i] == u'-';
        ++i;
    }
    auto hexDigit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') {
            return c - u'0';
        }
        if (c >= u'a' && c <= u'f') {
            return c - u'a' + 10;
        }
        if (c >= u'A' && c <= u'F') {
            return c - u'A' + 10;
        }
        return -1;
    };
    uint32_t result = 0;
    if (i + 2 < value.size() && value[i] == u'0' &&
        (value[i + 1] == u'x' || value[i + 1] == u'X') && hexDigit(value[i + 2]) >= 0) {
        for (i += 2; i < value.size() && hexDigit(value[i]) >= 0; ++i) {
            result = result * 16 + static_cast<uint32_t>(hexDigit(value[i]));
        }
    } else {
        for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
            result = result * 10 + static_cast<uint32_t>(value[i] - u'0');
        }
    }
    return negative ? 0U - result : result;
}

uint32_t CopyProfileString(std::u16string_view text, char16_t* buffer, uint32_t size) {
    // Copies at most size - 1 units plus a NUL, and the count excludes the NUL: "abcdef" into 4
    // units gives abc and 3. No buffer or no room gives 0 with nothing written.
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    size_t count = std::min<size_t>(text.size(), size - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = u'\0';
    return static_cast<uint32_t>(count);
}

// Each name ends in NUL and one more NUL closes the list; the result counts the units before that
// last NUL.
uint32_t CopyProfileList(const std::vector<std::u16string>& names, char16_t* buffer,
                         uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    size_t total = 0;
    for (const std::u16string& name : names) {
        total += name.size() + 1;
    }
    // A list that fills the buffer exactly counts as cut, as with the profile functions: the
    // names are all there but the result is size - 2.
    bool fits = total + 1 < size;
    // When cut, room is size - 2, so two NULs always end the buffer. Names ab and c into 5 units
    // give ab, NUL, NUL, NUL and 3; into 4 units they give ab, NUL, NUL and 2, with c left out.
    size_t room = fits ? total : (size >= 2 ? size - 2 : 0);
    size_t written = 0;
    for (const std::u16string& name : names) {
        if (written >= room) {
            break;
        }
        size_t count = std::min(name.size(), room - written);
        std::copy_n(name.data(), count, buffer + written);
        written += count;
        if (written < room) {
            buffer[written++] = u'\0';
        }
    }
    if (fits) {
        buffer[written] = u'\0';
        return static_cast<uint32_t>(written);
    }
    buffer[room] = u'\0';
    if (room + 1 < size) {
        buffer[room + 1] = u'\0';
    }
    return static_cast<uint32_t>(room);
}

// Capitals of the listed ranges map to small forms by a block offset where capitals and smalls
// form parallel blocks, and by a pair rule where they alternate; characters in no range come back
// unchanged.
char16_t FoldProfileChar(char16_t c) {
    auto plus = [c](int delta) { return static_cast<char16_t>(c + delta); };
    // Capital and small letters alternate: the capital is even (or odd) and the small follows.
    auto pairFromEven = [c, plus] { return (c & 1) == 0 ? plus(1) : c; };
    auto pairFromOdd = [c, plus] { return (c & 1) != 0 ? plus(1) : c; };
    if (c < 0x80) {
        return c >= u'A' && c <= u'Z' ? plus(0x20) : c;
    }
    if (c < 0x100) {
        return c >= 0xC0 && c <= 0xDE && c != 0xD7 ? plus(0x20) : c;
    }
    if (c < 0x180) {  // Latin Extended-A
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) {
            return c;
        }
        if (c == 0x178) {
            return 0xFF;
        }
        if (c == 0x17F) {
            return u's';
        }
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return pairFromOdd();
        }
        return pairFromEven();
    }
    if (c >= 0x386 && c <= 0x3CF) {  // Greek
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
            return plus(0x20);
        }
        if (c == 0x386) {
            return 0x3AC;
        }
        if (c >= 0x388 && c <= 0x38A) {
            return plus(0x25);
        }
        if (c == 0x38C) {
            return 0x3CC;
        }
        if (c == 0x38E || c == 0x38F) {
            return plus(0x3F);
        }
        return c == 0x3C2 ? static_cast<char16_t>(0x3C3) : c;  // final sigma
    }
    if (c >= 0x400 && c <= 0x52F) {  // Cyrillic
        if (c < 0x410) {
            return plus(0x50);
        }
        if (c < 0x430) {
            return plus(0x20);
        }
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) {
            return pairFromEven();
        }
        if (c == 0x4C0) {
            return 0x4CF;
        }
        if (c >= 0x4C1 && c <= 0x4CE) {
            return pairFromOdd();
        }
        return c;
    }
    if (c >= 0x531 && c <= 0x556) {  // Armenian
        return plus(0x30);
    }
    // Only 0x1E96 to 0x1E9F break the even-capital pairs, and of them only 0x1E9E changes, to
    // 0xDF.
    if (c >= 0x1E00 && c <= 0x1EFF) {  // Latin Extended Additional
        if (c == 0x1E9E) {
            return 0xDF;
        }
        return c <= 0x1E95 || c >= 0x1EA0 ? pairFromEven() : c;
    }
    if (c >= 0xFF21 && c <= 0xFF3A) {  // fullwidth Latin
        return plus(0x20);
    }
    return c;
}

}  // namespace platform
