// The FIAS link over real TCP against the tests' own hotel system, in both
// roles: the start-up and the description, with and without LRC and
// acknowledgement; the description again on a later LS; the link dropped and
// made again; a second connection in server mode; key records reaching the
// desk and their answers, side by side on two encoders, BY for a busy one,
// in order for one workstation; what a peer may send that is no record.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "FiasLinkFixture.h"
#include "PmsClient.h"
#include "Wait.h"

namespace fiastest {
namespace {

using testsupport::WaitFor;

// Goes to encoder 2, so a test that wants this card to stay in progress calls desk_.Hold("2")
// before sending it.
const char KR[] = "KR|WS7|KC2|KTN|RN415|G#90031|GA260310|GD260313|DT11:00|GNDoe, Jane|DA260310|TI142501|";

struct Framing {
    bool lrc, acknowledge;
};
// The four combinations of the two switches. Both ends must be set alike, or neither could read
// the other's frames or settle its acknowledgements.
const Framing Framings[] = {{false, false}, {true, false}, {false, true}, {true, true}};

TEST_F(FiasLinkTest, ClientModeHandshakeAndAKeyWithEveryFraming)
{
    for (const Framing f : Framings) {
        SCOPED_TRACE(::testing::Message() << "LRC " << f.lrc << ", acknowledgement " << f.acknowledge);
        TPmsListener& pms = StartClient(f.lrc, f.acknowledge);
        auto link = Handshake(pms);
        ASSERT_TRUE(link);
        link->SendRecord(KR);
        const auto ka = link->WaitRecord("KA|");
        ASSERT_TRUE(ka);
        const TPmsRecord answer = SplitRecord(*ka);
        EXPECT_EQ(answer.Get("AS"), "OK");
        EXPECT_EQ(answer.Get("CT"), "Key made");
        EXPECT_EQ(answer.Get("WS"), "7");
        EXPECT_EQ(answer.Get("KC"), "2");
        EXPECT_EQ(answer.Get("G#"), "90031");
        EXPECT_EQ(answer.Get("$2"), "04A1B2C3");
        // Controls is filled as the connection reads, so the wait calls Next to keep reading and
        // then counts what has come. Three is the least, one for each record sent so far.
        if (f.acknowledge) {
            // Every record of the hotel system's was acknowledged: LS, LA, KR.
            EXPECT_TRUE(WaitFor([&] {
                (void)link->Next(std::chrono::milliseconds(50));
                return std::count(link->Controls.begin(), link->Controls.end(),
                                  TPmsConnection::TEvent::TKind::Ack) >= 3;
            }));
        } else {
            EXPECT_TRUE(link->Controls.empty());
        }
        // The whole list is compared, so the link must have been announced once and no more in
        // this round.
        EXPECT_EQ(StartedLines(), std::vector<std::string>{"lockgate: FIAS key link to 127.0.0.1:" +
                                                           std::to_string(pms.Port())});
        StopFrontEnd();
        // Taken only after the front end has stopped, because its Started callback locks the same
        // mutex. Clearing the list lets the next framing compare against a single line again.
        std::lock_guard lock(mutex_);
        started_.clear();
    }
}

TEST_F(FiasLinkTest, ServerModeSendsLsAtOnceAndServesEveryFraming)
{
    for (const Framing f : Framings) {
        SCOPED_TRACE(::testing::Message() << "LRC " << f.lrc << ", acknowledgement " << f.acknowledge);
        // A fresh port for each framing, so no round depends on the one before having given its
        // port back.
        const uint16_t port = e2e::FreePort();
        TFiasFrontEndSettings settings = Settings("server", port);
        settings.Link.Channel.Lrc = f.lrc;
        settings.Link.Channel.Acknowledge = f.acknowledge;
        Start(settings);
        // The list is not cleared between rounds, hence back(). In server mode the line is there
        // as soon as Start returns, before any hotel system has connected.
        EXPECT_EQ(StartedLines().back(), "lockgate: FIAS key link on port " + std::to_string(port));
        TPmsOptions options;
        options.Lrc = f.lrc;
        options.Acknowledge = f.acknowledge;
        auto link = Connect(port, options);
        link->SendRecord("KZ|KC1|WS3|DA260312|TI091500|");
        const auto kz = link->WaitRecord("KZ|");
        ASSERT_TRUE(kz);
        EXPECT_EQ(SplitRecord(*kz).Get("AS"), "OK");
        StopFrontEnd();
    }
}

TEST_F(FiasLinkTest, AClientWithoutLsFromTheHotelSystemSendsItsOwn)
{
    TPmsListener pms;
    Start(Settings("client", pms.Port()));
    // The connection is accepted but nothing is sent on it. With StartWait at 1000 ms, the front
    // end's own LS must come well inside the 3 s allowed below.
    auto link = pms.Accept();
    ASSERT_TRUE(link);
    const auto ls = link->NextRecord(3s);
    ASSERT_TRUE(ls);
    EXPECT_EQ(SplitRecord(*ls).Type, "LS");
    EXPECT_TRUE(LogHas("no LS from the hotel system within 1000 ms; sending one"));
    // The front end having sent an LS of its own changes nothing: the hotel system's LS still gets
    // the full description.
    link->SendRecord("LS|DA260310|TI080000|");
    ExpectDescription(link->ReadDescription());
}

TEST_F(FiasLinkTest, EveryLsGetsTheWholeDescriptionAgainAndCardsInProgressGoOn)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    desk_.Hold("2");
    link->SendRecord(KR);
    // The desk must have the card before the second LS goes out; otherwise the test would not show
    // that a card in progress survives a new description.
    ASSERT_TRUE(desk_.WaitCalls(1));
    link->SendRecord("LS|DA260310|TI090000|");
    ExpectDescription(link->ReadDescription());
    link->SendRecord("LA|DA260310|TI090001|");
    desk_.Release("2");
    const auto ka = link->WaitRecord("KA|");
    ASSERT_TRUE(ka);
    EXPECT_EQ(SplitRecord(*ka).Get("AS"), "OK");
    // While alive, an LA is not answered.
    link->SendRecord("LA|DA260310|TI090002|");
    link->SendRecord("KZ|KC1|WS7|");
    // The KZ serves as a marker. A reply to the LA would have to arrive ahead of the KZ answer and
    // would be collected here, so an empty list shows there was none.
    std::vector<std::string> before;
    ASSERT_TRUE(link->WaitRecord("KZ|", 5s, &before));
    EXPECT_TRUE(before.empty()) << ::testing::PrintToString(before);
}

TEST_F(FiasLinkTest, ADroppedLinkIsMadeAgainAndACardInProgressIsFinishedNotAnsweredTwice)
{
    TPmsListener pms;
    Start(Settings("client", pms.Port()));
    auto first = Handshake(pms);
    ASSERT_TRUE(first);
    desk_.Hold("2");
    first->SendRecord(KR);
    ASSERT_TRUE(desk_.WaitCalls(1));
    // The connection is closed while the desk still holds the card, so the answer has lost its
    // link by the time it is ready.
    first->Close();
    auto second = Handshake(pms);
    ASSERT_TRUE(second);
    // Released only once the second link is alive. That is the moment when an answer could go out
    // on the wrong connection.
    desk_.Release("2");
    EXPECT_TRUE(LogHas("the link had ended before this answer could go: KA|WS7|KC2|ASOK|"));
    EXPECT_TRUE(LogHas("link to 127.0.0.1 ended: the hotel system closed the connection"));
    // Workstation 8 and encoder 1 differ from the first request's 7 and 2. WaitRecord returns the
    // first KA to come, so a stale answer would show up as WS 7.
    second->SendRecord("KR|WS8|KC1|KTD|RN415|");
    const auto ka = second->WaitRecord("KA|");
    ASSERT_TRUE(ka);
    EXPECT_EQ(SplitRecord(*ka).Get("WS"), "8") << "the answer of the old link came on the new one";
    // One call for each request: the card of the broken link is neither dropped nor made a second
    // time.
    EXPECT_EQ(desk_.Calls().size(), 2u);
}

TEST_F(FiasLinkTest, AnLeOfTheHotelSystemIsAnsweredAndTheLinkStartsOver)
{
    TPmsListener pms;
    Start(Settings("client", pms.Port()));
    auto first = Handshake(pms);
    ASSERT_TRUE(first);
    first->SendRecord("LE|DA260310|TI100000|");
    // The LE is answered with an LE before the connection closes. The front end then connects
    // again by itself, and the second Handshake accepts that connection on the same listener.
    const auto le = first->WaitRecord("LE|");
    ASSERT_TRUE(le);
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_TRUE(Handshake(pms));
    EXPECT_TRUE(LogHas("ended: the hotel system ended the link (LE)"));
}

TEST_F(FiasLinkTest, StoppingSendsLeAfterTheAnswersInProgress)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    desk_.Hold("2");
    link->SendRecord(KR);
    ASSERT_TRUE(desk_.WaitCalls(1));
    // StopFrontEnd blocks until the card is finished, so it runs on its own thread and leaves this
    // one free to release the encoder and read the records.
    std::thread stopper([this] { StopFrontEnd(); });
    // The stop waits for the card; the encoder ends it.
    desk_.Release("2");
    std::vector<std::string> before;
    const auto le = link->WaitRecord("LE|", 5s, &before);
    ASSERT_TRUE(le);
    // One record before the LE, the answer for the card: work in progress is answered first and
    // the farewell comes last.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(SplitRecord(before[0]).Get("AS"), "OK");
    link->SendRecord("LE|DA260310|TI100000|");
    stopper.join();
}

