/*
 * vexacard — driver library for the Vexa card encoder.
 *
 * The whole ABI of libvexacard.so: ten functions with C linkage and the cdecl
 * convention, the guest-card record, the raw sector key and the status codes.
 * The driver handle is opaque; callers keep it as a pointer and pass it back.
 *
 * Every card operation (CreateGuestCard, DestroyGuestCard, ReadCardInfo,
 * ReadCard, WriteCard, GetMifareCardPhyID) opens the encoder's serial port at
 * its start and closes it before it returns, runs under the lock of that
 * port (operations on one port run one after the other, operations on two
 * ports side by side), answers 0 on success and -1 on failure
 * (GetMifareCardPhyID: the serial number or -1) and stores a status code
 * that GetLastErrno returns and StrErrno turns into text.
 *
 * Example:
 *
 *     DriverHandle *h = DriverCreate("0102030405060708090A0B", "/dev/ttyUSB0", 1);
 *     GuestCardRecord card = {0};
 *     if (h && ReadCardInfo(h, &card) != 0) {
 *         char text[128];
 *         StrErrno(GetLastErrno(), text, sizeof text);
 *         fprintf(stderr, "read failed: %s\n", text);
 *     }
 *     DriverRefDeallocate(h);
 */
#ifndef VEXACARD_H
#define VEXACARD_H

#include <stdint.h>

/* Exports keep default visibility; everything else in the library is hidden.
 * cdecl is the only convention on x86-64 Linux, so VEXACARD_CALL is empty. */
#define VEXACARD_API __attribute__((visibility("default")))
#define VEXACARD_CALL

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque driver handle: the encoder settings made by DriverCreate. */
typedef struct DriverHandle DriverHandle;

/* A guest card as callers see it: nineteen signed 32-bit integers, 76 bytes. */
typedef struct GuestCardRecord {
    int32_t CardType;         /* 0 blank, 1 guest card, or another kind code; ignored when writing */
    int32_t StartYear;        /* 2000 to 2127 */
    int32_t StartMonth;       /* 1 to 12 */
    int32_t StartDay;         /* 1 to 31 */
    int32_t StartHour;        /* 0 to 23 */
    int32_t StartMinute;      /* 0 to 59 */
    int32_t SequenceInMinute; /* 0 to 31 */
    int32_t BuildingNo;       /* 0 to 255 */
    int32_t FloorNo;          /* 0 to 255 */
    int32_t RoomNo;           /* 0 to 255 */
    int32_t LostFlag;         /* written as set when > 0; read back as 0 or 1 */
    int32_t EndYear;          /* 2000 to 2127, and so on as for the start */
    int32_t EndMonth;
    int32_t EndDay;
    int32_t EndHour;
    int32_t EndMinute;
    int32_t Reserved1; /* callers write 0 */
    int32_t Reserved2;
    int32_t Reserved3;
} GuestCardRecord;

/* A six-byte Mifare sector key; both words travel little-endian, so the key
 * bytes reach the encoder in the order in which they lie in memory. */
#pragma pack(push, 1)
typedef struct CardKey {
    uint32_t KeyBytes0to3;
    uint16_t KeyBytes4to5;
} CardKey;
#pragma pack(pop)

/* Status codes stored by the card operations. */
enum {
    VEXACARD_OK = 0,                 /* "OK" */
    VEXACARD_INVALID_PARAMETERS = 1, /* "Invalid parameters" */
    VEXACARD_OPEN_PORT_FAILURE = 2,  /* "Open port failure" */
    VEXACARD_WRITE_PORT_FAILURE = 3, /* "Write port failure" */
    VEXACARD_READ_PORT_FAILURE = 4,  /* "Read port failure" */
    VEXACARD_DECODE_FAILURE = 5,     /* "Decode data failure" */
    VEXACARD_AGENT_MISMATCH = 6,     /* "Agent id mismatch" */
    VEXACARD_HEADER_NOT_FOUND = 7    /* "Header not found"; never stored by the library */
};

/* Creates a handle from the information code (22 hexadecimal digits, 11
 * bytes), the serial port name and the sector selector (low byte: guest
 * sector; high byte: second sector or 0). Returns null when the code or the
 * port name is unusable. Does not change the last status. */
VEXACARD_API DriverHandle* VEXACARD_CALL DriverCreate(const char* informationCode, const char* portName,
                                                      int32_t sector);

/* Releases a handle made by DriverCreate; null is ignored. */
VEXACARD_API void VEXACARD_CALL DriverRefDeallocate(DriverHandle* handle);

/* The status stored by the calling thread's last card operation, so that a
 * thread reads the result of its own call even when another thread has run
 * an operation since. A thread that has run none gets the status of the
 * process's last card operation (0 at load). */
VEXACARD_API int32_t VEXACARD_CALL GetLastErrno(void);

/* Writes the text of a status code into buffer (at most size bytes, NUL
 * included) and returns the number of characters written. With a null buffer
 * it writes nothing and returns the code. */
VEXACARD_API int32_t VEXACARD_CALL StrErrno(int32_t code, char* buffer, int32_t size);

/* Writes a guest card from the record onto the card on the encoder. A record
 * with a field outside the range noted in GuestCardRecord (the lost flag and
 * the reserved fields aside) is refused with VEXACARD_INVALID_PARAMETERS
 * before the port is opened: the card would carry other values. */
VEXACARD_API int32_t VEXACARD_CALL CreateGuestCard(DriverHandle* handle, const GuestCardRecord* record);

/* Erases the stay data of the guest card on the encoder. */
VEXACARD_API int32_t VEXACARD_CALL DestroyGuestCard(DriverHandle* handle);

/* Reads the card on the encoder into the record (cleared first). */
VEXACARD_API int32_t VEXACARD_CALL ReadCardInfo(DriverHandle* handle, GuestCardRecord* record);

/* Reads block 0 to 2 of any sector with the caller's key; copies up to 16 bytes. */
VEXACARD_API int32_t VEXACARD_CALL ReadCard(DriverHandle* handle, int32_t sector, uint32_t block,
                                            const CardKey* key, uint8_t* out, int32_t length);

/* Writes block 0 to 2 of any sector with the caller's key; the block is
 * padded with zero bytes after the first length bytes of data. */
VEXACARD_API int32_t VEXACARD_CALL WriteCard(DriverHandle* handle, int32_t sector, uint32_t block,
                                             const CardKey* key, const uint8_t* data, int32_t length);

/* The four-byte serial number of the card on the encoder, or -1. A card whose
 * serial number is FF FF FF FF also answers -1, with status 0. */
VEXACARD_API int32_t VEXACARD_CALL GetMifareCardPhyID(DriverHandle* handle);

#ifdef __cplusplus
}
#endif

#endif /* VEXACARD_H */
