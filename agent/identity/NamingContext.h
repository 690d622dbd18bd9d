#pragma once
// Between DNS domain names and the distinguished names of their directory partitions.
#include <string>
#include <vector>

#include "platform/DirectoryClient.h"

// "DC=corp,DC=example,DC=com" for "corp.example.com"; empty for an empty or malformed name.
std::u16string DomainDn(const std::u16string& domain);
// "corp.example.com" for "DC=corp,DC=example,DC=com" (any letter case of "DC"); empty when
// the name holds anything but domain components.
std::string DnsNameOfDn(const std::string& dn);
// The partition of `rootDse` to search for `domain`: the naming context named after it where
// the server holds several (a global catalog, a test server), else the server's default one.
// Empty when the rootDSE names neither.
std::string ChooseNamingContext(const platform::DirectoryEntry& rootDse,
                                const std::u16string& domain);