TEST_F(FiasLinkTest, ASecondConnectionInServerModeReplacesTheFirst)
{
    const uint16_t port = e2e::FreePort();
    Start(Settings("server", port));
    auto first = Connect(port);
    // Connect goes through the whole handshake, so the second link is alive when the first is
    // found closed. The KR after that shows that requests are served on the new connection.
    auto second = Connect(port);
    EXPECT_TRUE(first->WaitClosed());
    second->SendRecord(KR);
    const auto ka = second->WaitRecord("KA|");
    ASSERT_TRUE(ka);
    EXPECT_EQ(SplitRecord(*ka).Get("AS"), "OK");
    EXPECT_TRUE(LogHas("replaces the one from 127.0.0.1:"));
}

TEST_F(FiasLinkTest, APeerThatAnswersNothingOrSendsHalfARecordIsDropped)
{
    const uint16_t port = e2e::FreePort();
    TFiasFrontEndSettings settings = Settings("server", port);
    // Short enough for both rounds to be dropped within the 3 s that WaitClosed allows.
    settings.Link.Timings.SilenceLimit = std::chrono::milliseconds(500);
    Start(settings);
    // First nothing at all, then a record that is begun by STX and never ended. The unfinished
    // record does not count as an answer to the LS. The \x02 escape ends at K because K is not a
    // hexadecimal digit; a letter from A to F there would become part of the number.
    for (const std::string& sent : {std::string(), std::string("\x02KR|WS7|KC2|KTN|RN4")}) {
        auto idle = TPmsConnection::Connect(port, {});
        const auto ls = idle->NextRecord();
        ASSERT_TRUE(ls && ls->rfind("LS|", 0) == 0);
        idle->SendRaw(sent);
        EXPECT_TRUE(idle->WaitClosed(3s)) << ShowFiasText(sent);
    }
    EXPECT_TRUE(LogHas("ended: the hotel system stopped answering"));
    // The port serves the next connection as ever.
    auto link = Connect(port);
    link->SendRecord(KR);
    EXPECT_TRUE(link->WaitRecord("KA|"));
}

