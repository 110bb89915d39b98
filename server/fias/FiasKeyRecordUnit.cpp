/*
 * Translates between FIAS records and the desk's requests and answers, without keeping any state.
 * ReadKeyOrder copies the fields of a record into a request, checks what the protocol demands and
 * returns either an order for the desk or a finished refusal. KeyAnswerRecord goes the other way:
 * it takes the answer, from the desk or from a refusal, and builds the KA or KZ with the fields
 * echoed from the request. Clerk's texts pass through FiasClerkText, which keeps CT within its
 * byte limit.
 */
#include "FiasKeyRecordUnit.h"

#include <algorithm>
#include <cctype>

#include "CodePageUnit.h"

namespace {

using TKind = TFiasKeyOrder::TKind;

// The sizes are compared first because std::equal would otherwise read past a shorter b. The casts
// are needed since std::tolower is undefined for negative values, which a plain char from 0x80 up
// can be.
bool SameId(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Request and Notes stay empty in a refused order, so its receiver has to work from the refusal
// and the original record.
TFiasKeyOrder Refused(std::string text)
{
    TFiasKeyOrder order;
    order.Kind = TKind::Refuse;
    order.Refusal.Status = TFiasAnswerStatus::Refused;
    order.Refusal.ClerkText = std::move(text);
    return order;
}

// Splits SI at the semicolons and drops empty entries and the main room. With room 101, the field
// 101;;102;103 gives 102 and 103. A room named twice stays in the list twice.
std::vector<std::string> SuiteRooms(const std::string& suite, const std::string& room)
{
    std::vector<std::string> rooms;
    std::size_t at = 0;
    // The comparison includes the size itself: an empty field or a trailing semicolon takes one
    // more round with an empty entry, and then at lies beyond the end and the loop stops.
    while (at <= suite.size()) {
        std::size_t semicolon = suite.find(';', at);
        if (semicolon == std::string::npos)
            semicolon = suite.size();
        const std::string entry = suite.substr(at, semicolon - at);
        if (!entry.empty() && entry != room)
            rooms.push_back(entry);
        at = semicolon + 1;
    }
    return rooms;
}

// The dates and times of the request; false with the clerk's text when one is none.
bool ReadDates(const TFiasRecord& record, TFiasKeyRequest& request, std::string& why)
{
    // Pairs each field with the place in the request that receives it, so both dates go through
    // the same steps.
    const struct {
        const char* Id;
        std::optional<TDateTime>* Into;
        const char* Name;
    } dates[] = {{"GA", &request.Arrival, "arrival"}, {"GD", &request.Departure, "departure"}};
    for (const auto& date : dates) {
        const std::string value = record.Get(date.Id);
        // A missing date is no error here and leaves the optional empty; whether the request can
        // do without it is for the desk to say.
        if (value.empty())
            continue;
        *date.Into = ParseFiasDate(value);
        if (!*date.Into) {
            // With the value cut to eight bytes the longest of these texts, the one for the
            // departure, takes 29 bytes and fits into CT uncut.
            why = std::string("Bad ") + date.Name + " date " + date.Id + value.substr(0, 8);
            return false;
        }
    }
    if (const std::string checkOut = record.Get("DT"); !checkOut.empty()) {
        request.CheckOutMinutes = ParseFiasClock(checkOut);
        if (!request.CheckOutMinutes) {
            why = "Bad check-out time DT" + checkOut.substr(0, 8);
            return false;
        }
    }
    return true;
}

// Copies the fields as sent, without judging them. KT, GA, GD and DT are left to ReadKeyType and
// ReadDates, which can refuse them.
TFiasKeyRequest CommonFields(const TFiasRecord& record)
{
    TFiasKeyRequest request;
    request.Encoder = record.Get("KC");
    request.Workstation = record.Get("WS");
    request.Room = record.Get("RN");
    request.Registration = record.Get("G#");
    request.SuiteRooms = SuiteRooms(record.Get("SI"), request.Room);
    request.GuestName = record.Get("GN");
    request.KeyOptions = record.Get("KO");
    request.CardText = record.Get("CT");
    request.User = record.Get("ID");
    request.SentAt = ParseFiasStamp(record.Get("DA"), record.Get("TI"));
    request.Record = record;
    return request;
}

// Matches KC to a configured encoder; false with the clerk's text when none.
bool FindEncoder(TFiasKeyRequest& request, const std::vector<std::string>& encoders, std::string& why)
{
    for (const std::string& id : encoders) {
        if (SameId(id, request.Encoder)) {
            // The configured spelling replaces the one that was sent, because the desk looks its
            // encoders up by exact comparison.
            request.Encoder = id;
            return true;
        }
    }
    // At most 16 bytes of the name are shown: with the words around them that makes 38, so the end
    // of the sentence is not lost to the limit of 40.
    why = request.Encoder.empty() ? "No encoder (KC) given"
                                  : "Encoder " + request.Encoder.substr(0, 16) + " is not set up";
    return false;
}

// Success is read from why being empty, so the caller must pass it in empty; ProtocolRefusal does,
// since a found encoder leaves it untouched.
bool ReadKeyType(const TFiasRecord& record, TFiasKeyRequest& request, std::string& why)
{
    const std::string type = record.Get("KT");
    if (type == "N")
        request.KeyType = TFiasKeyType::New;
    else if (type == "D")
        request.KeyType = TFiasKeyType::Duplicate;
    else if (type == "O")
        request.KeyType = TFiasKeyType::OneShot;
    else
        why = type.empty() ? "No key type (KT) given" : "Key type KT" + type.substr(0, 8) + " is unknown";
    return why.empty();
}

std::string DefaultText(TFiasAnswerStatus status)
{
    switch (status) {
    case TFiasAnswerStatus::Ok:
        return "Done";
    case TFiasAnswerStatus::Busy:
        return "Encoder busy";
    case TFiasAnswerStatus::Retry:
        return "Try again";
    case TFiasAnswerStatus::Refused:
        break;
    }
    return "Not possible";
}

// Tells the length of a UTF-8 character from its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0
// gives 4. A stray continuation byte counts as 1, so malformed text still moves forward.
std::size_t SequenceLength(unsigned char lead)
{
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// A field the request did not have is left out of the answer rather than sent empty.
void AddEcho(TFiasRecord& answer, const TFiasRecord& request, const char* id)
{
    if (const std::string* value = request.Find(id))
        answer.Add(id, *value);
}

// Why the request cannot go to the desk, in the clerk's words; empty when it can.
std::string ProtocolRefusal(const TFiasRecord& record, const std::vector<std::string>& encoders,
                            TFiasKeyRequest& request)
{
    std::string why;
    // A delete uses no encoder; its KC takes the configured spelling when it names one.
    const bool found = FindEncoder(request, encoders, why);
    // An encoder that is missing or unknown is forgiven for a KD. The text has to be cleared, or
    // it would be returned below as the refusal.
    if (record.Type == "KD")
        why.clear();
    else if (!found)
        return why;
    if (record.Type == "KR" && !ReadKeyType(record, request, why))
        return why;
    // A KZ needs no room, for the card on the encoder is what tells it.
    if (record.Type != "KZ" && request.Room.empty())
        return "No room (RN) given";
    // The result is not looked at because why says the same: it is empty when the dates can be
    // read.
    ReadDates(record, request, why);
    return why;
}

} // namespace

TFiasKeyOrder ReadKeyOrder(const TFiasRecord& record, const std::vector<std::string>& encoders)
{
    // Tested apart from the other types to give the clerk the reason; the refusal itself would
    // come from the next test as well.
    if (record.Type == "KM")
        return Refused("KM is not served: the locks are off-line");
    if (record.Type != "KR" && record.Type != "KD" && record.Type != "KZ")
        return Refused(record.Type + " records are not served");
    TFiasKeyOrder order;
    order.Request = CommonFields(record);
    // Besides checking, this completes the request with the encoder's spelling, the key type and
    // the dates, so it must run before the order is handed on.
    if (std::string why = ProtocolRefusal(record, encoders, order.Request); !why.empty())
        return Refused(why);
    order.Kind = record.Type == "KR"   ? TKind::MakeKey
                 : record.Type == "KD" ? TKind::DeleteKeys
                                       : TKind::ReadKey;
    // Noted for accepted orders; a refused one has returned before this.
    if (!order.Request.KeyOptions.empty())
        order.Notes.push_back("key options KO" + order.Request.KeyOptions +
                              " ignored: the cards carry no options");
    return order;
}

std::string FiasClerkText(const std::string& text, const std::string& codePage)
{
    std::string cut;
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < text.size();) {
        // The minimum keeps a character broken off at the end of the text from reaching past it.
        const std::size_t length =
            std::min(SequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
        const std::string character = text.substr(at, length);
        // The limit counts bytes in the code page, not in UTF-8. After 39 ASCII letters an é still
        // fits where the code page gives it one byte, but is left out in UTF-8, where it takes two
        // and would make 41.
        bytes += static_cast<unsigned char>(text[at]) < 0x80 ? 1 : Utf8ToCodePage(character, codePage).size();
        if (bytes > FiasClerkTextBytes)
            break;
        cut += character;
        at += length;
    }
    return cut;
}

// Builds the answer from the request's own fields and the desk's answer. KC and WS change places
// between KZ and KA, in step with the field lists that FiasDescription declares.
TFiasRecord KeyAnswerRecord(const TFiasRecord& request, const TFiasKeyAnswer& answer,
                            const TFiasAnswerFormat& format, TDateTime now)
{
    const bool read = request.Type == "KZ";
    TFiasRecord record(read ? "KZ" : "KA");
    AddEcho(record, request, read ? "KC" : "WS");
    AddEcho(record, request, read ? "WS" : "KC");
    record.Add("AS", FiasStatusCode(answer.Status));
    const std::string text = answer.ClerkText.empty() ? DefaultText(answer.Status) : answer.ClerkText;
    record.Add("CT", FiasClerkText(text, format.CodePage));
    // RN is sent even when it is empty, while G#, GD and DT go out when the answer has them.
    if (read) {
        record.Add("RN", answer.Room);
        if (!answer.Registration.empty())
            record.Add("G#", answer.Registration);
        if (answer.CardEnd) {
            record.Add("GD", FiasDate(*answer.CardEnd));
            record.Add("DT", FiasClock(*answer.CardEnd));
        }
    } else {
        AddEcho(record, request, "G#");
        // The serial number needs a made card as well as a declared field: a KD, a refused KR or a
        // link that did not declare $2 gets a KA without it.
        if (format.CardSerial && request.Type == "KR" && answer.Status == TFiasAnswerStatus::Ok &&
            !answer.CardSerial.empty())
            record.Add("$2", answer.CardSerial);
    }
    record.Add("DA", FiasDate(now));
    record.Add("TI", FiasTime(now));
    return record;
}
