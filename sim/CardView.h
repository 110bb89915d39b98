#pragma once
// A card image as an installer reads it: every block in hex, and the guest
// sector's contents spelled out.
#include "Simulator.h"

#include <optional>
#include <string>

namespace encodersim {

// The first sector from 1 to 15 whose block 2 is an agent block.
std::optional<int> FindGuestSector(const MifareCard& card);

// What the guest sector holds: the agent id, then a blank card, the stay of a
// guest card, another card kind, or why the driver could not read it.
std::string DescribeGuestSector(const MifareCard& card, int sector);

// Serial number, each sector's blocks and trailer fields, and the guest
// sector (the one given, else the one found) described.
std::string DescribeCard(const MifareCard& card, std::optional<int> guestSector = std::nullopt);

} // namespace encodersim