TEST_F(FiasLinkTest, ServerModeServesOnlyTheAllowedClients)
{
    const uint16_t port = e2e::FreePort();
    TFiasFrontEndSettings settings = Settings("server", port);
    settings.Section.AllowedClients = "10.9.9.9";
    Start(settings);
    auto refused = TPmsConnection::Connect(port, {});
    EXPECT_TRUE(refused->WaitClosed());
    EXPECT_TRUE(LogHas("refused: the address is not in AllowedClients of [FiasFrontEnd]"));
    StopFrontEnd();
    // Without the key, a Host's addresses are allowed, else this computer only.
    TFiasFrontEndOption option;
    // From here the rule is checked on the function alone, with no front end running.
    option.Host = "192.0.2.7";
    std::vector<std::string> errors;
    EXPECT_EQ(FiasAllowedClients(option, errors), "192.0.2.7");
    option.Host.clear();
    EXPECT_EQ(FiasAllowedClients(option, errors), "127.0.0.1");
    EXPECT_TRUE(errors.empty());
}

TEST_F(FiasLinkTest, KeyRecordsReachTheDeskWithTheirFieldsAndTheAnswersAreFramedRight)
{
    auto link = Handshake(StartClient(true, false));
    ASSERT_TRUE(link);
    // Replaces the fake desk's own answers before the first request is sent. Room, registration
    // and card end are set for every kind of request, although only the KZ answer is checked for
    // them.
    desk_.Answer = [](const TFiasKeyRequest& request) {
        TFiasKeyAnswer answer;
        answer.Status = TFiasAnswerStatus::Ok;
        answer.ClerkText =
            request.Record.Type == "KD" ? "Keys deleted; cards stay valid until their end" : "Read";
        answer.Room = "415";
        answer.Registration = "90031";
        answer.CardEnd = EncodeDateTime({2026, 3, 13, 11, 0, 0, 0});
        return answer;
    };
    // Fields in another order, an unknown one, an empty one.
    link->SendRecord("KR|RN415|KTD|XQ1|GN|KC2|WS7|GD260313|DT11:00|G#90031|");
    // The delete names the same encoder as the KR before it. It is not turned away as busy: all
    // three requests reach the desk.
    link->SendRecord("KD|WS7|KC2|RN415|G#90031|DA260313|TI103000|");
    link->SendRecord("KZ|KC1|WS7|DA260312|TI091500|");
    std::vector<TPmsConnection::TEvent> answers;
    // Next is used instead of WaitRecord because the event also tells whether the LRC was right.
    // Anything that is not a record fails the test here.
    for (int i = 0; i < 3; ++i) {
        auto event = link->Next();
        ASSERT_TRUE(event);
        ASSERT_EQ(event->Kind, TPmsConnection::TEvent::TKind::Record);
        EXPECT_TRUE(event->LrcOk) << event->Text;
        answers.push_back(*event);
    }
    ASSERT_TRUE(desk_.WaitCalls(3));
    // The three ran side by side, so they came in any order.
    std::map<std::string, TFiasKeyRequest> calls;
    for (const auto& call : desk_.Calls())
        calls[call.Task] = call.Request;
    // Keyed by task, so three entries mean that one make, one delete and one read were seen,
    // whatever their order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls["make"].KeyType, TFiasKeyType::Duplicate);
    EXPECT_EQ(calls["make"].Encoder, "2");
    EXPECT_EQ(calls["make"].Room, "415");
    // The empty GN comes through as an empty name, and the unknown XQ stays readable in the record
    // handed to the desk.
    EXPECT_EQ(calls["make"].GuestName, "");
    ASSERT_TRUE(calls["make"].Departure);
    EXPECT_EQ(DateTimeToStr(*calls["make"].Departure), "2026-03-13 00:00:00");
    EXPECT_EQ(calls["make"].Record.Get("XQ"), "1");
    EXPECT_EQ(calls["delete"].Registration, "90031");
    EXPECT_EQ(calls["read"].Encoder, "1");
    // The answers come in any order across encoders; each names its request.
    std::map<std::string, TPmsRecord> byType;
    for (const auto& event : answers)
        byType[SplitRecord(event.Text).Type + SplitRecord(event.Text).Get("KC")] = SplitRecord(event.Text);
    // Both KAs have the key KA2 and overwrite each other in this map, so only KZ1 is looked up in
    // it. The KAs are gathered separately below, in the order they arrived.
    ASSERT_EQ(byType.count("KZ1"), 1u);
    const TPmsRecord& kz = byType["KZ1"];
    EXPECT_EQ(kz.Get("AS"), "OK");
    EXPECT_EQ(kz.Get("RN"), "415");
    EXPECT_EQ(kz.Get("G#"), "90031");
    EXPECT_EQ(kz.Get("GD"), "260313");
    EXPECT_EQ(kz.Get("DT"), "11:00");
    std::vector<std::string> kas;
    for (const auto& event : answers)
        if (event.Text.rfind("KA|", 0) == 0)
            kas.push_back(SplitRecord(event.Text).Get("CT"));
    // Same workstation and encoder: in the order of the requests.
    EXPECT_EQ(kas, (std::vector<std::string>{"Read", "Keys deleted; cards stay valid until the"}));
}

