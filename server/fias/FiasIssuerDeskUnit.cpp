/*
 * Carries out the key requests of the FIAS front end on the card issuer and the encoders. MakeKey
 * turns a request into a card request, looks the room up in the map, lets the issuer write the
 * card and translates the outcome into a status and a short clerk's text. DeleteKeys and ReadKey
 * follow the same path, the first without an encoder, the second from the device back to the room
 * map. Each of the three opens an operation scope first and finishes it on every way out. The
 * devices are made and opened in the constructor and stay in place until the desk is destroyed;
 * Close shuts their ports.
 */
#include "FiasIssuerDeskUnit.h"

#include <cstring>

#include "BaseDoorlockUnit.h"
#include "CardIssuerUnit.h"
#include "CardOperationUnit.h"
#include "LogFileUnit.h"
#include "VexaV3DoorlockUnit.h"

namespace {

using TKind = TCardOutcomeKind;

// The remaining fields of the answer stay empty, which KeyAnswerRecord takes as nothing to send
// or, for an empty text, as a default text.
TFiasKeyAnswer Answer(TFiasAnswerStatus status, std::string text)
{
    TFiasKeyAnswer answer;
    answer.Status = status;
    answer.ClerkText = std::move(text);
    return answer;
}

TFiasKeyAnswer Refusal(std::string text)
{
    return Answer(TFiasAnswerStatus::Refused, std::move(text));
}

// AS by the issuer's one table of answers.
TFiasAnswerStatus StatusOf(TKind kind)
{
    // The issuer's table holds the letters of AS, not the enumeration, so the letters are matched
    // back by text. A code other than OK, BY and RY comes out as Refused, so a new code in the
    // table needs an entry in this list as well.
    const char* code = AnswerFor(kind).FiasStatus;
    for (TFiasAnswerStatus status :
         {TFiasAnswerStatus::Ok, TFiasAnswerStatus::Busy, TFiasAnswerStatus::Retry})
        if (std::strcmp(code, FiasStatusCode(status)) == 0)
            return status;
    return TFiasAnswerStatus::Refused;
}

// The encoder's failure in a few words: the driver's advice, which is a
// sentence for the log, by the status it was made for.
std::string EncoderFailureText(const std::string& advice)
{
    // The driver's sentence is recognised by making the sentence of each status again and
    // comparing the two whole. Advice with anything added to it or cut from it would match no row
    // and get the general text at the end. Statuses 3 and 4 share one text.
    const struct {
        int32_t Status;
        const char* Text;
    } texts[] = {{1, "Encoder not set up: check its settings"}, {2, "Encoder port shut: check its cable"},
                 {3, "Encoder does not answer: check cable"},   {4, "Encoder does not answer: check cable"},
                 {5, "No card on the encoder: lay one on it"},  {6, "Not this hotel's card: use another"}};
    for (const auto& text : texts)
        if (!advice.empty() && advice == EncoderAdvice(text.Status))
            return text.Text;
    // Reached with empty advice too: the test in the loop keeps an empty advice from matching a
    // status that has no sentence.
    return "Card not written: check the encoder";
}

std::string Codes(int32_t building, int32_t floor, int32_t room)
{
    return std::to_string(building) + "-" + std::to_string(floor) + "-" + std::to_string(room);
}

// Why the issuer refused a card, in a few words, from the times it decided.
std::string RefusalText(const TCardOutcome& outcome, const TCardRequest& card, TDateTime now)
{
    // The dates are tried first, before any comparison of the two times, so a stay the card cannot
    // hold gets this text even when its end has also passed.
    if (!GuestCardRefusal(card.Room, outcome.Start, outcome.End).empty())
        return "Stay dates outside the card's years";
    // A card starts when it is made, so an end that has passed is told first.
    if (CardMinute(outcome.End).Value <= now.Value)
        return "Stay has ended: check GD and DT";
    // Equal minutes count as refused too: a start and an end both at 14:00 leave no time in which
    // the card would open the door.
    if (CardMinute(outcome.End).Value <= CardMinute(outcome.Start).Value)
        return "Departure is not after the start";
    // A refused copy is put down to deleted keys after the three tests of its times, so a copy
    // whose end has passed is told about its dates instead.
    if (card.IsCopy)
        return "Keys deleted: make a new key (KTN)";
    // What the tests above do not explain keeps the issuer's own wording; the answer record cuts
    // it to the length of CT.
    return outcome.Reason;
}

std::string StoreText()
{
    return "Record store down, try again";
}

std::string RoomBusyText(const std::string& room)
{
    return "Room " + room + " is busy, try again";
}

// Gives one clerk's text for each kind of outcome. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when a kind is added.
std::string IssueText(const TCardOutcome& outcome, const TCardRequest& card, const TFiasKeyRequest& request,
                      TDateTime now)
{
    const std::string number = std::to_string(outcome.CardNo);
    switch (outcome.Kind) {
    case TKind::Written:
        return (card.IsCopy ? "Copy made, card " : "Key made, card ") + number;
    case TKind::Refused:
        return RefusalText(outcome, card, now);
    case TKind::EncoderBusy:
        return "Encoder " + request.Encoder + " is busy, try again";
    case TKind::RoomBusy:
        return RoomBusyText(request.Room);
    case TKind::EncoderFailed:
        return EncoderFailureText(outcome.Advice);
    case TKind::StoreUnreadable:
        return StoreText();
    // The card exists although its record does not, so the text after the switch names its number.
    case TKind::WrittenNotRecorded:
        break;
    }
    return "Card " + number + " not recorded";
}

// The stay of a key request as the issuer takes it; empty with the clerk's
// text when the request cannot be one.
std::string StayOf(const TFiasKeyRequest& request, TCardRequest& card)
{
    // The tests run before the first assignment, so a refused request leaves card as it came in.
    // WhyRefused repeats the first two tests in the same order; changing one place without the
    // other would give the log a different reason from the clerk's.
    if (request.KeyType == TFiasKeyType::OneShot)
        return "One-shot keys are not supported";
    if (!request.SuiteRooms.empty())
        return "A card opens one room, not a suite";
    if (!request.Departure)
        return "No departure date (GD) given";
    if (!request.CheckOutMinutes)
        return "No check-out time (DT) given";
    card.RegisterId = request.Registration;
    card.GuestName = request.GuestName;
    // Departure is a midnight and the check-out time is counted in minutes from it: 660 minutes
    // make the card end at 11:00 on the day of departure.
    card.CheckOutTime = AddMinutes(*request.Departure, *request.CheckOutMinutes);
    card.IsCopy = request.KeyType == TFiasKeyType::Duplicate;
    return {};
}

// Gives the log a full reason where the clerk's text has to be short. Other refusals, a room
// missing from the map among them, use the clerk's text unchanged.
std::string WhyRefused(const TFiasKeyRequest& request, const std::string& text)
{
    if (request.KeyType == TFiasKeyType::OneShot)
        return "one-shot keys are not supported by this encoder: a one-shot made as a guest card would end "
               "the occupant's cards";
    if (!request.SuiteRooms.empty())
        return "a card opens one room; the suite's further rooms (SI) cannot be put on it";
    return text;
}

// A room number that is not in the room map, as the outcome's log line names
// it: its brackets made "?", so that no text the hotel system sends can read
// as the line of another room's outcome.
std::string UnmappedRoom(std::string room)
{
    // A room sent as 12(3) is logged as 12?3?; the other characters stay as they are.
    for (char& c : room)
        if (c == '(' || c == ')')
            c = '?';
    return room;
}

std::string NotMapped(const std::string& room)
{
    return "Room " + room + " is not in the room map";
}

} // namespace

