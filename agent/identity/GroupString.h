#pragma once
// The group string sent to the box: distinct group names without domain, in UTF-16 code-unit
// order (every upper-case ASCII initial before every lower-case one), joined by ",".
#include <set>
#include <string>

// Ordered by code unit, case-sensitive: "Sales" and "sales" are two groups.
using GroupSet = std::set<std::u16string>;

std::u16string JoinGroupNames(const GroupSet& groups);