TEST_F(FiasLinkTest, RequestsTheProtocolRulesOutAreRefusedWithoutTheDesk)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    // Three requests of one workstation, so their answers come in this order too, and the loop can
    // expect the texts one after the other.
    link->SendRecord("KR|WS7|KC9|KTN|RN415|");
    link->SendRecord("KM|WS7|KC2|RN415|");
    link->SendRecord("KR|WS7|KC2|KTN|RN415|KO12|");
    for (const char* text :
         {"Encoder 9 is not set up", "KM is not served: the locks are off-line", "Key made"}) {
        const auto ka = link->WaitRecord("KA|");
        ASSERT_TRUE(ka);
        EXPECT_EQ(SplitRecord(*ka).Get("CT"), text);
    }
    // Only the third request reached the desk. Its KO12 costs it nothing but a line in the log.
    EXPECT_EQ(desk_.Calls().size(), 1u);
    EXPECT_TRUE(LogHas("key options KO12 ignored"));
}

TEST_F(FiasLinkTest, TwoEncodersWorkSideBySideAndABusyOneIsAnsweredBusyAtOnce)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    desk_.Hold("1");
    desk_.Hold("2");
    link->SendRecord("KR|WS1|KC1|KTN|RN101|");
    link->SendRecord("KR|WS2|KC2|KTN|RN102|");
    // Both encoders are held, so a second call can only arrive if the desk is asked for one card
    // while the other is still in progress.
    ASSERT_TRUE(desk_.WaitCalls(2));
    EXPECT_EQ(desk_.MostAtOnce(), 2);
    // Another workstation on encoder 2: BY while the first card is on it.
    link->SendRecord("KR|WS3|KC2|KTN|RN103|");
    // Nothing has been released yet, so the first KA to come must be the busy one. It belongs to
    // workstation 3, which has no earlier request to wait for.
    const auto busy = link->WaitRecord("KA|");
    ASSERT_TRUE(busy);
    const TPmsRecord by = SplitRecord(*busy);
    EXPECT_EQ(by.Get("WS"), "3");
    EXPECT_EQ(by.Get("AS"), "BY");
    EXPECT_EQ(by.Get("CT"), "Encoder 2 is busy");
    EXPECT_FALSE(by.Has("$2"));
    desk_.Release("1");
    desk_.Release("2");
    // A set, because two encoders released one after the other may finish in either order.
    std::set<std::string> done;
    for (int i = 0; i < 2; ++i) {
        const auto ka = link->WaitRecord("KA|");
        ASSERT_TRUE(ka);
        EXPECT_EQ(SplitRecord(*ka).Get("AS"), "OK");
        done.insert(SplitRecord(*ka).Get("WS"));
    }
    EXPECT_EQ(done, (std::set<std::string>{"1", "2"}));
    // Two calls for three requests: the busy answer was given without asking the desk.
    EXPECT_EQ(desk_.Calls().size(), 2u);
}

TEST_F(FiasLinkTest, OneWorkstationsAnswersKeepTheOrderOfItsRequests)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    desk_.Hold("2");
    link->SendRecord("KR|WS7|KC2|KTN|RN415|G#1|");
    ASSERT_TRUE(desk_.WaitCalls(1));
    // Busy at once, but after the answer to the card before it.
    link->SendRecord("KR|WS7|KC2|KTD|RN415|G#2|");
    // Waits until the second request has been judged while encoder 2 is still held. If the card
    // were released earlier, the request could find the encoder free and be answered OK instead of
    // BY.
    ASSERT_TRUE(LogHas("FIAS: Encoder 2 is busy with the card before; KR answered BY"));
    desk_.Release("2");
    // The two declarations are evaluated from left to right, so first really holds the answer that
    // arrived first.
    const auto first = link->WaitRecord("KA|"), second = link->WaitRecord("KA|");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(SplitRecord(*first).Get("G#"), "1");
    EXPECT_EQ(SplitRecord(*first).Get("AS"), "OK");
    EXPECT_EQ(SplitRecord(*second).Get("G#"), "2");
    EXPECT_EQ(SplitRecord(*second).Get("AS"), "BY");
}

TEST_F(FiasLinkTest, AFloodOfRequestsIsAnsweredEveryOneInOrder)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    desk_.Hold("2");
    std::string flood;
    const int count = 500;
    for (int i = 0; i < count; ++i)
        flood += PmsFrame("KR|WS7|KC2|KTD|RN415|G#" + std::to_string(i) + "|", false);
    // All 500 frames go out in one call, far faster than cards are made, so requests pile up
    // behind the first one.
    link->SendRaw(flood);
    ASSERT_TRUE(desk_.WaitCalls(1));
    desk_.Release("2");
    // Those read while the first card was held are busy; the rest, read
    // once there was room again, may find the encoder free.
    int made = 0;
    for (int i = 0; i < count; ++i) {
        const auto ka = link->WaitRecord("KA|");
        ASSERT_TRUE(ka) << i;
        const TPmsRecord answer = SplitRecord(*ka);
        // G# carries the running number, so comparing it at each step catches an answer that is
        // lost, doubled or out of turn.
        ASSERT_EQ(answer.Get("G#"), std::to_string(i));
        ASSERT_TRUE(answer.Get("AS") == "OK" || answer.Get("AS") == "BY") << *ka;
        made += answer.Get("AS") == "OK";
    }
    // Each OK stands for one call of the desk, and a BY for none. How the 500 are divided depends
    // on timing, so only the sum and the presence of at least one BY are checked.
    EXPECT_EQ(static_cast<std::size_t>(made), desk_.Calls().size());
    EXPECT_LT(made, count);
}

