// The record layer of a link, driven with bytes and a clock of the test's:
// the acknowledgement in both directions (ACK, NAK and its repetitions, ENQ
// after a silence, the record dropped after the last try), the answers with
// and without LRC, and the hotel system's code page on the wire.
#include <gtest/gtest.h>

#include "FiasChannelUnit.h"

namespace {

using namespace std::chrono_literals;
using Clock = TFiasChannel::Clock;

const std::string ACK(1, '\x06'), NAK(1, '\x15'), ENQ(1, '\x05');

TFiasChannel::TSettings Settings(bool lrc, bool acknowledge, std::string codePage = "UTF-8")
{
    TFiasChannel::TSettings settings;
    settings.Lrc = lrc;
    settings.Acknowledge = acknowledge;
    settings.CodePage = std::move(codePage);
    settings.AnswerWait = 3s;
    return settings;
}

TFiasRecord Record(const std::string& type, const std::string& id = "", const std::string& value = "")
{
    TFiasRecord record(type);
    if (!id.empty())
        record.Add(id, value);
    return record;
}

bool Noted(TFiasChannel& channel, const std::string& part)
{
    for (const std::string& note : channel.TakeNotes())
        if (note.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(FiasChannel, WithoutAcknowledgementRecordsGoAtOnceAndNothingIsAnswered)
{
    for (bool lrc : {false, true}) {
        TFiasChannel channel(Settings(lrc, false));
        const Clock::time_point t0{};
        channel.Send(Record("LS"), t0);
        channel.Send(Record("LA"), t0);
        EXPECT_EQ(channel.TakeOutput(), FrameFias("LS|", lrc) + FrameFias("LA|", lrc));
        EXPECT_FALSE(channel.Deadline());
        std::string bad = FrameFias("KR|WS7|", lrc);
        if (lrc)
            bad.back() ^= 0x40;
        const auto received =
            channel.Receive(FrameFias("LS|DA260310|", lrc) + bad + "\x02KR|W\x03" + (lrc ? "x" : ""), t0);
        ASSERT_EQ(received.size(), 3u);
        EXPECT_TRUE(received[0].Ok);
        EXPECT_EQ(received[0].Record.Get("DA"), "260310");
        EXPECT_EQ(received[1].Ok, !lrc);
        EXPECT_FALSE(received[2].Ok);
        EXPECT_EQ(channel.TakeOutput(), "");
        // A hotel system that acknowledges all the same is told of once.
        channel.Receive(ACK + ENQ + ACK, t0);
        EXPECT_EQ(channel.TakeOutput(), "");
        const auto notes = channel.TakeNotes();
        EXPECT_EQ(
            std::count_if(notes.begin(), notes.end(),
                          [](const std::string& n) { return n.find("Acknowledge=0") != std::string::npos; }),
            1);
    }
}

TEST(FiasChannel, EveryRecordReceivedIsAnsweredOnceNakOnlyWhenAnLrcCanTellItBad)
{
    struct Case {
        bool lrc;
        const char* answers; // A: ACK, N: NAK, for a good record, a bad LRC, a record that cannot be read
    };
    for (const Case c : {Case{false, "AAA"}, Case{true, "ANN"}}) {
        TFiasChannel channel(Settings(c.lrc, true));
        std::string badLrc = FrameFias("LS|", true);
        badLrc.back() ^= 1;
        const std::string unreadable = FrameFias("K", c.lrc);
        const auto received =
            channel.Receive(FrameFias("LS|", c.lrc) + (c.lrc ? badLrc : FrameFias("LS|", false)) + unreadable,
                            Clock::time_point{});
        ASSERT_EQ(received.size(), 3u);
        std::string expected;
        for (const char* a = c.answers; *a; ++a)
            expected += *a == 'A' ? ACK : NAK;
        EXPECT_EQ(channel.TakeOutput(), expected) << "LRC " << c.lrc;
        // An ENQ gets the last answer again.
        channel.Receive(ENQ, Clock::time_point{});
        EXPECT_EQ(channel.TakeOutput(), expected.substr(2));
    }
    // Before any record came whole, an ENQ asks for one that was lost: NAK.
    TFiasChannel fresh(Settings(true, true));
    fresh.Receive(ENQ, Clock::time_point{});
    EXPECT_EQ(fresh.TakeOutput(), NAK);
}

TEST(FiasChannel, ARecordWaitsForItsAckBeforeTheNextGoes)
{
    TFiasChannel channel(Settings(true, true));
    const Clock::time_point t0{};
    channel.Send(Record("LD", "IF", "DL"), t0);
    channel.Send(Record("LA"), t0);
    EXPECT_EQ(channel.TakeOutput(), FrameFias("LD|IFDL|", true));
    EXPECT_EQ(channel.Unsettled(), 2u);
    ASSERT_TRUE(channel.Deadline());
    EXPECT_EQ(*channel.Deadline(), t0 + 3s);
    channel.Receive(ACK, t0 + 1s);
    EXPECT_EQ(channel.TakeOutput(), FrameFias("LA|", true));
    EXPECT_EQ(*channel.Deadline(), t0 + 4s);
    channel.Receive(ACK, t0 + 2s);
    EXPECT_EQ(channel.Unsettled(), 0u);
    EXPECT_FALSE(channel.Deadline());
    // An ACK nobody waits for is noted and changes nothing.
    channel.Receive(ACK, t0 + 2s);
    EXPECT_TRUE(Noted(channel, "no record waited"));
    EXPECT_EQ(channel.TakeOutput(), "");
}

TEST(FiasChannel, ANakdRecordIsSentAgainThreeTimesThenDroppedAndTheNextGoes)
{
    TFiasChannel channel(Settings(false, true));
    const Clock::time_point t0{};
    channel.Send(Record("KA", "AS", "OK"), t0);
    channel.Send(Record("LA"), t0);
    const std::string ka = FrameFias("KA|ASOK|", false);
    EXPECT_EQ(channel.TakeOutput(), ka);
    for (int retry = 1; retry <= 3; ++retry) {
        channel.Receive(NAK, t0 + retry * 1s);
        EXPECT_EQ(channel.TakeOutput(), ka) << retry;
        EXPECT_EQ(*channel.Deadline(), t0 + retry * 1s + 3s);
    }
    channel.Receive(NAK, t0 + 4s);
    EXPECT_EQ(channel.TakeOutput(), FrameFias("LA|", false));
    EXPECT_TRUE(Noted(channel, "record dropped, NAK after 3 repetitions: KA|ASOK|"));
    // A NAK'd record that then gets its ACK is done with.
    channel.Receive(NAK, t0 + 5s);
    EXPECT_EQ(channel.TakeOutput(), FrameFias("LA|", false));
    channel.Receive(ACK, t0 + 6s);
    EXPECT_EQ(channel.Unsettled(), 0u);
}

TEST(FiasChannel, SilenceGetsAnEnqThreeTimesThenTheRecordIsDropped)
{
    TFiasChannel channel(Settings(true, true));
    const Clock::time_point t0{};
    channel.Send(Record("LS"), t0);
    channel.TakeOutput();
    channel.Tick(t0 + 2999ms);
    EXPECT_EQ(channel.TakeOutput(), "");
    for (int enquiry = 1; enquiry <= 3; ++enquiry) {
        channel.Tick(t0 + enquiry * 3s);
        EXPECT_EQ(channel.TakeOutput(), ENQ) << enquiry;
    }
    channel.Tick(t0 + 12s);
    EXPECT_EQ(channel.TakeOutput(), "");
    EXPECT_TRUE(Noted(channel, "record dropped, no ACK or NAK after 3 ENQ: LS|"));
    EXPECT_EQ(channel.Unsettled(), 0u);
    // The answer to an ENQ settles the record as an answer in time does.
    channel.Send(Record("LA"), t0 + 20s);
    channel.Tick(t0 + 23s);
    EXPECT_EQ(channel.TakeOutput(), FrameFias("LA|", true) + ENQ);
    channel.Receive(ACK, t0 + 24s);
    EXPECT_EQ(channel.Unsettled(), 0u);
}

TEST(FiasChannel, RecordsReceivedWhileWaitingForAnAckAreAnsweredAsEver)
{
    TFiasChannel channel(Settings(false, true));
    const Clock::time_point t0{};
    channel.Send(Record("LS"), t0);
    channel.TakeOutput();
    const auto received = channel.Receive(FrameFias("KR|WS7|", false) + ACK, t0 + 1s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(channel.TakeOutput(), ACK);
    EXPECT_EQ(channel.Unsettled(), 0u);
}

TEST(FiasChannel, TextTravelsInTheHotelSystemsCodePage)
{
    // 张三 in GBK, then 亅, whose second byte in GBK is "|".
    const std::string gbkName = "\xD5\xC5\xC8\xFD\x81\x7C";
    TFiasChannel gbk(Settings(false, false, "GBK"));
    const auto received = gbk.Receive(FrameFias("KR|GN" + gbkName + "|RN415|", false), Clock::time_point{});
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0].Ok) << received[0].Error;
    EXPECT_EQ(received[0].Record.Get("GN"), "\xE5\xBC\xA0\xE4\xB8\x89\xE4\xBA\x85");
    EXPECT_EQ(received[0].Record.Get("RN"), "415");
    gbk.Send(Record("KA", "CT", "\xE5\xBC\xA0\xE4\xB8\x89\xE4\xBA\x85"), Clock::time_point{});
    // A peer that splits the bytes at "|" first must not find a field in 亅.
    EXPECT_EQ(gbk.TakeOutput(), FrameFias("KA|CT\xD5\xC5\xC8\xFD?|", false));

    TFiasChannel latin(Settings(true, false, "ISO-8859-1"));
    const auto latinName = latin.Receive(FrameFias("KR|GNM\xFCller|", true), Clock::time_point{});
    ASSERT_TRUE(latinName.at(0).Ok);
    EXPECT_EQ(latinName[0].Record.Get("GN"), "M\xC3\xBCller");
    latin.Send(Record("KA", "CT", "M\xC3\xBCller \xE5\xBC\xA0"), Clock::time_point{});
    EXPECT_EQ(latin.TakeOutput(), FrameFias("KA|CTM\xFCller ?|", true));

    // Bytes that are no UTF-8 in a UTF-8 link become "?", not stray bytes in the texts.
    TFiasChannel utf8(Settings(false, false));
    EXPECT_EQ(utf8.Receive(FrameFias("KR|GNM\xFCller|", false), Clock::time_point{}).at(0).Record.Get("GN"),
              "M?ller");
}

TEST(FiasChannel, CodePagesThatKeepAsciiAreUsable)
{
    std::string why;
    for (const char* name : {"UTF-8", "GBK", "GB18030", "ISO-8859-1", "WINDOWS-1252", "CP932", "BIG5"})
        EXPECT_TRUE(FiasCodePageUsable(name, why)) << name << ": " << why;
    EXPECT_FALSE(FiasCodePageUsable("UTF-16", why));
    EXPECT_NE(why.find("does not keep ASCII"), std::string::npos) << why;
    EXPECT_FALSE(FiasCodePageUsable("NO-SUCH-PAGE", why));
    EXPECT_EQ(why, "the code page NO-SUCH-PAGE is not one iconv knows (iconv -l lists them)");
}

} // namespace
