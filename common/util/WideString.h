#pragma once
// Small operations on UTF-16 text.
#include <string>
#include <string_view>

// Simple case folding of one code unit: ASCII, Latin-1, Greek and Cyrillic letters.
char16_t FoldCase(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
// The text with every code unit folded: equal for two texts exactly when EqualsIgnoreCase is.
std::u16string FoldCase(std::u16string_view text);
// "%d" of a signed number as wide text.
std::u16string ToWideDecimal(long long value);
// Leading blanks, optional sign and decimal digits, like the C runtime's wtoi; 0 otherwise.
long long ParseWideDecimal(std::u16string_view text);
