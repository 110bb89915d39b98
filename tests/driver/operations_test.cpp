/*
 * Runs the card operations end to end against a simulated encoder and checks the result, the
 * status left for GetLastErrno, and the requests or card bytes the simulator holds. Making or
 * erasing a guest card reads the guest sector, writes it, writes a second sector if one is set,
 * and then sends a signal request; many tests pin where that chain stops. Tables of calls drive
 * the checks that operations share, while single tests cover card layout, locking and threads.
 * Status belongs to the calling thread, so it has to be read there, before the next operation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "sim_fixture.h"

namespace vexacard::test {
namespace {

using encodersim::MifareCard;
using Block = std::array<uint8_t, 16>;

// Every card operation as one call with valid arguments.
struct Operation {
    const char* name;
    std::function<int32_t(DriverHandle*)> call;
    // WriteCard expects 3, the write failure, and the other calls 4, the read failure. That
    // includes CreateGuestCard and DestroyGuestCard, because they read the card before they write
    // to it.
    int32_t silentStatus; // status when the encoder never answers
};

// Copies sizeof key bytes out of a six-byte array, so CardKey must not be larger than six bytes.
CardKey Key(const std::array<uint8_t, 6>& bytes)
{
    CardKey key{};
    std::memcpy(&key, bytes.data(), sizeof key);
    return key;
}

// The table is a function-local static, built on first use, so it is ready whenever the parameter
// generator asks for it, whatever the order of static initialisation.
const std::vector<Operation>& Operations()
{
    static const std::vector<Operation> all = {
        {"CreateGuestCard",
         [](DriverHandle* h) {
             const GuestCardRecord r = SampleStay();
             return CreateGuestCard(h, &r);
         },
         4},
        {"DestroyGuestCard", [](DriverHandle* h) { return DestroyGuestCard(h); }, 4},
        {"ReadCardInfo",
         [](DriverHandle* h) {
             GuestCardRecord r{};
             return ReadCardInfo(h, &r);
         },
         4},
        {"ReadCard",
         [](DriverHandle* h) {
             uint8_t out[16];
             const CardKey k = Key(encodersim::DefaultSectorKey());
             return ReadCard(h, 1, 2, &k, out, 16);
         },
         4},
        {"WriteCard",
         [](DriverHandle* h) {
             const uint8_t d[4] = {1, 2, 3, 4};
             const CardKey k = Key({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
             return WriteCard(h, 3, 0, &k, d, 4);
         },
         3},
        {"GetMifareCardPhyID", [](DriverHandle* h) { return GetMifareCardPhyID(h); }, 4},
    };
    return all;
}

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class EveryOperation : public SimulatorTest, public ::testing::WithParamInterface<Operation> {};

void PrintTo(const Operation& op, std::ostream* os)
{
    *os << op.name;
}

TEST_P(EveryOperation, SucceedsOnAPreparedCard)
{
    Handle h = Open();
    // GetMifareCardPhyID returns the serial number on success, not 0, so every result other than
    // -1 is folded to 0 here.
    EXPECT_EQ(GetParam().call(h.get()) == -1 ? -1 : 0, 0);
    EXPECT_EQ(GetLastErrno(), 0);
}

TEST_P(EveryOperation, MissingPortIsOpenPortFailureAndTheHandleWorksOnceThePortExists)
{
    const std::string late = (dir_ / "late").string();
    // Creating a handle does not need the port. The operation opens it, so a path that does not
    // exist yet is accepted, and the same handle works once a simulator appears there.
    Handle h(DriverCreate(kInfo, late.c_str(), 1));
    ASSERT_TRUE(h);
    EXPECT_EQ(GetParam().call(h.get()), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_OPEN_PORT_FAILURE);

    encodersim::Simulator arrived(late);
    arrived.PlaceCard(MifareCard::Prepared(kInfo, 1));
    arrived.Start();
    EXPECT_NE(GetParam().call(h.get()), -1);
    EXPECT_EQ(GetLastErrno(), 0);
}

TEST_P(EveryOperation, PortHeldByAnotherOpenerFailsAtOnce)
{
    const int other = ::open(link_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file description, so this one shuts out the descriptor the
    // driver opens, even though both live in the same process.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    Handle h = Open();
    const auto start = Clock::now();
    EXPECT_EQ(GetParam().call(h.get()), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_OPEN_PORT_FAILURE);
    // Less than a second shows that a taken port is refused outright, without waiting as long as
    // the reply time-out.
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_TRUE(sim_.Requests().empty());
    ::close(other);
}

TEST_P(EveryOperation, SilentEncoderTimesOutAfterAboutThreeSeconds)
{
    encodersim::FaultConfig silent;
    silent.silent = true;
    sim_.SetFaults(silent);
    Handle h = Open();
    const auto start = Clock::now();
    EXPECT_EQ(GetParam().call(h.get()), -1);
    const double spent = SecondsSince(start);
    EXPECT_EQ(GetLastErrno(), GetParam().silentStatus);
    EXPECT_GE(spent, 3.0);
    // The upper bound leaves room for a slow machine but still excludes a second attempt, which
    // would bring the total to at least six seconds.
    EXPECT_LT(spent, 4.5);
    EXPECT_EQ(sim_.Requests().size(), 1u) << "nothing is retried";
}

INSTANTIATE_TEST_SUITE_P(Operations, EveryOperation, ::testing::ValuesIn(Operations()),
                         [](const auto& c) { return std::string(c.param.name); });

struct BadCall {
    const char* name;
    std::function<int32_t(DriverHandle*)> call;
};

void PrintTo(const BadCall& c, std::ostream* os)
{
    *os << c.name;
}

class InvalidArguments : public SimulatorTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(InvalidArguments, StoreStatusOneWithoutTouchingThePort)
{
    Handle h = Open();
    const GuestCardRecord good = SampleStay();
    ASSERT_EQ(CreateGuestCard(h.get(), &good), 0); // leaves status 0 and a request log to compare
    // With the log cleared, the empty check below speaks for the bad call alone.
    sim_.ClearRequests();
    EXPECT_EQ(GetParam().call(h.get()), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_INVALID_PARAMETERS);
    EXPECT_TRUE(sim_.Requests().empty());
}

const CardKey kFF = Key({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
// Its 32 bytes exceed the refused length of 17, so a driver that missed the length check would
// still stay inside the array.
uint8_t scratch[32];

// CreateGuestCard of the sample stay with one field set to value.
int32_t CreateWith(DriverHandle* h, int32_t GuestCardRecord::*field, int32_t value)
{
    // Starting from a valid stay makes the changed field the sole reason for a refusal.
    GuestCardRecord r = SampleStay();
    r.*field = value;
    return CreateGuestCard(h, &r);
}

// The bounds follow the card. A sector has data blocks 0 to 2 of 16 bytes each, and block 3 holds
// the keys, hence the refusal of block 3 and length 17. Years 2000 to 2127 fit in seven bits and
// sequence numbers 0 to 31 in five, so 2128 and 32 are the first values that do not fit.
INSTANTIATE_TEST_SUITE_P(
    Calls, InvalidArguments,
    ::testing::Values(
        BadCall{"CreateNullRecord", [](DriverHandle* h) { return CreateGuestCard(h, nullptr); }},
        BadCall{"CreateNullHandle",
                [](DriverHandle*) {
                    const GuestCardRecord r = SampleStay();
                    return CreateGuestCard(nullptr, &r);
                }},
        BadCall{"DestroyNullHandle", [](DriverHandle*) { return DestroyGuestCard(nullptr); }},
        BadCall{"ReadInfoNullRecord", [](DriverHandle* h) { return ReadCardInfo(h, nullptr); }},
        BadCall{"ReadInfoNullHandle",
                [](DriverHandle*) {
                    GuestCardRecord r{};
                    return ReadCardInfo(nullptr, &r);
                }},
        BadCall{"ReadCardNullKey", [](DriverHandle* h) { return ReadCard(h, 1, 0, nullptr, scratch, 16); }},
        BadCall{"ReadCardNullOut", [](DriverHandle* h) { return ReadCard(h, 1, 0, &kFF, nullptr, 16); }},
        BadCall{"ReadCardLength17", [](DriverHandle* h) { return ReadCard(h, 1, 0, &kFF, scratch, 17); }},
        BadCall{"ReadCardBlock3", [](DriverHandle* h) { return ReadCard(h, 1, 3, &kFF, scratch, 16); }},
        BadCall{"ReadCardNegativeBlock",
                [](DriverHandle* h) { return ReadCard(h, 1, static_cast<uint32_t>(-1), &kFF, scratch, 16); }},
        BadCall{"WriteCardNullData", [](DriverHandle* h) { return WriteCard(h, 3, 0, &kFF, nullptr, 4); }},
        BadCall{"WriteCardLength17", [](DriverHandle* h) { return WriteCard(h, 3, 0, &kFF, scratch, 17); }},
        BadCall{"WriteCardBlock3", [](DriverHandle* h) { return WriteCard(h, 3, 3, &kFF, scratch, 4); }},
        BadCall{"SerialNullHandle", [](DriverHandle*) { return GetMifareCardPhyID(nullptr); }},
        // Stays the card cannot hold: room 256 would open room 0, 1000 room 232.
        BadCall{"CreateRoom256", [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::RoomNo, 256); }},
        BadCall{"CreateRoom1000", [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::RoomNo, 1000); }},
        BadCall{"CreateNegativeBuilding",
                [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::BuildingNo, -1); }},
        BadCall{"CreateFloor256", [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::FloorNo, 256); }},
        BadCall{"CreateSequence32",
                [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::SequenceInMinute, 32); }},
        BadCall{"CreateStartYear2128",
                [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::StartYear, 2128); }},
        BadCall{"CreateEndBefore2000",
                [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::EndYear, 1999); }},
        BadCall{"CreateMonth13", [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::EndMonth, 13); }},
        BadCall{"CreateDay0", [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::StartDay, 0); }},
        BadCall{"CreateHour24", [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::EndHour, 24); }},
        BadCall{"CreateMinute60",
                [](DriverHandle* h) { return CreateWith(h, &GuestCardRecord::StartMinute, 60); }}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(SimulatorTest, AMadeCardReadsBackWithItsStayAndSignalsOnce)
{
    Handle h = Open();
    GuestCardRecord stay = SampleStay();
    stay.StartMinute = 37;
    stay.SequenceInMinute = 9;
    stay.EndMonth = 12;
    stay.LostFlag = 1;
    ASSERT_EQ(CreateGuestCard(h.get(), &stay), 0);
    EXPECT_EQ(sim_.SignalCount(), 1u);
    GuestCardRecord back{};
    ASSERT_EQ(ReadCardInfo(h.get(), &back), 0);
    // The reader sets CardType from the card, 1 for a guest stay. The other fields must come back
    // as they were given, and memcmp covers the whole record at once.
    GuestCardRecord expected = stay;
    expected.CardType = 1;
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
    // Reading signals as well: one signal came from making the card and one from this read.
    EXPECT_EQ(sim_.SignalCount(), 2u);
}

TEST_F(SimulatorTest, GuestReadRequestCarriesTheSectorKeyAndNamesBlocksZeroToTwo)
{
    Handle h = Open(1);
    GuestCardRecord back{};
    ASSERT_EQ(ReadCardInfo(h.get(), &back), 0);
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // In order: 5D 5D, the length, E0, sector 1, six key bytes, the count 3, blocks 0 to 2 and the
    // trailer. The length covers what lies between itself and the trailer: 1 + 1 + 6 + 1 + 3 = 12.
    const std::vector<uint8_t> read = {0x5D, 0x5D, 12, 0xE0, 1, 0x4C, 0x47, 0x5A, 0x31,
                                       0x9E, 0x27, 3,  0,    1, 2,    0x55, 0xDD};
    EXPECT_EQ(requests[0], read);
    // The second request is the signal and carries one block: 12 head bytes, the block number, 16
    // data bytes and 2 trailer bytes make 31. Its data therefore starts at offset 13, and 99
    // stands where a card sector would.
    ASSERT_EQ(requests[1].size(), 31u);
    EXPECT_EQ(requests[1][4], 99);
    EXPECT_EQ(std::vector<uint8_t>(requests[1].begin() + 13, requests[1].begin() + 19),
              (std::vector<uint8_t>{6, 4, 0x80, 20, 0xFE, 0xA9}));
}

TEST_F(SimulatorTest, AgentMismatchWritesNothingButReadLeavesTheValues)
{
    Handle ours = Open();
    Handle theirs = Open(1, kOtherInfo);
    const GuestCardRecord stay = SampleStay();
    ASSERT_EQ(CreateGuestCard(ours.get(), &stay), 0);
    // Copied after our own create, so the comparison below shows what the other handle changed.
    const MifareCard before = *sim_.Card();
    sim_.ClearRequests();

    EXPECT_EQ(CreateGuestCard(theirs.get(), &stay), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_AGENT_MISMATCH);
    EXPECT_EQ(DestroyGuestCard(theirs.get()), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_AGENT_MISMATCH);
    EXPECT_EQ(sim_.Card()->Bytes(), before.Bytes());
    // Each refused call stops after the read that reveals the other agent, so neither a write nor
    // a signal follows.
    EXPECT_EQ(sim_.Requests().size(), 2u) << "only the two guest reads";

    GuestCardRecord back{};
    // A mismatch fails the call but still fills the record, so callers must go by the result and
    // not by the fields.
    EXPECT_EQ(ReadCardInfo(theirs.get(), &back), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_AGENT_MISMATCH);
    EXPECT_EQ(back.CardType, 1);
    EXPECT_EQ(back.EndDay, 24);
}

TEST_F(SimulatorTest, KindThirtyTwoIsReadButNeitherWrittenNorErased)
{
    MifareCard card = MifareCard::Prepared(kInfo, 1);
    // Byte 3 of block 0 is the kind of the card. Kind 32 is reported as CardType 88, not as the
    // raw number.
    Block b0{0x01, 0x07, 0x0A, 32};
    card.SetBlock(1, 0, b0);
    sim_.PlaceCard(card);
    Handle h = Open();
    GuestCardRecord back{};
    ASSERT_EQ(ReadCardInfo(h.get(), &back), 0);
    EXPECT_EQ(back.CardType, 88);
    const GuestCardRecord stay = SampleStay();
    // Making and erasing check the kind found by their own read and stop there, so a card of this
    // kind keeps every byte.
    EXPECT_EQ(CreateGuestCard(h.get(), &stay), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_DECODE_FAILURE);
    EXPECT_EQ(DestroyGuestCard(h.get()), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_DECODE_FAILURE);
    EXPECT_EQ(sim_.Card()->Bytes(), card.Bytes());
}

TEST_F(SimulatorTest, UnpreparedOrUnknownCardsCannotBeDecoded)
{
    Handle h = Open();
    GuestCardRecord back{};
    sim_.PlaceCard(MifareCard()); // transport keys: the guest sector refuses the sector key
    EXPECT_EQ(ReadCardInfo(h.get(), &back), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_DECODE_FAILURE);

    // The sector key opens this card, but 5 is not a kind the driver knows. Refused keys, an
    // unknown kind and an absent card all end in the same status, so the status alone cannot tell
    // them apart.
    MifareCard kind5 = MifareCard::Prepared(kInfo, 1);
    kind5.SetBlock(1, 0, Block{0x01, 0x07, 0x0A, 5});
    sim_.PlaceCard(kind5);
    EXPECT_EQ(ReadCardInfo(h.get(), &back), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_DECODE_FAILURE);

    sim_.RemoveCard();
    EXPECT_EQ(ReadCardInfo(h.get(), &back), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_DECODE_FAILURE);
}

TEST_F(SimulatorTest, SecondSectorGetsTheStayWithTheTransportKeyAndIsClearedOnErase)
{
    // 0x0201 names two sectors: the low byte 1 is the guest sector and the high byte 2 the second
    // one.
    Handle h = Open(0x0201);
    GuestCardRecord stay = SampleStay();
    stay.SequenceInMinute = 3;
    ASSERT_EQ(CreateGuestCard(h.get(), &stay), 0);
    // The start lies in bytes 1 to 4 and the end in bytes 12 to 15. Sequence 3 fills the low five
    // bits of the start, 20 77 B0 03. In the end, 20 78 60 00, 0x2078 & 31 gives day 24 and 0x6000
    // >> 11 gives hour 12.
    const Block copy{0x01, 0x20, 0x77, 0xB0, 0x03, 1, 1, 1, 0, 0, 0, 0, 0x20, 0x78, 0x60, 0x00};
    EXPECT_EQ(sim_.Card()->Block(2, 0), copy);
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 4u); // read, guest write, second-sector write, signal
    EXPECT_EQ(requests[1][4], 1);
    EXPECT_EQ(requests[2][4], 2);
    // Bytes 5 to 10 of a request hold the key. Here it is six times FF, not the sector key used
    // for the guest sector.
    EXPECT_EQ(std::vector<uint8_t>(requests[2].begin() + 5, requests[2].begin() + 11),
              std::vector<uint8_t>(6, 0xFF));

    ASSERT_EQ(DestroyGuestCard(h.get()), 0);
    // Erasing leaves sixteen zero bytes here, unlike block 0 of the guest sector, which keeps its
    // leading 01.
    EXPECT_EQ(sim_.Card()->Block(2, 0), Block{});
}

TEST_F(SimulatorTest, WithoutASecondSectorOnlyTheGuestSectorIsTouched)
{
    // A zero high byte means there is no second sector.
    Handle h = Open(0x0001);
    const MifareCard before = *sim_.Card();
    const GuestCardRecord stay = SampleStay();
    ASSERT_EQ(CreateGuestCard(h.get(), &stay), 0);
    for (const auto& request : sim_.Requests())
        EXPECT_TRUE(request[4] == 1 || request[4] == 99) << "sector " << int{request[4]};
    const MifareCard after = *sim_.Card();
    for (int sector = 0; sector < 16; ++sector) {
        for (int block = 0; block < 4; ++block) {
            // Blocks 0 and 1 of sector 1 hold the stay and may change. The agent data in block 2,
            // the keys in block 3 and the other sectors must not.
            if (sector != 1 || block > 1) {
                EXPECT_EQ(after.Block(sector, block), before.Block(sector, block)) << sector << "/" << block;
            }
        }
    }
}

TEST_F(SimulatorTest, RawBlocksAreReadAndWrittenWithTheCallersKey)
{
    Handle h = Open();
    const CardKey sectorKey = Key(encodersim::DefaultSectorKey());
    uint8_t out[16] = {};
    ASSERT_EQ(ReadCard(h.get(), 1, 2, &sectorKey, out, 16), 0);
    const Block agent = sim_.Card()->Block(1, 2);
    EXPECT_EQ(std::memcmp(out, agent.data(), 16), 0);

    uint8_t few[5] = {};
    ASSERT_EQ(ReadCard(h.get(), 1, 2, &sectorKey, few, 3), 0);
    EXPECT_EQ(few[0], 0x5A);
    EXPECT_EQ(few[3], 0) << "only length bytes are copied";

    // Length 4 takes DE AD BE EF, and the rest of the block is written as zeros, so the two 77
    // bytes must not reach the card. Length 0 is valid for the same reason and clears the whole
    // block.
    const uint8_t data[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0x77, 0x77};
    ASSERT_EQ(WriteCard(h.get(), 3, 1, &kFF, data, 4), 0);
    EXPECT_EQ(sim_.Card()->Block(3, 1), (Block{0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_EQ(WriteCard(h.get(), 3, 1, &kFF, data, 0), 0);
    EXPECT_EQ(sim_.Card()->Block(3, 1), Block{});

    // A wrong key gets an answer without blocks.
    EXPECT_EQ(ReadCard(h.get(), 1, 0, &kFF, out, 16), -1);
    // Raw access reports a refused key as status 6, for reading and writing alike, whereas
    // ReadCardInfo reports a decode failure when the guest sector refuses its key.
    EXPECT_EQ(GetLastErrno(), VEXACARD_AGENT_MISMATCH);
    EXPECT_EQ(WriteCard(h.get(), 1, 0, &kFF, data, 4), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_AGENT_MISMATCH);
}

TEST_F(SimulatorTest, SerialNumberIsReadMostSignificantFirstWithoutSignal)
{
    Handle h = Open();
    // Four different bytes make the order visible: read the other way round, the result would be
    // 0x4D3C2B1A.
    sim_.PlaceCard(MifareCard(0x1A2B3C4D));
    EXPECT_EQ(GetMifareCardPhyID(h.get()), 0x1A2B3C4D);
    EXPECT_EQ(GetLastErrno(), 0);
    EXPECT_EQ(sim_.SignalCount(), 0u);

    sim_.PlaceCard(MifareCard(0xFFFFFFFF));
    EXPECT_EQ(GetMifareCardPhyID(h.get()), -1);
    EXPECT_EQ(GetLastErrno(), 0) << "a serial of FF FF FF FF is told from a failure by its status";

    sim_.RemoveCard();
    EXPECT_EQ(GetMifareCardPhyID(h.get()), -1);
    EXPECT_EQ(GetLastErrno(), VEXACARD_DECODE_FAILURE);
}

TEST_F(SimulatorTest, MakeReadEraseReadOnADumpFile)
{
    const std::string dump = (dir_ / "card.mfd").string();
    MifareCard::Prepared(kInfo, 1).Save(dump);
    // The simulator works on the file itself, so loading it again after an operation shows what
    // was written.
    sim_.PlaceCardFile(dump);
    Handle h = Open();
    const GuestCardRecord stay = SampleStay();
    ASSERT_EQ(CreateGuestCard(h.get(), &stay), 0);
    GuestCardRecord back{};
    ASSERT_EQ(ReadCardInfo(h.get(), &back), 0);
    EXPECT_EQ(back.StartDay, 23);
    EXPECT_EQ(back.EndHour, 12);

    // The stay as it lies in the file: sector 1 starts at byte 64.
    const MifareCard made = MifareCard::Load(dump);
    // The start of the stay crosses the block border: 20 is the last byte of block 0 and 77 B0 00
    // open block 1. The end follows in bytes 3 to 6 of block 1.
    EXPECT_EQ(made.Block(1, 0),
              (Block{0x01, 0x07, 0x0A, 0x01, 1, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x20}));
    // Byte 7 is the low byte of the sum of the 23 bytes before it: here they add up to 2622, or
    // 0xA3E, which leaves 0x3E. On the erased card below, the single 01 gives a sum of 01.
    EXPECT_EQ(made.Block(1, 1), (Block{0x77, 0xB0, 0x00, 0x20, 0x78, 0x60, 0x00, 0x3E}));
    EXPECT_EQ(made.Bytes()[64 + 3], 0x01);

    ASSERT_EQ(DestroyGuestCard(h.get()), 0);
    ASSERT_EQ(ReadCardInfo(h.get(), &back), 0);
    // An erased card still decodes: its kind is 0 and its checksum fits, so reading succeeds
    // instead of failing as for an unknown card.
    EXPECT_EQ(back.CardType, 0);
    const MifareCard erased = MifareCard::Load(dump);
    EXPECT_EQ(erased.Block(1, 0), Block{0x01});
    EXPECT_EQ(erased.Block(1, 1), (Block{0, 0, 0, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(erased.Block(1, 2), made.Block(1, 2)) << "the agent block is never written";
}

TEST_F(SimulatorTest, TwoThreadsGetTheirOwnStatus)
{
    Handle good = Open();
    Handle missing(DriverCreate(kInfo, Missing().c_str(), 1));
    constexpr int kRounds = 15;
    // Each counter is written by one thread and read after the joins, so plain integers are enough
    // and the EXPECT checks stay on the main thread.
    int goodFailures = 0;
    int missingWrong = 0;
    // One thread keeps storing status 0 while the other keeps storing the open failure, so a
    // status shared between them would soon show up as a wrong value on either side.
    std::thread a([&] {
        const GuestCardRecord stay = SampleStay();
        for (int i = 0; i < kRounds; ++i)
            if (CreateGuestCard(good.get(), &stay) != 0 || GetLastErrno() != 0)
                ++goodFailures;
    });
    std::thread b([&] {
        const GuestCardRecord stay = SampleStay();
        for (int i = 0; i < kRounds * 4; ++i)
            if (CreateGuestCard(missing.get(), &stay) != -1 || GetLastErrno() != VEXACARD_OPEN_PORT_FAILURE)
                ++missingWrong;
    });
    a.join();
    b.join();
    EXPECT_EQ(goodFailures, 0);
    EXPECT_EQ(missingWrong, 0);
    // The calls on the missing port reach no encoder, so the 15 successful rounds account for all
    // the signals.
    EXPECT_EQ(sim_.SignalCount(), static_cast<unsigned>(kRounds));
}

struct FaultCase {
    const char* name;
    encodersim::FaultConfig faults;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes a plain function pointer, to which the captureless lambdas in the table convert, with auto
// deduced as FaultConfig.
encodersim::FaultConfig Faults(void (*set)(encodersim::FaultConfig&))
{
    encodersim::FaultConfig f;
    set(f);
    return f;
}

class LineFaults : public SimulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFaults, CardIsStillMadeAndRead)
{
    sim_.SetFaults(GetParam().faults);
    Handle h = Open();
    const GuestCardRecord stay = SampleStay();
    ASSERT_EQ(CreateGuestCard(h.get(), &stay), 0);
    GuestCardRecord back{};
    ASSERT_EQ(ReadCardInfo(h.get(), &back), 0);
    EXPECT_EQ(back.RoomNo, 1);
    EXPECT_EQ(back.StartDay, 23);
}

// A usable answer still arrives in each of these cases, so the driver has to find the frame among
// extra bytes, join its pieces and accept either trailer. The 60 ms pauses and the 500 ms delay
// stay well below the three-second reply time-out and must not pass for silence.
INSTANTIATE_TEST_SUITE_P(
    Faults, LineFaults,
    ::testing::Values(FaultCase{"Noise", Faults([](auto& f) { f.noiseBytes = 40; })},
                      FaultCase{"Split", Faults([](auto& f) {
                                    f.splitPieces = 4;
                                    f.splitPauseMs = 60;
                                })},
                      FaultCase{"CrcTrailer", Faults([](auto& f) { f.crcTrailer = true; })},
                      FaultCase{"ExtraBytes", Faults([](auto& f) { f.extraBytes = 30; })},
                      FaultCase{"Delay", Faults([](auto& f) { f.delayMs = 500; })},
                      FaultCase{"WirePacing", Faults([](auto& f) { f.wirePacing = true; })}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(SimulatorTest, DamagedTrailersAreNeverTakenAsAnAnswer)
{
    encodersim::FaultConfig damaged;
    damaged.damagedTrailer = true;
    sim_.SetFaults(damaged);
    Handle h = Open();
    GuestCardRecord back{};
    EXPECT_EQ(ReadCardInfo(h.get(), &back), -1);
    // An answer with a wrong ending is passed over, so the call ends as it does with a silent
    // encoder, in a read failure and not a decode failure.
    EXPECT_EQ(GetLastErrno(), VEXACARD_READ_PORT_FAILURE);
}

} // namespace
} // namespace vexacard::test

namespace vexacard::test {
namespace {

using encodersim::RequestMatch;

// The default of -1 names no sector, so the match then rests on the kind of request.
RequestMatch On(RequestMatch::Kind kind, int sector = -1)
{
    return RequestMatch{kind, sector};
}

struct WriteFault {
    const char* name;
    int32_t sector;
    encodersim::FaultConfig faults;
    // Also decides the expected result: 0 for status 0, otherwise -1.
    int32_t status;
    bool guestSectorWritten; // blocks 0 and 1 of sector 1 changed
};

void PrintTo(const WriteFault& c, std::ostream* os)
{
    *os << c.name;
}

encodersim::FaultConfig Refusing(RequestMatch match)
{
    encodersim::FaultConfig f;
    f.refuse = match;
    return f;
}

encodersim::FaultConfig RemovingAfter(RequestMatch match)
{
    encodersim::FaultConfig f;
    f.removeAfter = match;
    return f;
}

// The card lies in a file, so that what the encoder wrote can be compared
// even after the card has been taken off.
class WriteFaults : public SimulatorTest, public ::testing::WithParamInterface<WriteFault> {
protected:
    void SetUp() override
    {
        dump = (dir_ / "card.mfd").string();
        MifareCard::Prepared(kInfo, 1).Save(dump);
        sim_.PlaceCardFile(dump);
    }
    std::string dump;
};

TEST_P(WriteFaults, AWriteTheEncoderDoesNotConfirmFailsTheOperation)
{
    const WriteFault& c = GetParam();
    Handle h = Open(c.sector);
    GuestCardRecord stay = SampleStay();
    // Erasing needs a card that holds a stay; making one needs a card that holds another.
    stay.RoomNo = 7;
    // Made before any fault is set. Room 7 differs from the sample's room 1, so the later create
    // changes block 0, and block 1 as well through the checksum, which goes from 0x44 to 0x3E
    // although the dates are the same.
    ASSERT_EQ(CreateGuestCard(h.get(), &stay), 0);
    for (const bool erase : {false, true}) {
        SCOPED_TRACE(erase ? "DestroyGuestCard" : "CreateGuestCard");
        // Placed again in each round, because a fault may have taken the card off in the round
        // before.
        sim_.PlaceCardFile(dump);
        const MifareCard before = MifareCard::Load(dump);
        sim_.ClearRequests();
        sim_.SetFaults(c.faults);
        const GuestCardRecord other = SampleStay();
        const int32_t result = erase ? DestroyGuestCard(h.get()) : CreateGuestCard(h.get(), &other);
        // Saved straight after the call, so that nothing done afterwards can replace it; the
        // faults are then lifted.
        const int32_t status = GetLastErrno();
        sim_.SetFaults({});
        EXPECT_EQ(result, c.status == 0 ? 0 : -1);
        EXPECT_EQ(status, c.status);
        const MifareCard after = MifareCard::Load(dump);
        // Nothing is rolled back: when a later step fails, the guest sector keeps what was already
        // written to it.
        EXPECT_EQ(after.Block(1, 0) != before.Block(1, 0), c.guestSectorWritten);
        EXPECT_EQ(after.Block(1, 1) != before.Block(1, 1), c.guestSectorWritten);
        // The two cases with a second sector fail before it is written, and the other cases name
        // none, so it stays as it was in each round.
        EXPECT_EQ(after.Block(2, 0), before.Block(2, 0)) << "the second sector";
        const auto requests = sim_.Requests();
        // A request with 99 in its sector byte is a signal. A refused one is counted too, since it
        // was sent, and its refusal does not undo the success of a finished card.
        const auto signals = std::count_if(requests.begin(), requests.end(),
                                           [](const auto& r) { return r.size() > 4 && r[4] == 99; });
        EXPECT_EQ(signals, c.status == 0 ? 1 : 0)
            << "the clerk hears the signal only for a card that is done";
        // Put the made card back for the next round.
        before.Save(dump);
    }
}

// A Write match without a sector hits the guest write, the first one sent. Naming sector 2, or
// removing the card after the write to sector 1, puts the failure behind the guest write, which is
// why the last column is true there.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaults,
    ::testing::Values(
        WriteFault{"GuestWriteRefused", 1, Refusing(On(RequestMatch::Kind::Write)),
                   VEXACARD_WRITE_PORT_FAILURE, false},
        WriteFault{"CardTakenOffAfterTheRead", 1, RemovingAfter(On(RequestMatch::Kind::Read)),
                   VEXACARD_WRITE_PORT_FAILURE, false},
        WriteFault{"SecondSectorWriteRefused", 0x0201, Refusing(On(RequestMatch::Kind::Write, 2)),
                   VEXACARD_WRITE_PORT_FAILURE, true},
        WriteFault{"CardTakenOffAfterTheGuestWrite", 0x0201, RemovingAfter(On(RequestMatch::Kind::Write, 1)),
                   VEXACARD_WRITE_PORT_FAILURE, true},
        WriteFault{"SignalRefused", 1, Refusing(On(RequestMatch::Kind::Signal)), VEXACARD_OK, true}),
    [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace vexacard::test

namespace vexacard::test {
namespace {

// A second encoder on a port of its own, with a prepared card.
struct SecondEncoder {
    // link is declared before sim and is therefore initialised first. sim is built from it, so
    // swapping the two members would hand over a string that does not exist yet.
    explicit SecondEncoder(const std::filesystem::path& dir) : link((dir / "second").string()), sim(link)
    {
        sim.PlaceCard(MifareCard::Prepared(kInfo, 1));
        sim.Start();
    }
    std::string link;
    encodersim::Simulator sim;
};

TEST_F(SimulatorTest, TwoPortsWorkAtTheSameTime)
{
    // The first encoder never answers, so its operation holds its port for
    // the whole reply time-out; the second port is served meanwhile.
    encodersim::FaultConfig silent;
    silent.silent = true;
    sim_.SetFaults(silent);
    SecondEncoder second(dir_);
    Handle slow = Open();
    Handle fast(DriverCreate(kInfo, second.link.c_str(), 1));
    std::atomic<bool> slowDone{false};
    int32_t slowStatus = -1;
    std::thread waiting([&] {
        GuestCardRecord r{};
        (void)ReadCardInfo(slow.get(), &r);
        // Fetched on this thread, because another thread would see its own status. The main thread
        // reads the variable after the join.
        slowStatus = GetLastErrno();
        slowDone = true;
    });
    // A request in the log proves that the first operation has its port open and is waiting, so
    // the calls below run while that port is really busy.
    ASSERT_TRUE(WaitFor([&] { return !sim_.Requests().empty(); }));
    const GuestCardRecord stay = SampleStay();
    EXPECT_EQ(CreateGuestCard(fast.get(), &stay), 0);
    EXPECT_EQ(GetLastErrno(), 0);
    // The create on the second port has to finish within the three seconds for which the first
    // call waits.
    EXPECT_FALSE(slowDone) << "the second port waited for the first";
    GuestCardRecord back{};
    EXPECT_EQ(ReadCardInfo(fast.get(), &back), 0);
    EXPECT_EQ(back.StartDay, 23);
    waiting.join();
    EXPECT_EQ(slowStatus, VEXACARD_READ_PORT_FAILURE);
}

TEST_F(SimulatorTest, TwoNamesOfOnePortShareItsLock)
{
    // Through the link and through the device it points to: the second
    // operation waits for the first instead of finding the port taken.
    encodersim::FaultConfig late;
    late.lateOn = {encodersim::RequestMatch::Kind::Read, -1};
    // An answer 400 ms late keeps the port in use long enough for the second call to meet it, yet
    // stays far below the reply time-out, so the first call can still succeed.
    late.lateMs = 400;
    sim_.SetFaults(late);
    Handle byLink = Open();
    Handle byDevice(DriverCreate(kInfo, sim_.SlavePath().c_str(), 1));
    int32_t firstStatus = -1;
    std::thread first([&] {
        GuestCardRecord r{};
        (void)ReadCardInfo(byLink.get(), &r);
        firstStatus = GetLastErrno();
    });
    // The second call must not start before the first one holds the port, or the two would not
    // overlap.
    ASSERT_TRUE(WaitFor([&] { return !sim_.Requests().empty(); }));
    GuestCardRecord r{};
    // With a lock kept per name, this call would find the port held by another opener and fail at
    // once with the open failure. Success shows that both names lead to the same lock.
    EXPECT_EQ(ReadCardInfo(byDevice.get(), &r), 0);
    EXPECT_EQ(GetLastErrno(), 0);
    first.join();
    EXPECT_EQ(firstStatus, 0);
}

} // namespace
} // namespace vexacard::test
