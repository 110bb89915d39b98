#include "Encoder.h"

#include <stdexcept>

namespace encodersim {

namespace {

constexpr uint8_t kSignalCommand = 6;
constexpr uint8_t kSerialCommand = 7;
constexpr int kSectors = 16;
constexpr int kTrailerBlock = 3;

Frame AnswerTo(const Frame& request)
{
    Frame answer;
    answer.flags = request.flags;
    answer.sector = request.sector;
    answer.key = request.key;
    return answer;
}

} // namespace

Frame FailureAnswer(const Frame& request)
{
    Frame answer = AnswerTo(request);
    answer.failed = true;
    return answer;
}

void Encoder::Place(const MifareCard& card, std::optional<std::string> dumpFile)
{
    card_ = card;
    dumpFile_ = std::move(dumpFile);
}

void Encoder::Remove()
{
    card_.reset();
    dumpFile_.reset();
}

Frame Encoder::Answer(const Frame& request)
{
    if (request.sector == kDeviceSector)
        return DeviceCommand(request);
    if (!MayAccess(request))
        return FailureAnswer(request);
    return request.IsRead() ? Read(request) : Write(request);
}

Frame Encoder::DeviceCommand(const Frame& request)
{
    if (request.IsRead() || request.entries.size() != 1)
        return FailureAnswer(request);
    const Entry& command = request.entries.front();
    Frame answer = AnswerTo(request);
    if (command.data[0] == kSignalCommand) {
        ++signals_;
        answer.entries.push_back(command);
        return answer;
    }
    if (command.data[0] == kSerialCommand && card_) {
        Entry serial;
        serial.blockNo = command.blockNo;
        serial.hasData = true;
        serial.data[0] = kSerialCommand;
        serial.data[1] = 4;
        const auto block0 = card_->Block(0, 0);
        std::copy(block0.begin(), block0.begin() + 4, serial.data.begin() + 2);
        answer.entries.push_back(serial);
        return answer;
    }
    return FailureAnswer(request);
}

// The card must lie on the encoder, the sector and every block must exist,
// and the key must be the sector's key A; otherwise nothing is read or written.
bool Encoder::MayAccess(const Frame& request) const
{
    if (!card_ || request.sector >= kSectors)
        return false;
    for (const Entry& entry : request.entries) {
        if (entry.blockNo > kTrailerBlock)
            return false;
    }
    return request.key == card_->KeyA(request.sector);
}

Frame Encoder::Read(const Frame& request) const
{
    Frame answer = AnswerTo(request);
    for (const Entry& asked : request.entries) {
        Entry entry;
        entry.blockNo = asked.blockNo;
        entry.hasData = true;
        entry.data = card_->Block(request.sector, asked.blockNo);
        if (asked.blockNo == kTrailerBlock)
            std::fill(entry.data.begin(), entry.data.begin() + 6, uint8_t{0}); // key A never reads back
        answer.entries.push_back(entry);
    }
    return answer;
}

Frame Encoder::Write(const Frame& request)
{
    // A wrong trailer would lock the sector for good, and block 0 of sector 0
    // is the manufacturer's: the card itself refuses both.
    for (const Entry& entry : request.entries) {
        if (entry.blockNo == kTrailerBlock || (request.sector == 0 && entry.blockNo == 0))
            return FailureAnswer(request);
    }
    const MifareCard before = *card_;
    Frame answer = AnswerTo(request);
    for (const Entry& entry : request.entries) {
        card_->SetBlock(request.sector, entry.blockNo, entry.data);
        answer.entries.push_back(Entry{entry.blockNo, false, {}});
    }
    saveError_.clear();
    if (dumpFile_) {
        try {
            card_->Save(*dumpFile_);
        } catch (const std::exception& e) {
            // The file is the card: when it cannot follow, the write did not happen.
            saveError_ = e.what();
            card_ = before;
            return FailureAnswer(request);
        }
    }
    return answer;
}

} // namespace encodersim
