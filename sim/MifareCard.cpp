/*
 * Keeps a 1024-byte card image in memory and builds, loads and saves it. Block and SetBlock find
 * their place through Offset, which turns a sector and block into a byte position and throws for a
 * pair outside the card. A prepared card starts as the transport card the constructor makes, and
 * then three blocks of its guest sector are rewritten. Load accepts a dump of exactly the right
 * size, and Save replaces one through a temporary file.
 */
#include "Hex.h"
#include "Simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace encodersim {

namespace {

constexpr std::array<uint8_t, 6> kBuiltInSectorKey{0x4C, 0x47, 0x5A, 0x31, 0x9E, 0x27};
// Goes to bytes 6 to 9 of a trailer, between the two 6-byte keys.
constexpr std::array<uint8_t, 4> kTransportAccessBits{0xFF, 0x07, 0x80, 0x69};

// The highest pair, sector 15 and block 3, gives 15 * 64 + 3 * 16 = 1008, so a 16-byte block
// starting here ends at 1024 at the latest.
std::size_t Offset(int sector, int block)
{
    if (sector < 0 || sector > 15 || block < 0 || block > 3)
        throw std::out_of_range("no block " + std::to_string(block) + " in sector " + std::to_string(sector));
    return static_cast<std::size_t>(sector * 64 + block * 16);
}

std::array<uint8_t, 6> SectorKeyFromEnvironment()
{
    const char* text = std::getenv("VEXACARD_SECTOR_KEY");
    // An unset variable and one that does not parse as 6 bytes both end at the built-in key,
    // without a message.
    if (text != nullptr) {
        if (auto bytes = ParseHexExact(text, 6)) {
            std::array<uint8_t, 6> key{};
            std::copy(bytes->begin(), bytes->end(), key.begin());
            return key;
        }
    }
    return kBuiltInSectorKey;
}

void WriteAll(int fd, const uint8_t* data, std::size_t size, const std::string& path)
{
    // write may take fewer bytes than it was given, so the loop moves on by what was taken. A
    // result of zero counts as failure, or the loop could spin.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

std::array<uint8_t, 6> DefaultSectorKey()
{
    // Read once, as the library does when it is loaded.
    static const std::array<uint8_t, 6> key = SectorKeyFromEnvironment();
    return key;
}

MifareCard::MifareCard(uint32_t serialNumber)
{
    for (int sector = 0; sector < 16; ++sector) {
        std::array<uint8_t, 16> trailer{};
        // The fill sets both keys at once; the access bits then overwrite the middle.
        trailer.fill(0xFF);
        std::copy(kTransportAccessBits.begin(), kTransportAccessBits.end(), trailer.begin() + 6);
        SetBlock(sector, 3, trailer);
    }
    // Manufacturer block: serial number, its check byte, then SAK and ATQA of a 1K card.
    std::array<uint8_t, 16> block0{};
    // Most significant byte first: 0x1A2B3C4D is stored as 1A 2B 3C 4D, and its check byte is the
    // XOR of the four, 0x40.
    for (int i = 0; i < 4; ++i)
        block0[static_cast<std::size_t>(i)] = static_cast<uint8_t>(serialNumber >> (24 - 8 * i));
    block0[4] = static_cast<uint8_t>(block0[0] ^ block0[1] ^ block0[2] ^ block0[3]);
    block0[5] = 0x08;
    block0[6] = 0x04;
    block0[7] = 0x00;
    SetBlock(0, 0, block0);
}

MifareCard MifareCard::Prepared(const std::string& informationCode, int guestSector,
                                std::array<uint8_t, 6> sectorKey, uint32_t serialNumber)
{
    const auto code = ParseInformationCode(informationCode);
    if (!code)
        throw std::invalid_argument("information code \"" + informationCode +
                                    "\" does not give 11 hexadecimal bytes");
    // Sector 0 holds the manufacturer block, so it can never carry the stay data.
    if (guestSector < 1 || guestSector > 15)
        throw std::invalid_argument("guest sector must be 1 to 15, not " + std::to_string(guestSector));

    MifareCard card(serialNumber);
    std::array<uint8_t, 16> blank{};
    blank[0] = 0x01; // what an erased guest card holds: it reads as blank
    card.SetBlock(guestSector, 0, blank);

    const uint32_t agentId = AgentIdOf(*code);
    std::array<uint8_t, 16> agent{};
    agent[0] = 0x5A;
    // Least significant byte first, the reverse of the serial number: agent id 0x01020304 makes
    // the block begin 5A 04 03 02 01 A5.
    for (int i = 0; i < 4; ++i)
        agent[static_cast<std::size_t>(1 + i)] = static_cast<uint8_t>(agentId >> (8 * i));
    agent[5] = 0xA5;
    card.SetBlock(guestSector, 2, agent);

    // The trailer is read back and only its first 6 bytes change, so the access bits and key B
    // stay as the constructor set them.
    auto trailer = card.Block(guestSector, 3);
    std::copy(sectorKey.begin(), sectorKey.end(), trailer.begin());
    card.SetBlock(guestSector, 3, trailer);
    return card;
}

MifareCard MifareCard::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open card file " + path + ": " + std::strerror(errno));
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read card file " + path);
    // This must come before the memcpy, which copies kSize bytes whatever was read.
    if (data.size() != kSize)
        throw std::runtime_error("card file " + path + " holds " + std::to_string(data.size()) +
                                 " bytes, not " + std::to_string(kSize));
    MifareCard card;
    std::memcpy(card.bytes_.data(), data.data(), kSize);
    return card;
}

void MifareCard::Save(const std::string& path) const
{
    // A card file is never seen half written: write a sibling, flush it, rename it over.
    std::string temp = path + ".XXXXXX";
    // mkstemp fills in the X characters in place, so temp then names the real file for the error
    // messages, the cleanup and the rename.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error("cannot create " + temp + ": " + std::strerror(errno));
    try {
        WriteAll(fd, bytes_.data(), bytes_.size(), temp);
        // A card file that is replaced keeps its permissions.
        struct stat old {};
        // mkstemp creates a file only its owner can use, so a new card file is given 0644
        // explicitly.
        const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
        // The flush comes before the rename, so the final name is not moved to data that may still
        // be unwritten.
        if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
            throw std::runtime_error("cannot flush " + temp + ": " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot replace " + path + ": " + std::strerror(err));
    }
}

std::array<uint8_t, 16> MifareCard::Block(int sector, int block) const
{
    std::array<uint8_t, 16> data{};
    const std::size_t at = Offset(sector, block);
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
              bytes_.begin() + static_cast<std::ptrdiff_t>(at + 16), data.begin());
    return data;
}

void MifareCard::SetBlock(int sector, int block, const std::array<uint8_t, 16>& data)
{
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(sector, block)));
}

std::array<uint8_t, 6> MifareCard::KeyA(int sector) const
{
    const auto trailer = Block(sector, 3);
    std::array<uint8_t, 6> key{};
    std::copy(trailer.begin(), trailer.begin() + 6, key.begin());
    return key;
}

uint32_t MifareCard::SerialNumber() const
{
    return static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
           static_cast<uint32_t>(bytes_[2]) << 8 | bytes_[3];
}

} // namespace encodersim
