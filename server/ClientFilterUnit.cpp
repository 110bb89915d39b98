/*
 * Turns a comma-separated list into address and mask pairs, against which a peer's address is then
 * masked and compared. Addresses are in host byte order throughout, so a prefix covers the high
 * bits.
 */
#include "ClientFilterUnit.h"

#include <arpa/inet.h>

#include "PlainTextUnit.h"

bool ParseIpv4Address(const std::string& text, uint32_t& address)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

TClientFilter TClientFilter::Parse(const std::string& list, std::vector<std::string>* errors)
{
    TClientFilter filter;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        const std::string entry = Trimmed(list.substr(start, comma - start));
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (entry.empty())
            continue;
        // Set before the entry is parsed, so a list with only bad entries refuses every peer;
        // blank entries don't set it.
        filter.restricted_ = true;
        const size_t slash = entry.find('/');
        uint32_t address = 0;
        int bits = 32;
        bool ok = ParseIpv4Address(entry.substr(0, slash), address);
        if (ok && slash != std::string::npos) {
            const std::string prefix = entry.substr(slash + 1);
            // The length and digit tests come first, so stoi cannot throw.
            ok = !prefix.empty() && prefix.size() <= 2 &&
                 prefix.find_first_not_of("0123456789") == std::string::npos && std::stoi(prefix) <= 32;
            bits = ok ? std::stoi(prefix) : 0;
        }
        if (!ok) {
            if (errors)
                errors->push_back("AllowedClients: \"" + entry +
                                  "\" is neither an IPv4 address nor a network");
            continue;
        }
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        filter.networks_.push_back({address & mask, mask});
    }
    return filter;
}

bool TClientFilter::Allows(uint32_t address) const
{
    if (!restricted_)
        return true;
    for (const TNetwork& n : networks_)
        if ((address & n.Mask) == n.Address)
            return true;
    return false;
}
