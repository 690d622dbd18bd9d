// The profile functions over the backend's store of profile files (platform/ProfileFileStore.h).
#include "platform/ProfileFile.h"

#include "platform/Log.h"
#include "platform/ProfileFileStore.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Severity passed to Log for every refused or failed write in this file.
constexpr uint32_t kLogError = 1;

// Returns a view into the caller's text, so it is valid only while `deflt` lives; a null default
// reads as empty, and for example u"abc \t" gives u"abc".
std::u16string_view DefaultOf(const char16_t* deflt) {
    std::u16string_view text = deflt != nullptr ? std::u16string_view(deflt) : u"";
    // Trailing blanks of a default are dropped, as the profile functions do.
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The store takes UTF-8 paths, so the UTF-16 name is converted on each read; the document is
// shared and read-only.
std::shared_ptr<const ProfileDocument> ReadProfile(std::u16string_view file) {
    return ReadProfileFile(ToUtf8(file));
}

// Logs and refuses what cannot be written; true when the edit may go.
bool CheckEdit(const ProfileEdit& edit, const char* function, std::u16string_view file) {
    // Each refusal is logged with the calling function's name so the log tells which entry point
    // refused; the final return covers values outside the listed cases.
    switch (CheckProfileEdit(edit)) {
        case ProfileRefusal::None:
            return true;
        case ProfileRefusal::LineBreak:
            Log(kLogError, "[%s] refused to write a line break into '%s'.", function,
                ToUtf8(file).c_str());
            return false;
        case ProfileRefusal::BadKey:
            Log(kLogError, "[%s] refused to write the key '%s' into '%s': it would not read back.",
                function, ToUtf8(edit.key).c_str(), ToUtf8(file).c_str());
            return false;
    }
    return false;
}

// A null key is checked first, so (section, null, u"x") deletes the whole section and the value is
// ignored; callers reject a null section before calling this.
ProfileEdit MakeEdit(const char16_t* section, const char16_t* key, const char16_t* value) {
    if (key == nullptr) {
        return {ProfileEdit::Kind::DeleteSection, section, {}, {}};
    }
    if (value == nullptr) {
        return {ProfileEdit::Kind::DeleteKey, section, key, {}};
    }
    return {ProfileEdit::Kind::SetValue, section, key, value};
}

}  // namespace

uint32_t GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                                  const char16_t* deflt, char16_t* buffer, uint32_t size,
                                  const char16_t* file) {
    // Checked before anything is read, so a zero-sized buffer costs no file access and returns 0.
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    std::u16string_view fallback = DefaultOf(deflt);
    // A null file name is read as the empty path rather than failing.
    auto document = ReadProfile(file != nullptr ? file : u"");
    if (section == nullptr) {
        // Section names are listed even when there are none; the default is never used here.
        return CopyProfileList(document->SectionNames(), buffer, size);
    }
    if (key == nullptr) {
        std::vector<std::u16string> keys = document->KeyNames(section);
        // A missing section and a section without keys both give the default rather than an empty
        // list.
        return keys.empty() ? CopyProfileString(fallback, buffer, size)
                            : CopyProfileList(keys, buffer, size);
    }
    std::optional<std::u16string> value = document->GetValue(section, key);
    // A present but empty value still wins over the default.
    return CopyProfileString(value ? *value : fallback, buffer, size);
}

uint32_t GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int32_t deflt,
                               const char16_t* file) {
    // Any null argument returns the default without reading the file; -1 comes back as 0xFFFFFFFF.
    if (section == nullptr || key == nullptr || file == nullptr) {
        return static_cast<uint32_t>(deflt);
    }
    return static_cast<uint32_t>(GetProfileInt(file, section, key, deflt));
}