// Keeps a reference to the issuer, which must therefore outlive the desk, and its own copy of the
// room map.
TFiasIssuerDesk::TFiasIssuerDesk(const TCardIssuer& issuer, TRoomMap rooms,
                                 const std::vector<TEncoderOption>& encoders, const TDeviceFactory& devices,
                                 bool readSerial)
    : issuer_(issuer), rooms_(std::move(rooms)), readSerial_(readSerial)
{
    for (const TEncoderOption& encoder : encoders) {
        TEncoder made{encoder.Id, devices(encoder), false};
        // The factory has to return a device, for it is used here without a test. A port that does
        // not open does not drop the encoder: it stays in the list, so the front end can still
        // name it and a request for it reaches the device.
        made.Open = made.Device->OpenPort();
        Note("encoder " + encoder.Id + " on " + encoder.Settings.PortName +
             (made.Open ? "" : ": its port did not open; each card on it tries again"));
        encoders_.push_back(std::move(made));
    }
}

TFiasIssuerDesk::~TFiasIssuerDesk()
{
    Close();
}

// Clearing Open makes a second call do nothing to that port, which matters because the destructor
// calls this again after an explicit Close.
void TFiasIssuerDesk::Close()
{
    for (TEncoder& encoder : encoders_)
        if (encoder.Device && encoder.Open) {
            encoder.Device->ClosePort();
            encoder.Open = false;
        }
}

