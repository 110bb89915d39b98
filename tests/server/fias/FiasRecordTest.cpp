// The FIAS record and its framing: fields found by id in any order, unknown
// and empty ones kept, what is no record refused with its reason; the LRC
// found by position whatever its value; frames split across reads or
// several in one; the log's view of what a peer sent.
#include <gtest/gtest.h>

#include "FiasFrameUnit.h"
#include "FiasRecordUnit.h"

namespace {

using TKind = TFiasFrameEvent::TKind;

// A refusal is reported with the parser's reason but does not end the test: the caller goes on
// with a default record, so an empty optional is not dereferenced.
TFiasRecord Parsed(const std::string& text)
{
    std::string why;
    const auto record = ParseFiasRecord(text, why);
    EXPECT_TRUE(record) << text << ": " << why;
    return record ? *record : TFiasRecord();
}

TEST(FiasRecord, FieldsAreFoundByIdInAnyOrderUnknownAndEmptyOnesKept)
{
    const TFiasRecord ordered = Parsed("KR|WS7|KC2|KTN|RN415|G#90031|");
    const TFiasRecord reordered = Parsed("KR|G#90031|RN415|KTN|KC2|WS7|XQsomething|GN|");
    for (const TFiasRecord* record : {&ordered, &reordered}) {
        EXPECT_EQ(record->Type, "KR");
        EXPECT_EQ(record->Get("WS"), "7");
        EXPECT_EQ(record->Get("KC"), "2");
        EXPECT_EQ(record->Get("KT"), "N");
        EXPECT_EQ(record->Get("RN"), "415");
        EXPECT_EQ(record->Get("G#"), "90031");
        EXPECT_FALSE(record->Has("DA"));
    }
    EXPECT_EQ(reordered.Get("XQ"), "something");
    ASSERT_TRUE(reordered.Find("GN"));
    EXPECT_EQ(*reordered.Find("GN"), "");
    // Leading zeros and blanks are the value's own.
    const TFiasRecord padded = Parsed("KR|RN0415|GN Doe, Jane |$204A1|");
    EXPECT_EQ(padded.Get("RN"), "0415");
    EXPECT_EQ(padded.Get("GN"), " Doe, Jane ");
    EXPECT_EQ(padded.Get("$2"), "04A1");
    // The first of a field given twice counts.
    EXPECT_EQ(Parsed("KR|RN1|RN2|").Get("RN"), "1");
}

TEST(FiasRecord, ToleratesAMissingLastSeparator)
{
    EXPECT_EQ(Parsed("LS|DA260310|TI080000").Get("TI"), "080000");
    EXPECT_EQ(Parsed("LA").Type, "LA");
    // The separator after the id ends the id and opens no empty field. A second one would:
    // KR|WS7|| is refused below for its empty field 2.
    EXPECT_TRUE(Parsed("LA|").Fields.empty());
}

TEST(FiasRecord, WhatIsNoRecordIsRefusedWithItsReason)
{
    struct Case {
        std::string text;
        const char* why;
    };
    // Fields are counted from 1 after the record id, and bytes from 1 at the start of the text: in
    // KR|WS7|GNA the last A is byte 10, so the carriage return after it is byte 11. The NUL case
    // passes its length of 7, or the string would end before the NUL. The overlong case has 5 +
    // 1995 + 1 = 2001 characters, one past the limit.
    const Case cases[] = {
        {"", "it does not start with a two-character record id and \"|\""},
        {"K", "it does not start with a two-character record id and \"|\""},
        {"KRX|WS7|", "it does not start with a two-character record id and \"|\""},
        {"|R|", "it does not start with a two-character record id and \"|\""},
        {"KR|W|", "field 1 (\"W\") does not start with a two-character field id"},
        {"KR|WS7||", "field 2 (\"\") does not start with a two-character field id"},
        {"KR|WS7|\xC3\xA9x|", "field 2 (\"\xC3\xA9x\") does not start with a two-character field id"},
        {"KR|WS7|GNA\rB|", "a control character \\x0D at byte 11"},
        {std::string("KR|GN\0|", 7), "a control character \\x00 at byte 6"},
        {"KR|GN\x7F|", "a control character \\x7F at byte 6"},
        {"KR|GN" + std::string(1995, 'x') + "|", "longer than 2000 characters"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ParseFiasRecord(c.text, why)) << ShowFiasText(c.text);
        EXPECT_EQ(why, c.why) << ShowFiasText(c.text);
    }
    // 2000 characters are still a record, counted as characters, not bytes.
    EXPECT_EQ(Parsed("KR|GN" + std::string(1994, 'x') + "|").Get("GN").size(), 1994u);
    // Three bytes a character: 1994 of them make a record of 2000 characters but 5988 bytes, which
    // a limit counted in bytes would refuse.
    std::string wide;
    for (int i = 0; i < 1994; ++i)
        wide += "\xE5\xA7\x93";
    EXPECT_EQ(Parsed("KR|GN" + wide + "|").Get("GN"), wide);
}

TEST(FiasRecord, FormattedRecordsReadBackAndValuesCannotBreakTheFraming)
{
    TFiasRecord record("KA");
    record.Add("AS", "OK").Add("CT", "Key|made\r\nnow").Add("GN", "");
    EXPECT_EQ(FormatFiasRecord(record), "KA|ASOK|CTKey?made??now|GN|");
    EXPECT_EQ(Parsed(FormatFiasRecord(record)), record);
}

TEST(FiasRecord, TheLogShowsControlCharactersEscaped)
{
    EXPECT_EQ(ShowFiasText("KR|GNDoe\r\n2026-01-01 00:00:00 forged|"),
              "KR|GNDoe\\x0D\\x0A2026-01-01 00:00:00 forged|");
    EXPECT_EQ(ShowFiasText(std::string("\x02LS\x03\x15", 5)), "\\x02LS\\x03\\x15");
    // The backslash is doubled, so a peer that sends the four characters \x0D as text cannot pass
    // for one that sent a carriage return.
    EXPECT_EQ(ShowFiasText("a\\x0Db"), "a\\\\x0Db");
    EXPECT_EQ(ShowFiasText("M\xC3\xBCller"), "M\xC3\xBCller");
    // One question mark stands for each byte that is not valid UTF-8: the lone FC gives one, the
    // whole pair C3 BC is kept, and E5 A7, cut short of its third byte, gives two.
    EXPECT_EQ(ValidFiasUtf8("M\xFCller \xC3\xBC \xE5\xA7"), "M?ller \xC3\xBC ??");
}

TEST(FiasRecord, DatesAndTimesOfTheRecords)
{
    ASSERT_TRUE(ParseFiasDate("260313"));
    EXPECT_EQ(DateTimeToStr(*ParseFiasDate("260313")), "2026-03-13 00:00:00");
    EXPECT_EQ(DateTimeToStr(*ParseFiasDate("280229")), "2028-02-29 00:00:00");
    for (const char* bad : {"270229", "261301", "260300", "26031", "2603131", "26-313", ""})
        EXPECT_FALSE(ParseFiasDate(bad)) << bad;
    // The result is minutes since midnight: 11 * 60 = 660, and 23 * 60 + 59 = 1439 is the largest.
    EXPECT_EQ(ParseFiasClock("11:00"), 660);
    EXPECT_EQ(ParseFiasClock("00:00"), 0);
    EXPECT_EQ(ParseFiasClock("23:59"), 1439);
    for (const char* bad : {"24:00", "11:60", "1100", "11:0", "ab:cd", ""})
        EXPECT_FALSE(ParseFiasClock(bad)) << bad;
    ASSERT_TRUE(ParseFiasStamp("260310", "142501"));
    EXPECT_EQ(DateTimeToStr(*ParseFiasStamp("260310", "142501")), "2026-03-10 14:25:01");
    EXPECT_FALSE(ParseFiasStamp("260310", "246000"));
    const TDateTime t = EncodeDateTime({2026, 3, 13, 9, 5, 7, 0});
    EXPECT_EQ(FiasDate(t), "260313");
    EXPECT_EQ(FiasTime(t), "090507");
    EXPECT_EQ(FiasClock(t), "09:05");
}

TEST(FiasFrame, TheLrcIsTheXorUpToAndWithEtx)
{
    // In hex, 31^32^33^34^35 is 31; with ETX (03) that makes 32, the character 2. STX is left out:
    // with its 02 the result would be 30.
    EXPECT_EQ(FiasLrc("12345"), '2');
    // The literal is split because a hex escape takes every hex digit after it: \x0212345 would be
    // one escape.
    EXPECT_EQ(FrameFias("12345", true), "\x02"
                                        "12345\x03"
                                        "2");
    EXPECT_EQ(FrameFias("12345", false), "\x02"
                                         "12345\x03");
}

// A record whose LRC is the byte wanted: two characters of a field value
// chosen to make it so.
std::string RecordWithLrc(unsigned char wanted)
{
    // Everything but a and b XORs to 0x18, so a ^ b must be 0x18 ^ wanted. For 0x02 that is 0x1A,
    // first met by A and [ (0x41 ^ 0x5B). A b of | is passed over, since it would end the field
    // early. The text is ASCII, so a wanted byte of 0x80 or more is never found.
    for (char a = 'A'; a <= 'Z'; ++a) {
        for (char b = 0x20; b < 0x7F; ++b) {
            const std::string record = std::string("LA|DA260310|TI080000|XX") + a + b + "|";
            if (b != '|' && FiasLrc(record) == wanted)
                return record;
        }
    }
    ADD_FAILURE() << "no record has LRC " << int(wanted);
    return "LA|";
}

TEST(FiasFrame, AnLrcThatLooksLikeAControlByteIsTakenByPosition)
{
    // In order: the field separator, STX, ETX, NAK, ACK and ENQ. A reader that judged the LRC by
    // its value could take the last five for a new frame, an end or an answer.
    for (unsigned char lrc : {static_cast<unsigned char>('|'), static_cast<unsigned char>(0x02),
                              static_cast<unsigned char>(0x03), static_cast<unsigned char>(0x15),
                              static_cast<unsigned char>(0x06), static_cast<unsigned char>(0x05)}) {
        const std::string record = RecordWithLrc(lrc);
        const std::string frame = FrameFias(record, true);
        ASSERT_EQ(static_cast<unsigned char>(frame.back()), lrc);
        TFiasFrameReader reader(true);
        std::vector<TFiasFrameEvent> events;
        // Followed by a record of its own: neither is lost nor merged.
        reader.Feed(frame + FrameFias("LS|", true), events);
        ASSERT_EQ(events.size(), 2u) << int(lrc);
        EXPECT_EQ(events[0].Kind, TKind::Frame);
        EXPECT_EQ(events[0].Bytes, record);
        EXPECT_TRUE(events[0].LrcOk);
        EXPECT_EQ(events[1].Bytes, "LS|");
        EXPECT_FALSE(reader.InFrame());
    }
}

TEST(FiasFrame, RecordsSplitAnywhereOrSeveralInOneReadComeWhole)
{
    const std::string bytes = FrameFias("LS|DA260310|TI080000|", true) + "\x06" +
                              FrameFias("KR|WS7|KC2|", true) + "\x15\x05" + FrameFias("LA|", true);
    // Pieces of one byte also part a record from its ETX and the ETX from its LRC, so the reader
    // must keep its state from one Feed to the next; the last size brings all six events in one
    // read.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, bytes.size()}) {
        TFiasFrameReader reader(true);
        std::vector<TFiasFrameEvent> events;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            reader.Feed(bytes.substr(at, piece), events);
        ASSERT_EQ(events.size(), 6u) << piece;
        EXPECT_EQ(events[0].Bytes, "LS|DA260310|TI080000|");
        EXPECT_EQ(events[1].Kind, TKind::Ack);
        EXPECT_EQ(events[2].Bytes, "KR|WS7|KC2|");
        EXPECT_EQ(events[3].Kind, TKind::Nak);
        EXPECT_EQ(events[4].Kind, TKind::Enq);
        EXPECT_EQ(events[5].Bytes, "LA|");
        for (const auto& event : events)
            EXPECT_TRUE(event.LrcOk);
    }
}

