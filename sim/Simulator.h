#pragma once
// encodersim: a Vexa card encoder on a pseudo-terminal. It publishes the
// slave side of the pty at a path (a symbolic link) and answers the
// encoder's frame protocol as the hardware does, on a thread of its own.
// Used by the encodersim program and, in-process, by the tests.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace encodersim {

// The sector key of the guest sectors as built into the driver library;
// VEXACARD_SECTOR_KEY (12 hex digits) replaces it, as it does in the library.
std::array<uint8_t, 6> DefaultSectorKey();

// A Mifare Classic 1K image: 16 sectors of 4 blocks of 16 bytes, in the
// standard 1024-byte dump layout (block 3 of each sector is its trailer:
// key A, access bits, key B).
class MifareCard {
public:
    static constexpr std::size_t kSize = 1024;

    // Transport state: key A and key B FF x 6, access bits FF 07 80 69,
    // block 0 of sector 0 holding the serial number.
    explicit MifareCard(uint32_t serialNumber = 0x1A2B3C4D);

    // A card prepared for a hotel: block 2 of the guest sector is the agent
    // block of the information code (0x5A, agent id LSB first, 0xA5), that
    // sector's key A is the sector key; every other sector keeps FF x 6.
    // Throws std::invalid_argument for an information code the library
    // would refuse.
    static MifareCard Prepared(const std::string& informationCode, int guestSector,
                               std::array<uint8_t, 6> sectorKey = DefaultSectorKey(),
                               uint32_t serialNumber = 0x1A2B3C4D);

    // Throws std::runtime_error when the file cannot be read or is not 1024 bytes.
    static MifareCard Load(const std::string& path);
    // Writes the whole image atomically (temporary file, then rename).
    void Save(const std::string& path) const;

    std::array<uint8_t, 16> Block(int sector, int block) const;
    void SetBlock(int sector, int block, const std::array<uint8_t, 16>& data);
    std::array<uint8_t, 6> KeyA(int sector) const;
    uint32_t SerialNumber() const;
    const std::array<uint8_t, kSize>& Bytes() const { return bytes_; }

private:
    std::array<uint8_t, kSize> bytes_{};
};

// The requests a per-request fault applies to. A sector narrows card reads
// and writes (and `any`) to that sector.
struct RequestMatch {
    enum class Kind { None, Any, Read, Write, Signal, Serial };
    Kind kind = Kind::None;
    int sector = -1; // -1: every sector

    bool Active() const { return kind != Kind::None; }
};

// Scripted faults, applied to every answer until changed.
struct FaultConfig {
    bool silent = false;         // read requests but never answer
    std::size_t noiseBytes = 0;  // garbage bytes (no 0x5D 0x5D pair) before each answer
    std::size_t splitPieces = 1; // the answer is written in this many pieces
    int splitPauseMs = 0;        // pause between two pieces
    bool damagedTrailer = false; // trailer neither 0x55 0xDD nor the CRC
    bool crcTrailer = false;     // CRC-16/MODBUS trailer, low byte first, instead of 0x55 0xDD
    int delayMs = 0;             // wait before answering
    std::size_t extraBytes = 0;  // bytes after the answer
    bool wirePacing = false;     // each byte at the time 115200 baud 8N1 takes (about 86.8 us), the
                                 // request waited out before answering as well as the answer paced
    RequestMatch lateOn{};       // these requests are answered lateMs late (on top of delayMs)
    int lateMs = 0;
    RequestMatch refuse{};      // these requests are refused (block count 255) and change nothing
    RequestMatch removeAfter{}; // the card is taken off the encoder once such a request is answered
};

// How long one answered request took the simulator: from the first byte of
// the request read off the line to the last byte of its answer written.
struct ExchangeTiming {
    std::chrono::nanoseconds spent{0};
    std::size_t requestBytes = 0;
    std::size_t answerBytes = 0; // noise, extra bytes and all
};

class Simulator {
public:
    // Opens the pty and publishes its slave at linkPath (replacing a stale
    // link). Throws std::runtime_error when the pty or the link cannot be made.
    explicit Simulator(std::string linkPath);
    ~Simulator(); // stops and removes the link
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void Start(); // serves on its own thread
    void Stop();
    const std::string& LinkPath() const;

    void SetFaults(const FaultConfig& faults);

    // Places a card on the encoder. With a file, the card is saved back to it
    // after every write; a write that cannot be saved is refused and undone.
    void PlaceCard(const MifareCard& card, std::optional<std::string> dumpFile = std::nullopt);
    void PlaceCardFile(const std::string& dumpFile);
    void RemoveCard();
    std::optional<MifareCard> Card() const;      // snapshot of the card on the encoder
    std::optional<std::string> CardFile() const; // the file the card is saved to, if any
    const std::string& SlavePath() const;        // the pty device the link points to

    unsigned SignalCount() const;
    // Every complete request frame received, in order (raw bytes). Noise and
    // frames whose trailer does not check are not requests and are not kept.
    std::vector<std::vector<uint8_t>> Requests() const;
    void ClearRequests();
    // How many answers have been written whole since the start.
    unsigned AnswerCount() const;
    // The timing of every answer written since the last ClearRequests.
    std::vector<ExchangeTiming> Timings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace encodersim
