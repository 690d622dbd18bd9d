#pragma once
// The class of a directory object, as ADSI's get_Class reports it.
#include <string>

#include "platform/DirectoryClient.h"

// The object's most specific class: the last value of `structuralObjectClass` where the server
// gives it (Active Directory lists the whole chain there, "top" first, so a computer account's
// chain goes on past "user" to "computer"), else the last value of `objectClass`. Empty when
// the object carries neither.
std::string MostSpecificObjectClass(const platform::DirectoryEntry& object);