std::vector<std::string> TFiasIssuerDesk::EncoderIds() const
{
    std::vector<std::string> ids;
    for (const TEncoder& encoder : encoders_)
        ids.push_back(encoder.Id);
    return ids;
}

// The comparison is exact, letter case included. That works because FindEncoder has already
// replaced KC by the configured spelling. The pointer stays owned by encoders_, and an unknown id
// gives null, which ReadKey tests for itself.
TBaseDoorlock* TFiasIssuerDesk::Device(const std::string& id) const
{
    for (const TEncoder& encoder : encoders_)
        if (encoder.Id == id)
            return encoder.Device.get();
    return nullptr;
}

void TFiasIssuerDesk::Note(const std::string& text) const
{
    LogTo(issuer_.Log(), "FIAS: " + text);
}

// Builds the journal scope with the issuer's journal and clock; the caller has to finish it with
// the outcome.
TCardOperationScope TFiasIssuerDesk::Operation(const std::string& encoder, const std::string& room,
                                               TCardOperationKind kind) const
{
    return TCardOperationScope(issuer_.Journal(), issuer_.Clock(), "fias", encoder, room, kind);
}

// Refusals decided here are logged, journalled and answered without touching the encoder; the rest
// goes to the issuer, whose outcome is journalled, logged and turned into the answer in that
// order.
TFiasKeyAnswer TFiasIssuerDesk::MakeKey(const TFiasKeyRequest& request)
{
    TCardRequest card;
    std::string refused = StayOf(request, card);
    // Opened before the refusal is acted on, so that a refused request leaves a journal record as
    // well.
    TCardOperationScope operation = Operation(
        request.Encoder, request.Room, card.IsCopy ? TCardOperationKind::Copy : TCardOperationKind::New);
    // Looked up even when the stay has already been refused, because the outcome's log line below
    // names a mapped room differently from an unmapped one.
    const auto room = rooms_.Find(request.Room);
    // An earlier refusal is kept: a one-shot key for an unknown room is answered as a one-shot
    // key, not as an unknown room.
    if (refused.empty() && !room)
        refused = NotMapped(request.Room);
    if (!refused.empty()) {
        TCardOutcome outcome;
        outcome.Reason = WhyRefused(request, refused);
        LogTo(issuer_.Log(), "FIAS: KR for room " + request.Room + " refused: " + outcome.Reason,
              TLogLevel::Error);
        issuer_.LogOutcome(room ? request.Room : UnmappedRoom(request.Room), outcome);
        operation.Finish(TKind::Refused, outcome.Reason);
        // The clerk gets the short text, while the log and the journal got the longer reason.
        return Refusal(refused);
    }
    // The room is certain to be there: without one, refused has a text by now and the function has
    // returned.
    card.Room = TCardRoom::Parse(room->BuildingCode, room->FloorCode, room->RoomCode);
    // The card's start is the issuer's to decide; GA is the request's check-in.
    card.CheckInTime = request.Arrival.value_or(issuer_.Now());
    card.ReadSerial = readSerial_;
    // The hotel system gives up at its key time-out: a room held elsewhere is
    // waited for only as long as a BY can still reach it.
    if (request.Deadline != std::chrono::steady_clock::time_point{})
        card.RoomWait = WaitBefore(request.Deadline);
    const TCardOutcome outcome = issuer_.Issue(Device(request.Encoder), card);
    operation.Finish(outcome);
    issuer_.LogOutcome(request.Room, outcome);
    // The issuer and the adapter log why nothing was written; a card that
    // was written but not recorded is said here.
    if (outcome.Kind == TKind::WrittenNotRecorded)
        LogTo(issuer_.Log(), "FIAS: KR for room " + request.Room + ": " + outcome.Reason, TLogLevel::Error);
    // The status and the text are both drawn from the same outcome. The clock is read again, after
    // the card was tried, so a stay that ended while the request waited is told as ended.
    TFiasKeyAnswer answer = Answer(StatusOf(outcome.Kind), IssueText(outcome, card, request, issuer_.Now()));
    if (outcome.Kind == TKind::Written && outcome.CardSerial) {
        // Eight hexadecimal digits and the closing zero. Leading zeros are kept: the serial
        // 0x1A2B3C is answered as 001A2B3C.
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", *outcome.CardSerial);
        answer.CardSerial = serial;
    }
    return answer;
}

