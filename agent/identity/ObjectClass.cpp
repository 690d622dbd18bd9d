/*
 * Returns the last value of the first class attribute the object carries, structural one first.
 */
#include "agent/identity/ObjectClass.h"

std::string MostSpecificObjectClass(const platform::DirectoryEntry& object) {
    for (const char* attribute : {"structuralObjectClass", "objectClass"}) {
        const auto* values = object.Find(attribute);
        if (values != nullptr && !values->empty()) {
            return values->back();
        }
    }
    return {};
}