TEST_F(FiasLinkTest, ANakdAnswerIsSentAgainAndSilenceGetsAnEnq)
{
    auto link = Handshake(StartClient(true, true));
    ASSERT_TRUE(link);
    // From here the test settles the front end's records itself, with raw control bytes: \x15 is
    // NAK and \x06 is ACK.
    link->AutoAnswer = false;
    link->SendRecord(KR);
    const auto ka = link->WaitRecord("KA|");
    ASSERT_TRUE(ka);
    link->SendRaw("\x15");
    const auto again = link->NextRecord();
    ASSERT_TRUE(again);
    // The repeat must be the same text, not a new answer with a later time in it.
    EXPECT_EQ(*again, *ka);
    // No answer: ENQ after the answer wait.
    link->Controls.clear();
    // The repeated record is left unsettled. AnswerWait is 300 ms in this fixture, so the ENQ is
    // due well within the 2 s.
    const auto enq = link->Next(2s);
    ASSERT_TRUE(enq);
    EXPECT_EQ(enq->Kind, TPmsConnection::TEvent::TKind::Enq);
    link->SendRaw("\x06");
    // Settled: the next record goes out.
    link->SendRecord("KZ|KC1|WS7|");
    const auto kz = link->WaitRecord("KZ|");
    EXPECT_TRUE(kz);
}

TEST_F(FiasLinkTest, WhatIsNoRecordIsLoggedEscapedRefusedAndTheLinkGoesOn)
{
    auto link = Handshake(StartClient(true, true));
    ASSERT_TRUE(link);
    // Carries a line break followed by text shaped like the start of a log entry. KR|WS7|GNDoe is
    // 12 bytes long, which puts the carriage return at byte 13, as the log line below says.
    link->SendRecord("KR|WS7|GNDoe\r\n2026-01-01 00:00:00 forged entry|");
    link->SendRecord("K");
    // The text is 3 + 9000 + 1 = 9004 bytes long, the number named in the log.
    link->SendRaw(PmsFrame("KR|" + std::string(9000, 'x') + "|", true));
    // Loose bytes, then a record that is cut off by the STX of the KR sent next. Both are logged
    // but get no NAK, so they do not appear among the controls counted below.
    link->SendRaw("garbage\x02KR|cut");
    link->SendRecord(KR);
    const auto ka = link->WaitRecord("KA|");
    ASSERT_TRUE(ka);
    EXPECT_EQ(SplitRecord(*ka).Get("AS"), "OK");
    // NAK for each that could not be read, ACK for the record.
    EXPECT_TRUE(WaitFor([&] {
        (void)link->Next(std::chrono::milliseconds(50));
        return link->Controls.size() >= 4;
    }));
    using TKind = TPmsConnection::TEvent::TKind;
    // The last four: the ACK of the handshake's LA may come before them.
    ASSERT_GE(link->Controls.size(), 4u);
    // Three NAKs, for the line break, the lone K and the overlong record, and then the ACK of the
    // good KR. Their order shows that the bad records were settled in turn.
    EXPECT_EQ(std::vector<TKind>(link->Controls.end() - 4, link->Controls.end()),
              (std::vector<TKind>{TKind::Nak, TKind::Nak, TKind::Nak, TKind::Ack}));
    EXPECT_TRUE(
        LogHas("a record from the hotel system cannot be read (a control character \\x0D at byte 13), "
               "refused: KR|WS7|GNDoe\\x0D\\x0A2026-01-01 00:00:00 forged entry|"));
    EXPECT_TRUE(LogHas("cannot be read (longer than 2000 characters (9004 bytes))"));
    EXPECT_TRUE(LogHas("byte(s) outside a record ignored: garbage"));
    EXPECT_TRUE(LogHas("a record cut short by the start of another (STX) ignored: KR|cut"));
    // Looks at the first ten characters after every line break in the log. After the last one, at
    // + 1 equals the length, which compare accepts as an empty text.
    for (std::size_t at = LogText().find('\n'); at != std::string::npos; at = LogText().find('\n', at + 1))
        EXPECT_NE(LogText().compare(at + 1, 10, "2026-01-01"), 0) << "a forged entry in the log";
}

TEST_F(FiasLinkTest, RecordsSplitAcrossReadsOrSeveralInOneRead)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    // One byte at a time, so the front end has to put the frame together from many reads. The line
    // after the first answer tries the reverse, two frames in a single send.
    link->SendByteByByte(PmsFrame(KR, false));
    const auto ka = link->WaitRecord("KA|");
    ASSERT_TRUE(ka);
    link->SendRaw(PmsFrame("KR|WS1|KC1|KTN|RN101|", false) + PmsFrame("KR|WS2|KC2|KTN|RN102|", false));
    // The two requests use different workstations and encoders, so the order of their answers is
    // not fixed.
    std::set<std::string> workstations;
    for (int i = 0; i < 2; ++i) {
        const auto answer = link->WaitRecord("KA|");
        ASSERT_TRUE(answer);
        workstations.insert(SplitRecord(*answer).Get("WS"));
    }
    EXPECT_EQ(workstations, (std::set<std::string>{"1", "2"}));
}

