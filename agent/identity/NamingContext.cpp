/*
 * Converts between dotted DNS domain names and DC= distinguished names, and picks the naming
 * context of a rootDSE to search: the one whose DN matches the domain, else the server's default.
 */
#include "agent/identity/NamingContext.h"

#include "common/util/WideString.h"
#include "platform/Text.h"

std::u16string DomainDn(const std::u16string& domain) {
    std::u16string dn;
    size_t start = 0;
    // "<=" so the label after the last dot is taken too. For example, "corp.example" gives "corp"
    // and then "example", building "DC=corp,DC=example".
    while (start <= domain.size()) {
        size_t dot = domain.find(u'.', start);
        if (dot == std::u16string::npos) {
            dot = domain.size();
        }
        // An empty label fails the whole name, whether it comes from a leading, trailing or
        // doubled dot or an empty domain.
        if (dot == start) {
            return {};
        }
        dn += (dn.empty() ? u"DC=" : u",DC=") + domain.substr(start, dot - start);
        start = dot + 1;
    }
    return dn;
}

std::string DnsNameOfDn(const std::string& dn) {
    std::string dns;
    size_t start = 0;
    // A trailing comma just ends the loop, so "DC=a," still gives "a". An empty dn gives empty.
    while (start < dn.size()) {
        size_t comma = dn.find(',', start);
        if (comma == std::string::npos) {
            comma = dn.size();
        }
        const std::string part = dn.substr(start, comma - start);
        // Each component must be DC= in either case, with at least one character after it and no
        // backslash, plus, equals or quote.
        if (part.size() < 4 || (part[0] != 'D' && part[0] != 'd') ||
            (part[1] != 'C' && part[1] != 'c') || part[2] != '=' ||
            part.find_first_of("\\+=\"", 3) != std::string::npos) {
            return {};
        }
        dns += (dns.empty() ? "" : ".") + part.substr(3);
        start = comma + 1;
    }
    return dns;
}

std::string ChooseNamingContext(const platform::DirectoryEntry& rootDse,
                                const std::u16string& domain) {
    const std::u16string wanted = DomainDn(domain);
    std::string chosen;
    if (const auto* contexts = rootDse.Find("namingContexts");
        contexts != nullptr && !wanted.empty()) {
        // There is no break, so the last matching context wins.
        for (const std::string& context : *contexts) {
            if (EqualsIgnoreCase(platform::FromUtf8(context), wanted)) {
                chosen = context;
            }
        }
    }
    const auto* defaultContext = rootDse.Find("defaultNamingContext");
    // The default is also used for an empty domain, because DomainDn then returns empty and the
    // contexts are not scanned.
    if (chosen.empty() && defaultContext != nullptr && !defaultContext->empty()) {
        chosen = defaultContext->front();
    }
    return chosen;
}
