#pragma once
// The encoder's frame objects: one SPCarderFrame serves as request and as answer.
#include <array>
#include <cstdint>
#include <vector>

namespace vexacard {

using BlockData = std::array<uint8_t, 16>;
using SectorKey = std::array<uint8_t, 6>;

constexpr int32_t kDeviceSector = 99; // sector number of commands to the encoder itself
constexpr SectorKey kTransportKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The block of the device command that asks for the card's serial number.
constexpr BlockData kSerialQueryData = {7, 0};

struct FrameBlock {
    int32_t BlockNo = 0; // 0 to 3 within the sector; 0 for device commands
    BlockData Data{};
};

class SPFrame {
public:
    virtual ~SPFrame() = default;
};

class SPCarderFrame : public SPFrame {
public:
    bool Valid = false;
    bool ReadMode = false;
    int32_t SectorNo = 0;
    // The key bytes in the order they travel: the 32-bit word, then the
    // 16-bit word, both little-endian.
    SectorKey Key = kTransportKey;
    std::vector<FrameBlock> Blocks;
    bool BlockError = false;

    void AddBlock(int32_t blockNo, const BlockData& data = {}) { Blocks.push_back({blockNo, data}); }
};

} // namespace vexacard