TEST_F(FiasLinkTest, AGuestNameInTheHotelSystemsCodePage)
{
    TPmsListener pms;
    TFiasFrontEndSettings settings = Settings("client", pms.Port());
    // Only the front end is told the code page. The test's hotel system sends and compares raw
    // bytes, so a wrong conversion in either direction shows.
    settings.Link.Channel.CodePage = "GBK";
    Start(settings);
    auto link = Handshake(pms);
    ASSERT_TRUE(link);
    desk_.Answer = [](const TFiasKeyRequest& request) {
        TFiasKeyAnswer answer;
        answer.Status = TFiasAnswerStatus::Ok;
        // The desk works in UTF-8 on both sides: it gets the name converted from GBK, and its text
        // is converted back before it is sent.
        answer.ClerkText = "\xE5\xB7\xB2\xE5\x88\xB6\xE5\x8D\xA1 " + request.GuestName; // 已制卡
        return answer;
    };
    // 张三 in GBK.
    link->SendRecord("KR|WS7|KC2|KTN|RN415|GN\xD5\xC5\xC8\xFD|");
    const auto ka = link->WaitRecord("KA|");
    ASSERT_TRUE(ka);
    ASSERT_TRUE(desk_.WaitCalls(1));
    EXPECT_EQ(desk_.Calls()[0].Request.GuestName, "\xE5\xBC\xA0\xE4\xB8\x89");
    // Six GBK bytes, a blank and the same four bytes of the name that were sent.
    EXPECT_EQ(SplitRecord(*ka).Get("CT"), "\xD2\xD1\xD6\xC6\xBF\xA8 \xD5\xC5\xC8\xFD");
}

TEST_F(FiasLinkTest, TheKeyTimeOutOfTheHotelSystemIsTheAnswersBudget)
{
    auto link = Handshake(StartClient(false, false));
    ASSERT_TRUE(link);
    // Taken before the record is sent, so the deadline can be no less than the full budget after
    // it. The one second on top allows for the way to the desk.
    auto sent = std::chrono::steady_clock::now();
    link->SendRecord("KR|WS7|KC2|KTN|RN415|");
    ASSERT_TRUE(link->WaitRecord("KA|"));
    link->SendRecord("LC|DA260310|TI080003|A060;25|");
    // The new budget must be in force before the second KR goes out, so the log line is awaited
    // first. The time-out is the number after the semicolon in A060;25.
    ASSERT_TRUE(LogHas("FIAS: the hotel system waits 25 s for a key answer"));
    const auto later = std::chrono::steady_clock::now();
    link->SendRecord("KR|WS7|KC2|KTN|RN415|");
    ASSERT_TRUE(link->WaitRecord("KA|"));
    const auto calls = desk_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // 10 s apply before any LC has come, and 25 s after the LC with that value.
    EXPECT_GE(calls[0].Request.Deadline - sent, 10s);
    EXPECT_LT(calls[0].Request.Deadline - sent, 11s);
    EXPECT_GE(calls[1].Request.Deadline - later, 25s);
    EXPECT_LT(calls[1].Request.Deadline - later, 26s);
    // x is no number. Such an LC is logged and leaves the 25 s from before as they are, without
    // going back to 10.
    link->SendRecord("LC|DA260310|TI080004|A0x|");
    EXPECT_TRUE(LogHas("LC without a key time-out (A0x); key answers keep a budget of 25 s"));
}

TEST_F(FiasLinkTest, AnIdleLinkIsCheckedAndOneThatStaysSilentIsMadeAgain)
{
    TPmsListener pms;
    TFiasFrontEndSettings settings = Settings("client", pms.Port());
    // Idle checks every 300 ms, and 500 ms for the hotel system to answer, so the whole cycle of
    // check, answer, check and drop fits into the waits below.
    settings.Link.Timings.AliveInterval = std::chrono::milliseconds(300);
    settings.Link.Timings.SilenceLimit = std::chrono::milliseconds(500);
    Start(settings);
    auto link = Handshake(pms);
    ASSERT_TRUE(link);
    const auto ls = link->WaitRecord("LS|", 3s);
    ASSERT_TRUE(ls);
    link->SendRecord("LA|DA260310|TI080010|");
    // Answered with LA: no description, and the next check in its time.
    std::vector<std::string> before;
    // Collects whatever comes ahead of the next check. A description sent in reply to the LA would
    // end up here.
    ASSERT_TRUE(link->WaitRecord("LS|", 3s, &before));
    EXPECT_TRUE(before.empty()) << ::testing::PrintToString(before);
    // Silent now: the link is taken as gone and made again.
    EXPECT_TRUE(link->WaitClosed(3s));
    EXPECT_TRUE(LogHas("ended: the hotel system stopped answering"));
    // The listener gets a new connection, which shows that the client connects again by itself
    // after dropping a silent link.
    EXPECT_TRUE(pms.Accept(3s));
}