TEST(FiasFrame, BrokenFramingIsReportedAndTheNextRecordStillComes)
{
    TFiasFrameReader reader(true, 64);
    std::vector<TFiasFrameEvent> events;
    std::string wrongLrc = FrameFias("LS|", true);
    wrongLrc.back() ^= 1;
    // The STX of LA arrives before any ETX for KR|cut, so that record ends as Cut and LA is read
    // whole. The ? stands where the LRC of the overlong frame belongs and must be taken with it,
    // or it would come out as an event of its own before LE.
    reader.Feed("noise" + wrongLrc + "\x02KR|cut" + FrameFias("LA|", true) + "\x02" + std::string(100, 'x') +
                    "\x03" + "?" + FrameFias("LE|", true),
                events);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].Kind, TKind::Stray);
    EXPECT_EQ(events[0].Bytes, "noise");
    EXPECT_EQ(events[1].Bytes, "LS|");
    EXPECT_FALSE(events[1].LrcOk);
    EXPECT_EQ(events[2].Kind, TKind::Cut);
    EXPECT_EQ(events[2].Bytes, "KR|cut");
    EXPECT_EQ(events[3].Bytes, "LA|");
    EXPECT_TRUE(events[4].Overlong);
    EXPECT_EQ(events[4].Bytes.size(), 64u);
    EXPECT_EQ(events[4].Count, 100u);
    EXPECT_EQ(events[5].Bytes, "LE|");
}

} // namespace
