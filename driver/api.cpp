// The exported C interface: argument checks, the card-operation lock of the
// port, the serial port around each operation, and the status left behind.
#include "card_layout.h"
#include "codec.h"
#include "exchange.h"
#include "handle.h"
#include "operations.h"
#include "port_lock.h"
#include "sector_key.h"
#include "serial_link.h"
#include "status.h"
#include "trace.h"
#include "vexacard.h"

static_assert(sizeof(CardKey) == 6, "CardKey crosses the interface as six packed bytes");
static_assert(sizeof(GuestCardRecord) == 76, "GuestCardRecord is nineteen 32-bit integers");

namespace {

// Made when the library is loaded, destroyed when it is unloaded. Each port
// in use has its card-operation lock and its exchange with the transmit and
// receive buffers.
vexacard::VexaCodec* codec = nullptr;
vexacard::PortLocks* portLocks = nullptr;

__attribute__((constructor)) void LoadLibrary()
{
    codec = new vexacard::VexaCodec;
    portLocks = new vexacard::PortLocks(*codec);
    vexacard::LoadSectorKey();
    vexacard::OpenTrace();
}

__attribute__((destructor)) void UnloadLibrary()
{
    vexacard::CloseTrace();
    delete portLocks;
    portLocks = nullptr;
    delete codec;
    codec = nullptr;
}

// The frame every card operation shares: the port's lock, argument check,
// port open, the exchanges, port closed, lock released, status stored.
// Arguments that are refused need no port and take no lock.
template <typename Body> int32_t CardOperation(DriverHandle* handle, bool argumentsValid, Body body)
{
    int32_t status = VEXACARD_INVALID_PARAMETERS;
    // A sector key set but unusable refuses every operation before the port is opened.
    if (argumentsValid && vexacard::SectorKeyUsable()) {
        vexacard::PortLocks::Lease port = portLocks->Take(handle->PortName);
        vexacard::SerialLink link;
        if (!link.Open(handle->PortName)) {
            status = VEXACARD_OPEN_PORT_FAILURE;
        } else {
            vexacard::CardSession session{*handle, port.PortExchange(), link, vexacard::CurrentSectorKey()};
            status = body(session);
            link.Close();
        }
    }
    vexacard::StoreStatus(status);
    return status;
}

int32_t Result(int32_t status)
{
    return status == VEXACARD_OK ? 0 : -1;
}

bool RawArgumentsValid(const DriverHandle* handle, uint32_t block, const CardKey* key, const void* bytes,
                       int32_t length)
{
    return handle != nullptr && key != nullptr && bytes != nullptr && length <= 16 && block <= 2;
}

} // namespace

extern "C" {

VEXACARD_API DriverHandle* DriverCreate(const char* informationCode, const char* portName, int32_t sector)
{
    return vexacard::MakeHandle(informationCode, portName, sector);
}

VEXACARD_API void DriverRefDeallocate(DriverHandle* handle)
{
    delete handle;
}

VEXACARD_API int32_t GetLastErrno(void)
{
    return vexacard::LastStatus();
}

VEXACARD_API int32_t StrErrno(int32_t code, char* buffer, int32_t size)
{
    return vexacard::FormatStatus(code, buffer, size);
}

VEXACARD_API int32_t CreateGuestCard(DriverHandle* handle, const GuestCardRecord* record)
{
    // A stay the card cannot hold is refused before the port is opened.
    const bool valid = handle != nullptr && record != nullptr && vexacard::FitsTheCard(*record);
    return Result(
        CardOperation(handle, valid, [&](vexacard::CardSession& s) { return RunCreateGuestCard(s, *record); }));
}

VEXACARD_API int32_t DestroyGuestCard(DriverHandle* handle)
{
    return Result(CardOperation(handle, handle != nullptr,
                                [](vexacard::CardSession& s) { return RunDestroyGuestCard(s); }));
}

VEXACARD_API int32_t ReadCardInfo(DriverHandle* handle, GuestCardRecord* record)
{
    const bool valid = handle != nullptr && record != nullptr;
    if (valid)
        *record = GuestCardRecord{}; // a failed open leaves no stale values behind
    return Result(
        CardOperation(handle, valid, [&](vexacard::CardSession& s) { return RunReadCardInfo(s, *record); }));
}

VEXACARD_API int32_t ReadCard(DriverHandle* handle, int32_t sector, uint32_t block, const CardKey* key,
                              uint8_t* out, int32_t length)
{
    const bool valid = RawArgumentsValid(handle, block, key, out, length);
    return Result(CardOperation(handle, valid, [&](vexacard::CardSession& s) {
        return RunReadCard(s, sector, block, vexacard::KeyBytes(*key), out, length);
    }));
}

VEXACARD_API int32_t WriteCard(DriverHandle* handle, int32_t sector, uint32_t block, const CardKey* key,
                               const uint8_t* data, int32_t length)
{
    const bool valid = RawArgumentsValid(handle, block, key, data, length);
    return Result(CardOperation(handle, valid, [&](vexacard::CardSession& s) {
        return RunWriteCard(s, sector, block, vexacard::KeyBytes(*key), data, length);
    }));
}

VEXACARD_API int32_t GetMifareCardPhyID(DriverHandle* handle)
{
    uint32_t serial = 0;
    const int32_t status = CardOperation(
        handle, handle != nullptr, [&](vexacard::CardSession& s) { return RunGetSerialNumber(s, serial); });
    return status == VEXACARD_OK ? static_cast<int32_t>(serial) : -1;
}

} // extern "C"