// Takes the text by value because the loop at the end consumes its padding.
std::string Base64Decoded(std::string text)
{
    std::string bytes(text.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    bytes.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock keeps the padding's zero bytes.
    while (!text.empty() && text.back() == '=' && !bytes.empty()) {
        // One zero byte goes for each padding sign. A 16-byte IV is 24 characters ending in ==,
        // which decode to 18 bytes, and two removals leave 16.
        bytes.pop_back();
        text.pop_back(); // counts the '='
    }
    return bytes;
}

// What the hotel system does with CG: decrypt it with the site's key.
std::string Decrypted(const std::string& cg, const unsigned char* key)
{
    const std::string prefix = "FidCryptAB;";
    // The prefix is 11 characters long and the IV 24, so the cipher text starts at 35. Anything
    // too short to hold both gives a text that no test expects.
    if (cg.rfind(prefix, 0) != 0 || cg.size() < prefix.size() + 24)
        return "(no CG)";
    const std::string iv = Base64Decoded(cg.substr(prefix.size(), 24));
    const std::string cipher = Base64Decoded(cg.substr(prefix.size() + 24));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The expected plain text is twelve digits, which CBC padding fills up to one block of 16
    // bytes.
    unsigned char plain[64];
    int length = 0, tail = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key,
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_DecryptUpdate(ctx, plain, &length, reinterpret_cast<const unsigned char*>(cipher.data()),
                      static_cast<int>(cipher.size()));
    // Fails when the padding does not come out right, which is how decryption with a wrong key
    // usually shows.
    const bool ok = EVP_DecryptFinal_ex(ctx, plain + length, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<char*>(plain), static_cast<std::size_t>(length + tail))
              : "(bad)";
}

TEST_F(FiasLinkTest, TheLinkDescriptionAuthenticatesWithTheSitesKey)
{
    // The same key as in the file written below, here as bytes and there as hexadecimal digits.
    // Change both together.
    const unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    testsupport::WriteFileBytes(dir_.File("fias.key"), "2b7e151628aed2a6abf7158809cf4f3c\n");
    ::chmod(dir_.File("fias.key").c_str(), 0600);
    TPmsListener pms;
    TFiasFrontEndSettings settings = Settings("client", pms.Port());
    // A bare file name, found in dir_ because Settings passes that directory on.
    settings.Section.AuthKeyFile = "fias.key";
    Start(settings);
    auto link = pms.Accept();
    ASSERT_TRUE(link);
    // The steps are done by hand because Handshake checks the description but does not return it,
    // and this test needs the LD.
    link->SendRecord("LS|DA260310|TI080000|");
    const auto first = link->ReadDescription();
    ASSERT_FALSE(first.empty());
    const TPmsRecord ld = SplitRecord(first[0]);
    EXPECT_EQ(ld.Get("RT"), "128");
    // The plain text is the DA and TI of the LS being answered, joined: 260310 and 080000.
    EXPECT_EQ(Decrypted(ld.Get("CG"), key), "260310080000");
    // A later LS: its own date and time, a fresh IV.
    link->SendRecord("LS|DA260311|TI235959|");
    const auto second = link->ReadDescription();
    ASSERT_FALSE(second.empty());
    const std::string cg = SplitRecord(second[0]).Get("CG");
    EXPECT_EQ(Decrypted(cg, key), "260311235959");
    // Position 11 is just past the prefix, and the 24 characters from there are the IV.
    EXPECT_NE(cg.substr(11, 24), ld.Get("CG").substr(11, 24));

    StopFrontEnd();
    ::chmod(dir_.File("fias.key").c_str(), 0644);
    // The same settings with the same key. Only the file's mode has changed, so the failed start
    // can only come from that.
    TFiasFrontEnd refused(settings, log_.get(), desk_);
    EXPECT_EQ(refused.Start(), TFiasFrontEnd::TStart::Failed);
    EXPECT_NE(refused.Why().find("may be read by others (mode 644): chmod 600 " + dir_.File("fias.key")),
              std::string::npos)
        << refused.Why();
}

TEST_F(FiasLinkTest, TlsInClientModeChecksTheInterfacesCertificate)
{
    MakeCertificate(dir_.Path(), "pms");
    MakeCertificate(dir_.Path(), "stranger");
    // The listener shows the same certificate in both rounds; only the file the front end is told
    // to trust changes.
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "the interface's authority" : "another authority");
        TPmsOptions options;
        options.Tls = true;
        options.Certificate = dir_.File("pms.pem");
        options.PrivateKey = dir_.File("pms-key.pem");
        TPmsListener pms(options);
        TFiasFrontEndSettings settings = Settings("client", pms.Port());
        settings.Section.Tls = true;
        settings.Section.CaFile = trusted ? "pms.pem" : "stranger.pem";
        Start(settings);
        if (trusted) {
            auto link = Handshake(pms);
            ASSERT_TRUE(link);
            link->SendRecord(KR);
            EXPECT_TRUE(link->WaitRecord("KA|"));
        } else {
            // No usable connection comes out of Accept, since the front end breaks off the
            // handshake. The wait also gives it time to log the failure.
            EXPECT_FALSE(pms.Accept(2s));
            EXPECT_TRUE(LogHas("TLS handshake with 127.0.0.1:" + std::to_string(pms.Port()) + " failed"));
            // In client mode the line is given out when a link is made, unlike server mode, where
            // listening is enough.
            EXPECT_TRUE(StartedLines().empty()) << "announced without a link";
        }
        // Stopped inside the loop because the listener is local to the round and is destroyed at
        // its end.
        StopFrontEnd();
        std::lock_guard lock(mutex_);
        started_.clear();
    }
}

