#pragma once
// The card operations as exchanges with the encoder, run on an open line.
// Each returns the status it ends with; the caller holds the card-operation
// lock, has checked the arguments and opened the line.
#include <cstdint>

#include "exchange.h"
#include "frame.h"
#include "handle.h"

namespace vexacard {

struct CardSession {
    const DriverHandle& handle;
    Exchange& exchange;
    Transport& link;
    SectorKey sectorKey;
};

int32_t RunCreateGuestCard(CardSession& session, const GuestCardRecord& record);
int32_t RunDestroyGuestCard(CardSession& session);
int32_t RunReadCardInfo(CardSession& session, GuestCardRecord& record);
int32_t RunReadCard(CardSession& session, int32_t sector, uint32_t block, const SectorKey& key, uint8_t* out,
                    int32_t length);
int32_t RunWriteCard(CardSession& session, int32_t sector, uint32_t block, const SectorKey& key,
                     const uint8_t* data, int32_t length);
int32_t RunGetSerialNumber(CardSession& session, uint32_t& serial);

// The key bytes of a caller's CardKey in the order they travel.
SectorKey KeyBytes(const CardKey& key);

} // namespace vexacard