bool WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* file) {
    static constexpr const char* kFunction = "WritePrivateProfileStringW";
    if (file == nullptr || section == nullptr) {
        // All three null means flush, even when a file is named; a null section with a key or
        // value is an error.
        if (section == nullptr && key == nullptr && value == nullptr) {
            return true;  // a request to flush: every write is already on disk
        }
        Log(kLogError, "[%s] no file or section given.", kFunction);
        return false;
    }
    ProfileEdit edit = MakeEdit(section, key, value);
    // Validation happens before the store is called, so a refused edit never takes the lock or
    // rewrites the file.
    if (!CheckEdit(edit, kFunction, file)) {
        return false;
    }
    // The callback's result, whether Apply changed the document, tells the store whether the file
    // must be replaced.
    return CommitProfileFile(ToUtf8(file), kFunction,
                             [&edit](ProfileDocument& document) { return document.Apply(edit); });
}

std::u16string GetProfileString(std::u16string_view file, std::u16string_view section,
                                std::u16string_view key, std::u16string_view deflt) {
    std::optional<std::u16string> value = ReadProfile(file)->GetValue(section, key);
    if (value) {
        return std::move(*value);
    }
    // Same stripping as DefaultOf, applied to the local view only, and only when the key is
    // missing.
    while (!deflt.empty() && (deflt.back() == u' ' || deflt.back() == u'\t')) {
        deflt.remove_suffix(1);
    }
    return std::u16string(deflt);
}

int32_t GetProfileInt(std::u16string_view file, std::u16string_view section,
                      std::u16string_view key, int32_t deflt) {
    std::optional<std::u16string> value = ReadProfile(file)->GetValue(section, key);
    // An empty value counts as missing; the parsed number is narrowed to 32 bits.
    if (!value || value->empty()) {
        return deflt;
    }
    return static_cast<int32_t>(ParseProfileInt(*value));
}

ProfileBatch::ProfileBatch(std::u16string_view file) : file_(file) {}

bool ProfileBatch::writeString(const char16_t* section, const char16_t* key,
                               const char16_t* value) {
    static constexpr const char* kFunction = "ProfileBatch::writeString";
    if (section == nullptr) {
        Log(kLogError, "[%s] no section given.", kFunction);
        return false;
    }
    ProfileEdit edit = MakeEdit(section, key, value);
    if (!CheckEdit(edit, kFunction, file_)) {
        return false;
    }
    // Offsets rather than views are stored because later appends may reallocate text_.
    auto store = [this](std::u16string_view text, uint32_t& offset, uint32_t& length) {
        offset = static_cast<uint32_t>(text_.size());
        length = static_cast<uint32_t>(text.size());
        text_.append(text);
    };
    Entry entry{edit.kind, 0, 0, 0, 0, 0, 0};
    // Only the previous entry is compared, so writes to sections A, B, A store A's name twice.
    const Entry* last = entries_.empty() ? nullptr : &entries_.back();
    if (last != nullptr &&
        std::u16string_view(text_).substr(last->section, last->sectionLength) == edit.section) {
        entry.section = last->section;  // runs of writes to one section share its name
        entry.sectionLength = last->sectionLength;
    } else {
        store(edit.section, entry.section, entry.sectionLength);
    }
    // Key and value are appended even when empty (a delete), giving length 0 at the current end of
    // text_.
    store(edit.key, entry.key, entry.keyLength);
    store(edit.value, entry.value, entry.valueLength);
    entries_.push_back(entry);
    return true;
}

bool ProfileBatch::commit() {
    // An empty batch succeeds without taking the lock or touching the file.
    if (entries_.empty()) {
        return true;
    }
    // text_ is not changed while the callback runs, so the substrings taken from this view stay
    // valid.
    std::u16string_view text(text_);
    bool ok =
        CommitProfileFile(ToUtf8(file_), "ProfileBatch::commit", [&](ProfileDocument& document) {
            document.Reserve(text_.size() + entries_.size() * 2);
            bool changed = false;
            for (const Entry& entry : entries_) {
                // Apply is evaluated before `|| changed`, so every entry is applied even after an
                // earlier one changed the document.
                changed =
                    document.Apply({entry.kind, text.substr(entry.section, entry.sectionLength),
                                    text.substr(entry.key, entry.keyLength),
                                    text.substr(entry.value, entry.valueLength)}) ||
                    changed;
            }
            return changed;
        });
    // The batch is emptied even when the rewrite failed, so failed writes are dropped, not
    // retried.
    entries_.clear();
    text_.clear();
    return ok;
}

}  // namespace platform