TEST_F(FiasLinkTest, TlsInServerModeAndPeersThatDoNotSpeakIt)
{
    MakeCertificate(dir_.Path(), "lockgate");
    const uint16_t port = e2e::FreePort();
    TFiasFrontEndSettings settings = Settings("server", port);
    settings.Section.Tls = true;
    settings.Section.Certificate = "lockgate.pem";
    settings.Section.PrivateKey = "lockgate-key.pem";
    Start(settings);
    TPmsOptions options;
    options.Tls = true;
    // The certificate the front end was given is used as the authority to trust, so no separate
    // one is needed.
    options.CaFile = dir_.File("lockgate.pem");
    auto link = Connect(port, options);
    link->SendRecord(KR);
    EXPECT_TRUE(link->WaitRecord("KA|"));
    // Plain records instead of a handshake: dropped, and the link served goes on.
    auto plain = TPmsConnection::Connect(port, {});
    // A connection replaces the link being served only once its TLS handshake is done. This one
    // never gets there, so link must stay open.
    plain->SendRecord("LS|DA260310|TI080000|");
    EXPECT_TRUE(plain->WaitClosed());
    // A peer that never starts its handshake holds up no record of the link served...
    auto idle = TPmsConnection::Connect(port, {});
    // Sent while the idle connection is still inside its 2000 ms for the handshake, so the answer
    // shows that the waiting does not block the link.
    link->SendRecord("KZ|KC1|WS7|");
    EXPECT_TRUE(link->WaitRecord("KZ|"));
    // ...and is dropped after the handshake's time.
    EXPECT_TRUE(idle->WaitClosed(5s));
    EXPECT_TRUE(LogHas("took longer than 2000 ms"));
    // More than one read takes from TLS at once: the rest is read all the same.
    std::string many;
    // Each text is 13 + 40 + 12 + 6 + 1 = 72 characters, so a thousand make 72000 even before
    // framing, more than the 65536 checked below. Starting at 100000 keeps the running number at
    // six digits.
    const int count = 1000;
    for (int i = 0; i < count; ++i)
        many += PmsFrame("KZ|KC1|WS7|XQ" + std::string(40, 'x') + "|DA260312|TI" +
                             std::to_string(100000 + i) + "|",
                         false);
    ASSERT_GT(many.size(), 64u * 1024);
    link->SendRaw(many);
    // All go to one encoder, so some may be answered as busy. Only the number of answers counts
    // here: bytes left unread inside TLS would leave the last ones waiting.
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(link->WaitRecord("KZ|")) << i;
}

TEST_F(FiasLinkTest, SettingsThatCannotBeUsedKeepTheFrontEndFromStarting)
{
    // Port 0 switches the front end off. That is a result of its own, neither started nor failed.
    TFiasFrontEndSettings off = Settings("client", 0);
    TFiasFrontEnd idle(off, log_.get(), desk_);
    EXPECT_EQ(idle.Start(), TFiasFrontEnd::TStart::Off);
    // Each case spoils one thing in settings that are otherwise usable and names a part of the
    // reason expected. The lambdas change the option section before the front end is built.
    struct Case {
        std::function<void(TFiasFrontEndOption&)> change;
        const char* why;
    };
    const Case cases[] = {
        {[](auto& o) { o.Mode = "peer"; }, "Mode=peer in [FiasFrontEnd] is neither client nor server"},
        {[](auto& o) { o.Host.clear(); }, "client mode needs Host in [FiasFrontEnd]"},
        {[](auto& o) { o.CodePage = "UTF-16"; },
         "CodePage=UTF-16 in [FiasFrontEnd]: the code page UTF-16 does not keep ASCII"},
        {[](auto& o) { o.AuthKeyFile = "none.key"; }, "AuthKeyFile in [FiasFrontEnd]: the key file "},
        {[](auto& o) {
             o.Mode = "server";
             o.Tls = true;
         },
         "TLS in server mode needs Certificate and PrivateKey in [FiasFrontEnd]"},
        {[](auto& o) {
             o.Mode = "server";
             o.AllowedClients = "10.0.0.0/33";
         },
         "AllowedClients: \"10.0.0.0/33\" is neither an IPv4 address nor a network"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one change cannot carry over into the next. Port 7 is never
        // connected to, since Start fails on the settings.
        TFiasFrontEndSettings settings = Settings("client", 7);
        c.change(settings.Section);
        TFiasFrontEnd frontEnd(settings, log_.get(), desk_);
        EXPECT_EQ(frontEnd.Start(), TFiasFrontEnd::TStart::Failed) << c.why;
        // Searched for as a part, because the full reason may go on, for instance with the path of
        // the key file.
        EXPECT_NE(frontEnd.Why().find(c.why), std::string::npos) << frontEnd.Why();
    }
    EXPECT_TRUE(LogHas("FIAS: the FIAS front end is not started: Mode=peer"));
    std::ostringstream err;
    TFiasFrontEndSettings broken = Settings("client", 7);
    broken.Section.Host.clear();
    TFiasFrontEnd frontEnd(broken, log_.get(), desk_);
    StartFiasFrontEnd(frontEnd, err);
    // rfind from position 0 returns 0 only if the text begins with this line. It is the message
    // for the console, with the same reason after the program's name.
    EXPECT_EQ(err.str().rfind("lockgate: FIAS key link not started: client mode needs Host", 0), 0u)
        << err.str();
}

} // namespace
} // namespace fiastest
