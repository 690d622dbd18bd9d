/*
 * Joins the set's names in its order with single commas; an empty set yields empty.
 */
#include "agent/identity/GroupString.h"

std::u16string JoinGroupNames(const GroupSet& groups) {
    std::u16string joined;
    for (const std::u16string& name : groups) {
        if (!joined.empty()) {
            joined += u',';
        }
        joined += name;
    }
    return joined;
}
