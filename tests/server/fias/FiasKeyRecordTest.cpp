// The key records read into what the desk is asked, the refusals the
// protocol makes on its own, and the answers written as KA and KZ.
#include <gtest/gtest.h>

#include "FiasKeyRecordUnit.h"

namespace {

using TKind = TFiasKeyOrder::TKind;
// Encoder ids as configured. The tests rely on KCfd1 being matched to FD1 without regard to case,
// and on 9 not being in the list.
const std::vector<std::string> Encoders = {"FD1", "2"};

// Parses text or records a test failure with the parser's reason. ASSERT macros need a void
// function, so a bad text yields an empty record here and the test runs on.
TFiasRecord Record(const std::string& text)
{
    std::string why;
    auto record = ParseFiasRecord(text, why);
    EXPECT_TRUE(record) << why;
    return record ? *record : TFiasRecord();
}

TEST(FiasKeyRecord, AKeyRequestGivesTheDeskEveryFieldItNeeds)
{
    // The record is awkward on purpose: the encoder is in lower case, KO ends in a blank, and SI
    // holds the main room and an empty entry besides two other rooms.
    const TFiasKeyOrder order = ReadKeyOrder(
        Record("KR|WS7|KCfd1|KTN|RN415|G#90031|GA260310|GD260313|DT11:00|GNDoe, Jane|KO12 |SI415;416;;417|"
               "CTVIP|IDclerk|DA260310|TI142501|"),
        Encoders);
    ASSERT_EQ(order.Kind, TKind::MakeKey);
    const TFiasKeyRequest& r = order.Request;
    EXPECT_EQ(r.Encoder, "FD1"); // the configured spelling
    EXPECT_EQ(r.Workstation, "7");
    EXPECT_EQ(r.KeyType, TFiasKeyType::New);
    EXPECT_EQ(r.Room, "415");
    // SI415;416;;417 loses 415, which is already the room in RN, and the empty entry between the
    // two semicolons.
    EXPECT_EQ(r.SuiteRooms, (std::vector<std::string>{"416", "417"}));
    EXPECT_EQ(r.Registration, "90031");
    ASSERT_TRUE(r.Arrival && r.Departure && r.CheckOutMinutes && r.SentAt);
    EXPECT_EQ(DateTimeToStr(*r.Arrival), "2026-03-10 00:00:00");
    EXPECT_EQ(DateTimeToStr(*r.Departure), "2026-03-13 00:00:00");
    // DT11:00 is kept as minutes after midnight: 11 * 60 = 660. Arrival and departure carry a date
    // only, so their time is 00:00:00.
    EXPECT_EQ(*r.CheckOutMinutes, 660);
    EXPECT_EQ(DateTimeToStr(*r.SentAt), "2026-03-10 14:25:01");
    EXPECT_EQ(r.GuestName, "Doe, Jane");
    EXPECT_EQ(r.KeyOptions, "12 ");
    EXPECT_EQ(r.CardText, "VIP");
    EXPECT_EQ(r.User, "clerk");
    EXPECT_EQ(r.Record.Get("TI"), "142501");
    ASSERT_EQ(order.Notes.size(), 1u);
    // The two blanks after KO12 are right: one is the trailing blank of the field's value, the
    // other belongs to the message.
    EXPECT_EQ(order.Notes[0], "key options KO12  ignored: the cards carry no options");

    EXPECT_EQ(ReadKeyOrder(Record("KR|KC2|KTD|RN415|"), Encoders).Request.KeyType, TFiasKeyType::Duplicate);
    EXPECT_EQ(ReadKeyOrder(Record("KR|KC2|KTO|RN415|"), Encoders).Request.KeyType, TFiasKeyType::OneShot);
    // GA, GD and DT are present but empty. That counts as not given, so the key is still made,
    // whereas a filled but unreadable value is refused, as the cases further down show.
    const TFiasKeyOrder bare = ReadKeyOrder(Record("KR|KC2|KTD|RN415|GA|GD|DT|"), Encoders);
    EXPECT_EQ(bare.Kind, TKind::MakeKey);
    EXPECT_FALSE(bare.Request.Arrival || bare.Request.Departure || bare.Request.CheckOutMinutes);
    EXPECT_TRUE(bare.Request.SuiteRooms.empty());
    EXPECT_TRUE(bare.Notes.empty());
}

TEST(FiasKeyRecord, DeletesAndReadsAreTheirOwnTasks)
{
    const TFiasKeyOrder remove = ReadKeyOrder(Record("KD|WS7|KCnone|RN415|G#90031|"), Encoders);
    EXPECT_EQ(remove.Kind, TKind::DeleteKeys); // no encoder needed
    // An encoder that is not configured is passed on as it was sent, because a delete puts no card
    // on it. A known one still gets its configured spelling.
    EXPECT_EQ(remove.Request.Encoder, "none");
    EXPECT_EQ(remove.Request.Registration, "90031");
    EXPECT_EQ(ReadKeyOrder(Record("KD|KCfd1|RN415|"), Encoders).Request.Encoder, "FD1");
    const TFiasKeyOrder read = ReadKeyOrder(Record("KZ|KC2|WS7|DA260312|TI091500|"), Encoders);
    EXPECT_EQ(read.Kind, TKind::ReadKey);
    EXPECT_EQ(read.Request.Encoder, "2");
}

TEST(FiasKeyRecord, WhatTheProtocolRulesOutIsRefusedWithoutTheDesk)
{
    // Each case pairs a record with the exact text for the clerk. A field that is absent and one
    // that is empty must give the same refusal, which is why KC and RN appear in both forms.
    struct Case {
        const char* record;
        const char* clerkText;
    };
    const Case cases[] = {
        {"KR|WS7|KC9|KTN|RN415|", "Encoder 9 is not set up"},
        {"KR|WS7|KTN|RN415|", "No encoder (KC) given"},
        {"KZ|WS7|KC|", "No encoder (KC) given"},
        {"KR|KC2|KTX|RN415|", "Key type KTX is unknown"},
        {"KR|KC2|RN415|", "No key type (KT) given"},
        {"KR|KC2|KTN|", "No room (RN) given"},
        {"KD|KC2|RN|", "No room (RN) given"},
        {"KR|KC2|KTN|RN415|GD261332|", "Bad departure date GD261332"},
        {"KR|KC2|KTN|RN415|GAtoday|", "Bad arrival date GAtoday"},
        {"KR|KC2|KTN|RN415|DT25:00|", "Bad check-out time DT25:00"},
        {"KM|KC2|RN415|", "KM is not served: the locks are off-line"},
        {"XL|KC2|", "XL records are not served"},
    };
    for (const Case& c : cases) {
        const TFiasKeyOrder order = ReadKeyOrder(Record(c.record), Encoders);
        EXPECT_EQ(order.Kind, TKind::Refuse) << c.record;
        EXPECT_EQ(order.Refusal.Status, TFiasAnswerStatus::Refused) << c.record;
        EXPECT_EQ(order.Refusal.ClerkText, c.clerkText) << c.record;
    }
}

TEST(FiasKeyRecord, AnswersCarryTheRequestsWorkstationEncoderAndReservation)
{
    // The time is passed in, so the DA and TI at the end of each answer are fixed: DA260310 and
    // TI142509.
    const TDateTime now = EncodeDateTime({2026, 3, 10, 14, 25, 9, 0});
    TFiasKeyAnswer made;
    made.Status = TFiasAnswerStatus::Ok;
    made.ClerkText = "Key made";
    made.CardSerial = "04A1B2C3";
    const TFiasRecord kr = Record("KR|WS7|KC2|KTN|RN415|G#90031|");
    EXPECT_EQ(FormatFiasRecord(KeyAnswerRecord(kr, made, {}, now)),
              "KA|WS7|KC2|ASOK|CTKey made|G#90031|$204A1B2C3|DA260310|TI142509|");
    // $2 only on a card made, and only when declared.
    EXPECT_EQ(FormatFiasRecord(KeyAnswerRecord(kr, made, {"UTF-8", false}, now)),
              "KA|WS7|KC2|ASOK|CTKey made|G#90031|DA260310|TI142509|");
    TFiasKeyAnswer busy;
    busy.Status = TFiasAnswerStatus::Busy;
    // A serial is set although no card was made; it must not turn up as $2 in the answer below.
    busy.CardSerial = "ignored";
    // The request has KC before WS and an empty WS. The KA keeps its own order, WS first, and
    // repeats the empty field; the clerk's text is filled in from the status.
    EXPECT_EQ(FormatFiasRecord(KeyAnswerRecord(Record("KR|KC2|WS|"), busy, {}, now)),
              "KA|WS|KC2|ASBY|CTEncoder busy|DA260310|TI142509|");
    TFiasKeyAnswer retry;
    retry.Status = TFiasAnswerStatus::Retry;
    EXPECT_EQ(FormatFiasRecord(KeyAnswerRecord(Record("KD|WS7|KC2|RN415|"), retry, {}, now)),
              "KA|WS7|KC2|ASRY|CTTry again|DA260310|TI142509|");
    // Left as constructed, an answer counts as refused: it gives UR and the text Not possible. The
    // request named no encoder, so the answer has no KC either.
    TFiasKeyAnswer refused;
    EXPECT_EQ(FormatFiasRecord(KeyAnswerRecord(Record("KM|WS7|"), refused, {}, now)),
              "KA|WS7|ASUR|CTNot possible|DA260310|TI142509|");

    // A KZ is answered by a KZ with KC ahead of WS. The single CardEnd is split over two fields,
    // GD260313 and DT11:00.
    TFiasKeyAnswer read;
    read.Status = TFiasAnswerStatus::Ok;
    read.ClerkText = "Read";
    read.Room = "415";
    read.Registration = "90031";
    read.CardEnd = EncodeDateTime({2026, 3, 13, 11, 0, 0, 0});
    EXPECT_EQ(FormatFiasRecord(KeyAnswerRecord(Record("KZ|KC2|WS7|DA260312|TI091500|"), read, {}, now)),
              "KZ|KC2|WS7|ASOK|CTRead|RN415|G#90031|GD260313|DT11:00|DA260310|TI142509|");
    TFiasKeyAnswer blank;
    // When nothing was read, RN is still written, but empty, while G#, GD and DT are left out.
    blank.ClerkText = "No card on the encoder";
    EXPECT_EQ(FormatFiasRecord(KeyAnswerRecord(Record("KZ|KC2|WS7|"), blank, {}, now)),
              "KZ|KC2|WS7|ASUR|CTNo card on the encoder|RN|DA260310|TI142509|");
}

TEST(FiasKeyRecord, TheClerksTextIsCutToFortyBytesOfTheCodePageAtACharacter)
{
    const std::string fifty(50, 'x');
    EXPECT_EQ(FiasClerkText(fifty, "UTF-8"), std::string(40, 'x'));
    std::string chinese; // 21 characters of 3 bytes in UTF-8, 2 in GBK
    for (int i = 0; i < 21; ++i)
        chinese += "\xE5\xBC\xA0";
    // Forty bytes hold 13 whole characters of three bytes, so 39 are kept and the fourteenth is
    // not split.
    EXPECT_EQ(FiasClerkText(chinese, "UTF-8").size(), 39u);
    // The limit counts GBK bytes, 40 / 2 = 20 characters, but the result is still UTF-8, hence 20
    // * 3 bytes.
    EXPECT_EQ(FiasClerkText(chinese, "GBK").size(), 20u * 3);
    // In ISO-8859-1 the accented letter is one byte, so the word and its blank take 5 bytes and
    // leave room for 35 of the x.
    EXPECT_EQ(FiasClerkText("Caf\xC3\xA9 " + fifty, "ISO-8859-1"), "Caf\xC3\xA9 " + std::string(35, 'x'));
    const TFiasKeyAnswer answer{TFiasAnswerStatus::Refused, fifty + "|", "", "", "", std::nullopt};
    const TFiasRecord ka = KeyAnswerRecord(Record("KR|"), answer, {}, TDateTime{});
    EXPECT_EQ(ka.Get("CT"), std::string(40, 'x'));
}

} // namespace
