#pragma once
// Which peers a front end serves, checked on the peer's address before
// anything is read from its connection. Shared by every front end that
// takes connections.
#include <cstdint>
#include <string>
#include <vector>

// Which peers may connect: IPv4 addresses and networks ("192.168.10.5,
// 10.1.0.0/16"); an empty list allows every peer.
// An IPv4 address in dotted form, in host byte order; false when text is none.
bool ParseIpv4Address(const std::string& text, uint32_t& address);

class TClientFilter {
public:
    // Entries that are neither an address nor a network go to errors (one
    // text each) and match no peer, so a mistyped list never opens the door
    // to everyone.
    static TClientFilter Parse(const std::string& list, std::vector<std::string>* errors = nullptr);
    // address: IPv4 in host byte order.
    bool Allows(uint32_t address) const;
    bool AllowsAll() const { return !restricted_; }

private:
    struct TNetwork {
        uint32_t Address, Mask;
    };
    bool restricted_ = false;
    std::vector<TNetwork> networks_;
};