// Takes the room from the map and leaves the rest to the issuer; no encoder is involved, so the
// journal's encoder field is empty.
TFiasKeyAnswer TFiasIssuerDesk::DeleteKeys(const TFiasKeyRequest& request)
{
    const auto room = rooms_.Find(request.Room);
    TCardOperationScope operation = Operation({}, request.Room, TCardOperationKind::Erase);
    if (!room) {
        LogTo(issuer_.Log(), "FIAS: KD for room " + request.Room + " refused: it is not in RoomMap.csv",
              TLogLevel::Error);
        operation.Finish(TKind::Refused, NotMapped(request.Room));
        return Refusal(NotMapped(request.Room));
    }
    const TCardOutcome outcome =
        issuer_.RemoveKeys(TCardRoom::Parse(room->BuildingCode, room->FloorCode, room->RoomCode));
    operation.Finish(outcome);
    if (outcome.Kind == TKind::RoomBusy)
        return Answer(StatusOf(outcome.Kind), RoomBusyText(request.Room));
    // Kinds other than Written and RoomBusy get the text of the record store, whatever their
    // status letters are.
    if (outcome.Kind != TKind::Written)
        return Answer(StatusOf(outcome.Kind), StoreText());
    Note("KD for room " + request.Room +
         " recorded: the locks are off-line, so the cards already made stay valid until their end; no copy "
         "(KTD) is made for the room until its next new key (KTN)");
    // The text is 39 characters long and so just fits the 40 of CT; a longer wording would lose
    // its end.
    return Answer(TFiasAnswerStatus::Ok, "Off-line locks: cards stay valid to end");
}

// Reads the card, journals the result and then finds the room by the numbers on the card. The
// request's own room plays no part, and the operation is opened with an empty one.
TFiasKeyAnswer TFiasIssuerDesk::ReadKey(const TFiasKeyRequest& request)
{
    TCardContents card;
    int64_t cardNo = 0;
    TBaseDoorlock* device = Device(request.Encoder);
    TCardOperationScope operation = Operation(request.Encoder, {}, TCardOperationKind::Read);
    // An unknown encoder becomes a failed result, so that it passes through the same journal and
    // answer steps as a failure of the device.
    const TDeviceResult read = device
                                   ? device->ReadGuestCard(card, cardNo)
                                   : TDeviceResult{TDeviceResult::TKind::Failed, "no such encoder", -1, {}};
    // Written stands here for a read that succeeded. The card number is handed on for a good read
    // and is 0 otherwise.
    operation.Finish(read.Ok()                                 ? TKind::Written
                     : read.Kind == TDeviceResult::TKind::Busy ? TKind::EncoderBusy
                                                               : TKind::EncoderFailed,
                     read.Text, read.Ok() ? cardNo : 0);
    if (read.Kind == TDeviceResult::TKind::Busy)
        return Answer(StatusOf(TKind::EncoderBusy), "Encoder " + request.Encoder + " is busy, try again");
    if (!read.Ok())
        return Answer(StatusOf(TKind::EncoderFailed), EncoderFailureText(read.Advice));
    // The end time is needed for the answer, so a card without one is refused like a card of
    // another type or one whose stay is not known.
    if (!card.StayKnown || card.CardType != 1 || !card.EndTime)
        return Refusal("No guest card on encoder " + request.Encoder);
    // Starts as Ok and is turned into a refusal further down when the room is not mapped.
    // Registration is not filled in, so the KZ goes out without G#.
    TFiasKeyAnswer answer = Answer(TFiasAnswerStatus::Ok, "Read: card " + std::to_string(cardNo));
    answer.CardEnd = card.EndTime;
    if (const auto room = rooms_.FindByNumbers(card.BuildingNo, card.FloorNo, card.RoomNo)) {
        answer.Room = room->RoomId;
        return answer;
    }
    const std::string codes = Codes(card.BuildingNo, card.FloorNo, card.RoomNo);
    Note("the card on encoder " + request.Encoder + " is for building-floor-room " + codes +
         ", which is not in RoomMap.csv");
    // CardEnd stays set, so the refused KZ still carries the end of the card in GD and DT while RN
    // is empty.
    answer.Status = TFiasAnswerStatus::Refused;
    answer.ClerkText = "Room " + codes + " not in the room map";
    return answer;
}

TFiasIssuerDesk::TDeviceFactory VexaEncoderDevices(const TCardIssuer& issuer)
{
    // The factory holds the issuer by reference and asks it for the wait and the log at each call,
    // so the issuer must still exist whenever a device is made.
    return [&issuer](const TEncoderOption& encoder) -> std::unique_ptr<TBaseDoorlock> {
        TAdapterContext context;
        context.Encoder = encoder.Settings;
        context.EncoderWait = issuer.Rules().EncoderWait;
        context.Log = issuer.Log();
        context.OwnHandle = true;
        return std::make_unique<TVexaV3Doorlock>(std::move(context));
    };
}
