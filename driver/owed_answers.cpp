#include "owed_answers.h"

namespace vexacard {
namespace {

constexpr int32_t kCardSectors = 16;

} // namespace

void OwedAnswers::Owe(int32_t sectorNo)
{
    sectors_.set(static_cast<uint8_t>(sectorNo));
}

SPCarderFrame OwedAnswers::Marker()
{
    SPCarderFrame marker;
    marker.Valid = true;
    marker.Key = kTransportKey;
    if (!Owes(kDeviceSector)) {
        marker.SectorNo = kDeviceSector;
        marker.AddBlock(0, kSerialQueryData);
        return marker;
    }
    for (int32_t sector = 0; sector < kCardSectors; ++sector) {
        if (!Owes(sector)) {
            marker.SectorNo = sector;
            marker.ReadMode = true;
            marker.AddBlock(0);
            return marker;
        }
    }
    // Each marker that goes unanswered takes a sector of its own, so the
    // encoder has now left sixteen of them in a row unanswered, each for its
    // whole reply time: it was switched off or cut off and has forgotten
    // what it was asked.
    Settle();
    return Marker();
}

} // namespace vexacard
