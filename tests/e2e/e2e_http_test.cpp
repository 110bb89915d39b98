// Room keys ordered over HTTPS by the hotel system's postRoomKeysOutbound:
// lockgate --headless with two encodersim encoders, an HTTPS client with the
// certificate the test made, the cards on the simulators, the log, the
// record store, and every answer checked against the contract's schemas.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "CardImage.h"
#include "DoorRequests.h"
#include "E2eServer.h"
#include "RoomKeyRig.h"
#include "StoreReader.h"

using namespace e2e;
using nlohmann::json;

namespace {

class RoomKeysOverHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A server that answers 401 before it has read the body may close
        // while the client still writes; that must fail the call, not end us.
        std::signal(SIGPIPE, SIG_IGN);
        home_ = new ServerHome;
        homeB_ = new ServerHome;
        MakeCertificate(*home_);
        MakeCard(*home_, CardA(), kInfoCode, kGuestSector);
        MakeCard(*homeB_, CardB(), kInfoCode, kGuestSector);
        simA_ = new EncoderSim(*home_, CardA());
        simB_ = new EncoderSim(*homeB_, CardB());
        HttpConfig config;
        config.encoderA = simA_->Link();
        config.encoderB = simB_->Link();
        server_ = new HttpServer(*home_, config);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete simA_;
        delete simB_;
        delete homeB_;
        delete home_;
    }
    void SetUp() override
    {
        MakeCard(*home_, CardA(), kInfoCode, kGuestSector);
        MakeCard(*homeB_, CardB(), kInfoCode, kGuestSector);
        simA_->Place(CardA());
        simB_->Place(CardB());
    }
    static std::string CardA() { return home_->Path("cardA.mfd"); }
    static std::string CardB() { return homeB_->Path("cardB.mfd"); }
    static HttpAnswer Send(const json& body, const Headers& headers = Authorised())
    {
        return Post(*server_, body.dump(), headers);
    }

    static ServerHome* home_;
    static ServerHome* homeB_;
    static EncoderSim* simA_;
    static EncoderSim* simB_;
    static HttpServer* server_;
};

ServerHome* RoomKeysOverHttps::home_ = nullptr;
ServerHome* RoomKeysOverHttps::homeB_ = nullptr;
EncoderSim* RoomKeysOverHttps::simA_ = nullptr;
EncoderSim* RoomKeysOverHttps::simB_ = nullptr;
HttpServer* RoomKeysOverHttps::server_ = nullptr;

std::string CardNumberIn(const HttpAnswer& answer)
{
    const std::string text = answer.document.value("responseText", "");
    const auto at = text.find("Card ");
    return at == std::string::npos ? "" : text.substr(at + 5, text.find(' ', at + 5) - at - 5);
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<Row> IssueRecords(const ServerHome& home)
{
    return QueryRows(home.Path("Client.db"), "select * from T_IssueCardRecord order by rowid");
}

} // namespace

// New on one encoder, Duplicate on the other and a copy through the XML
// front end all carry the room's one start time and card number; Lost makes
// a new card of the room. Issue records carry the reservation id.
TEST_F(RoomKeysOverHttps, NewDuplicateLostShareTheRoomWithTheXmlFrontEnd)
{
    const HttpAnswer created = Send(Body("New"));
    ExpectValid(*home_, created);
    EXPECT_EQ(created.document["responseCode"], "OK") << created.body;
    EXPECT_EQ(created.document["roomId"], "101");
    EXPECT_EQ(created.document["encoderId"], "ENC-A");
    EXPECT_EQ(created.document["reservationIdList"][0]["id"], "RSV-4711");
    const std::string number = CardNumberIn(created);
    ASSERT_EQ(number.size(), 15u) << created.body; // yyyymmddhhnn + "123"
    EXPECT_EQ(number.substr(12), "123");
    // Building 1, floor 2, room 3 on the card in encoder A, lost flag set.
    const std::string blockA = BlockHex(CardA(), kGuestSector, 0);
    EXPECT_EQ(blockA.substr(0, 20), "01 07 0A 81 01 02 03");

    const HttpAnswer copy = Send(Body("Duplicate", "ENC-B"));
    ExpectValid(*home_, copy);
    EXPECT_EQ(copy.document["responseCode"], "OK") << copy.body;
    EXPECT_EQ(CardNumberIn(copy), number);
    EXPECT_EQ(copy.document["keyValidityStart"], created.document["keyValidityStart"]);
    // The copy on encoder B: the same room and start, the lost flag clear.
    const std::string blockB = BlockHex(CardB(), kGuestSector, 0);
    EXPECT_EQ(blockB.substr(0, 20), "01 07 0A 01 01 02 03");
    EXPECT_EQ(blockB.substr(45), blockA.substr(45)); // the start year byte
    EXPECT_EQ(BlockHex(CardB(), kGuestSector, 1).substr(0, 8),
              BlockHex(CardA(), kGuestSector, 1).substr(0, 8));

    IssueRequest xmlCopy;
    xmlCopy.isCopy = "1";
    const Reply reply = Exchange(server_->XmlPort(), xmlCopy.Xml());
    EXPECT_EQ(reply.bytes, DoorResponse("200", "发卡成功", std::stoll(number)));

    const HttpAnswer lost = Send(Body("Lost"));
    ExpectValid(*home_, lost);
    EXPECT_EQ(lost.document["responseCode"], "OK") << lost.body;
    EXPECT_EQ(BlockHex(CardA(), kGuestSector, 0).substr(0, 20), "01 07 0A 81 01 02 03");

    const auto records = IssueRecords(*home_);
    ASSERT_GE(records.size(), 4u);
    const Row& newRecord = records[records.size() - 4];
    EXPECT_EQ(newRecord.at("RegisterId").text, "RSV-4711");
    EXPECT_EQ(newRecord.at("CardNo").text, number);
    EXPECT_EQ(newRecord.at("RoomNo").text, "123");
    EXPECT_EQ(newRecord.at("IsCopy").real, 0);
    EXPECT_EQ(records[records.size() - 3].at("IsCopy").real, 1);
    // The stay as asked, in the server's local time (UTC+03:00), the
    // check-out moved by DelayMinutes2; the answer tells what the card holds.
    const StayTime localCheckOut = TheStay().checkOut + 2h + 30min;
    EXPECT_DOUBLE_EQ(newRecord.at("CheckInTime").real, (TheStay().checkIn + 2h).DayCount());
    EXPECT_DOUBLE_EQ(newRecord.at("CheckOutTime").real, localCheckOut.DayCount());
    EXPECT_EQ(created.document["keyValidityEnd"], localCheckOut.Contract("+03:00"));
}

// A stay that is over gets no card, new or copy: UR with the reason, the
// encoders left alone, no room row and no record, and the log says why as
// the XML front end's does. The card would start now (the room table is in
// use), after the stay's end.
TEST_F(RoomKeysOverHttps, StayThatIsOverGetsNoCard)
{
    const Stay ended = EndedStay();
    // The end in the server's local time (UTC+03:00), moved by DelayMinutes2.
    const StayTime end = ended.checkOut + 2h + 30min;
    const std::string why = "the card would end at " + end.Logged() + ", which is not after its start ";
    const std::string cardA = ReadFile(CardA());
    const std::string cardB = ReadFile(CardB());
    const std::size_t records = IssueRecords(*home_).size();
    const auto rooms = [] { return QueryRows(home_->Path("Client.db"), "select * from T_Room").size(); };
    const std::size_t roomsBefore = rooms();
    for (const auto& [keyType, encoder] : {std::pair{"New", "ENC-A"}, std::pair{"Duplicate", "ENC-B"}}) {
        SCOPED_TRACE(keyType);
        const unsigned before = SimRequests(*simA_) + SimRequests(*simB_);
        const std::string body = Body(keyType, encoder, "S7", ended).dump();
        const HttpAnswer answer = Post(*server_, body);
        ExpectValid(*home_, answer);
        EXPECT_EQ(answer.document["responseCode"], "UR") << answer.body;
        const std::string text = answer.document.value("responseText", "");
        EXPECT_EQ(text.rfind("No card was written: " + why, 0), 0u) << text;
        EXPECT_TRUE(EndsWith(text, "; no card can serve the stay.")) << text;
        EXPECT_FALSE(answer.document.contains("noOfKeys")) << answer.body;
        EXPECT_EQ(SimRequests(*simA_) + SimRequests(*simB_), before) << "an encoder was used";

        // The request's entries up to its "完成一次操作"; the front end's
        // own "HTTP 201 for ..." may follow.
        const auto done = [&] {
            auto entries = RequestLog(*home_, body);
            const auto last = std::find(entries.begin(), entries.end(), "完成一次操作");
            if (last == entries.end())
                return std::vector<std::string>{};
            entries.erase(last + 1, entries.end());
            return entries;
        };
        ASSERT_TRUE(home_->WaitForLog([&](const auto&) { return !done().empty(); }));
        auto log = done();
        EXPECT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
        log.resize(6);
        EXPECT_EQ(log[1], "执行操作->");
        EXPECT_TRUE(StartsWith(log[2], "发卡失败：" + why) &&
                    EndsWith(log[2], "; no card can serve the stay"))
            << log[2];
        EXPECT_EQ(log[3], "房间(S7)发卡失败");
        EXPECT_EQ(log[4], "返回数据:" + answer.body);
    }
    EXPECT_EQ(ReadFile(CardA()), cardA);
    EXPECT_EQ(ReadFile(CardB()), cardB);
    EXPECT_EQ(IssueRecords(*home_).size(), records);
    EXPECT_EQ(rooms(), roomsBefore);
}

// Read answers with the card's own stay and room; an erased card holds none.
TEST_F(RoomKeysOverHttps, ReadAnswersTheCardsOwnValues)
{
    json stay = Body("New", "ENC-B", "S7");
    const HttpAnswer created = Send(stay);
    ASSERT_EQ(created.document.value("responseCode", ""), "OK") << created.body;

    const HttpAnswer read = Send(Body("Read", "ENC-B", ""));
    ExpectValid(*home_, read);
    EXPECT_EQ(read.document["responseCode"], "OK") << read.body;
    EXPECT_EQ(read.document["roomId"], "S7");
    EXPECT_EQ(read.document["keyValidityStart"], created.document["keyValidityStart"]);
    EXPECT_EQ(read.document["keyValidityEnd"], created.document["keyValidityEnd"]);

    // Encoder A still holds its freshly made blank card: no stay on it.
    const HttpAnswer blank = Send(Body("Read", "ENC-A", ""));
    ExpectValid(*home_, blank);
    EXPECT_EQ(blank.document["responseCode"], "UR") << blank.body;
}

// Remove is answered OK without touching the encoder; the refused key types
// and unknown encoders and rooms are UR with a text that says why, and the
// encoder is not touched either.
TEST_F(RoomKeysOverHttps, RemoveAndRefusalsLeaveTheEncoderAlone)
{
    struct Case {
        json body;
        std::string code, textPart;
    };
    const Case cases[] = {
        {Body("Remove"), "OK", "Offline locks"},
        {Body("OneShot"), "UR", "One-shot"},
        {Body("RoomMove"), "UR", "online door-lock systems"},
        {Body("ModifyStay"), "UR", "online door-lock systems"},
        {Body("New", "ENC-Z"), "UR", "Encoder ENC-Z is not known"},
        // The longest encoderId the contract allows: the text that quotes it
        // is cut to the contract's 2000 characters.
        {Body("New", std::string(2000, 'Z')), "UR", "Encoder ZZZZ"},
        {Body("New", "ENC-A", "999"), "UR", "Room 999 is not in"},
        {Body("Duplicate", "ENC-B", "999"), "UR", "Room 999 is not in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const unsigned before = SimRequests(*simA_) + SimRequests(*simB_);
        const HttpAnswer answer = Send(c.body);
        ExpectValid(*home_, answer);
        EXPECT_EQ(answer.document["responseCode"], c.code);
        EXPECT_NE(answer.document.value("responseText", "").find(c.textPart), std::string::npos)
            << answer.body;
        EXPECT_EQ(SimRequests(*simA_) + SimRequests(*simB_), before);
    }
}

// The serial number of the card in a dump, as the answer's keyTrack2 gives it.
std::string SerialOf(const std::string& dumpFile)
{
    std::string hex = BlockHex(dumpFile, 0, 0).substr(0, 11);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

// A sharer's New is a copy of the room's current card, so the first guest's
// card keeps working; each written card's serial number is in keyTrack2.
// After a Remove no key of the stay can be copied (Duplicate and ReEncode are
// UR, the encoders untouched) until the next New.
TEST_F(RoomKeysOverHttps, SharerCopiesRemoveEndsCopiesSerialInKeyTrack)
{
    const HttpAnswer first = Send(Body("New", "ENC-A", "102"));
    ExpectValid(*home_, first);
    ASSERT_EQ(first.document.value("responseCode", ""), "OK") << first.body;
    ASSERT_TRUE(first.document.contains("keyTrack")) << first.body;
    EXPECT_EQ(first.document["keyTrack"][0]["keyTrack2"], SerialOf(CardA()));
    EXPECT_EQ(BlockHex(CardA(), kGuestSector, 0).substr(0, 20), "01 07 0A 81 01 02 04");

    json sharer = Body("New", "ENC-B", "102");
    sharer["guestShareFlag"] = true;
    const HttpAnswer shared = Send(sharer);
    ExpectValid(*home_, shared);
    EXPECT_EQ(shared.document.value("responseCode", ""), "OK") << shared.body;
    EXPECT_EQ(CardNumberIn(shared), CardNumberIn(first));
    EXPECT_EQ(shared.document["keyValidityStart"], first.document["keyValidityStart"]);
    EXPECT_EQ(BlockHex(CardB(), kGuestSector, 0).substr(0, 20), "01 07 0A 01 01 02 04");
    // The same stay; the last byte, a check sum over the lost flag too, differs.
    EXPECT_EQ(BlockHex(CardB(), kGuestSector, 1).substr(0, 20),
              BlockHex(CardA(), kGuestSector, 1).substr(0, 20));
    EXPECT_EQ(shared.document["keyTrack"][0]["keyTrack2"], SerialOf(CardB()));

    const HttpAnswer removed = Send(Body("Remove", "ENC-A", "102"));
    EXPECT_EQ(removed.document.value("responseCode", ""), "OK") << removed.body;
    for (const char* keyType : {"Duplicate", "ReEncode"}) {
        SCOPED_TRACE(keyType);
        const unsigned before = SimRequests(*simA_) + SimRequests(*simB_);
        const HttpAnswer copy = Send(Body(keyType, "ENC-B", "102"));
        ExpectValid(*home_, copy);
        EXPECT_EQ(copy.document.value("responseCode", ""), "UR") << copy.body;
        EXPECT_NE(copy.document.value("responseText", "").find("were removed"), std::string::npos)
            << copy.body;
        EXPECT_EQ(SimRequests(*simA_) + SimRequests(*simB_), before) << "an encoder was used";
    }

    const HttpAnswer next = Send(Body("New", "ENC-A", "102"));
    EXPECT_EQ(next.document.value("responseCode", ""), "OK") << next.body;
    const HttpAnswer copy = Send(Body("Duplicate", "ENC-B", "102"));
    EXPECT_EQ(copy.document.value("responseCode", ""), "OK") << copy.body;
    EXPECT_EQ(CardNumberIn(copy), CardNumberIn(next));
}

// Without the right x-app-key and bearer token nothing is done: 401 with a
// problem-details body, and neither secret appears in the log.
TEST_F(RoomKeysOverHttps, WrongOrMissingCredentialsAre401)
{
    const std::string wrongToken = "Bearer not-the-token-7731";
    const Headers cases[] = {
        {{"authorization", std::string("Bearer ") + kToken}},
        {{"x-app-key", "00000000-0000-4000-8000-000000000000"},
         {"authorization", std::string("Bearer ") + kToken}},
        {{"x-app-key", kAppKey}},
        {{"x-app-key", kAppKey}, {"authorization", wrongToken}},
        {{"x-app-key", kAppKey}, {"authorization", std::string("Basic ") + kToken}},
    };
    const unsigned before = SimRequests(*simA_);
    for (const Headers& headers : cases) {
        SCOPED_TRACE(headers.size() > 1 ? headers[1].second : headers[0].first);
        const HttpAnswer answer = Send(Body("New"), headers);
        ExpectProblem(*home_, answer, 401);
    }
    EXPECT_EQ(SimRequests(*simA_), before);
    const std::string log = ReadFile(home_->LogPath());
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find("not-the-token-7731"), std::string::npos);
    EXPECT_EQ(log.find(kAppKey), std::string::npos);
    EXPECT_NE(log.find("HTTP 401"), std::string::npos);
}

// Bodies the contract does not allow are 400 with the problem details;
// a 2 MB body is 413 and a body that is not JSON by its type is 415.
TEST_F(RoomKeysOverHttps, BadBodiesAreRefusedWithProblemDetails)
{
    for (const char* body : {"not json at all", "[1,2,3]", "{\"keyType\":"}) {
        SCOPED_TRACE(body);
        ExpectProblem(*home_, Post(*server_, body), 400);
    }
    for (const char* field :
         {"keyType", "encoderId", "encoderTerminal", "roomKeyType", "keyUserType", "keyRequestTime"}) {
        SCOPED_TRACE(field);
        json body = Body("New");
        body.erase(field);
        const HttpAnswer answer = Send(body);
        ExpectProblem(*home_, answer, 400);
        EXPECT_EQ(answer.document.value("o:errorPath", ""), field);
    }
    struct Wrong {
        const char* field;
        json value;
    };
    for (const Wrong& wrong : {Wrong{"keyType", "Copy"}, Wrong{"noOfKeys", 2}, Wrong{"keyUserType", "Staff"},
                               Wrong{"keyValidityEnd", "20.12.2026"}, Wrong{"roomId", 101}}) {
        SCOPED_TRACE(wrong.field);
        json body = Body("New");
        body[wrong.field] = wrong.value;
        ExpectProblem(*home_, Send(body), 400);
    }
    ExpectProblem(*home_, Post(*server_, std::string(2 * 1024 * 1024, ' ')), 413);
    ExpectProblem(*home_, Post(*server_, Body("New").dump(), Authorised(), "text/plain"), 415);
}

namespace {

// Waits until the simulator has received more than `count` requests.
bool WaitForRequests(EncoderSim& sim, unsigned count, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (SimRequests(sim) <= count)
        if (Clock::now() > deadline)
            return false;
    return true;
}

// Restores a fault-free encoder whatever the test did.
struct FaultsCleared {
    EncoderSim& sim;
    ~FaultsCleared() { sim.Command("faults"); }
};

} // namespace

// A request that cannot have its encoder within the encoder wait (10 s by
// default) is BY, and every answer comes within the hotel system's 20 s.
// While one card is being made (three exchanges of 2.7 s each), two more
// requests queue for the encoder. Whatever the machine's load, one of the
// two cannot start within the wait: it would need both cards before it to
// end in 10 s, and they take 16.2 s at the least. Which of the two that is
// depends on the load, so neither is named; a BY comes only after the full
// wait, and no answer takes 20 s.
TEST_F(RoomKeysOverHttps, BusyEncoderAnswersBYWithinTwentySeconds)
{
    FaultsCleared cleared{*simA_};
    simA_->Command("faults --delay 2700");
    const unsigned before = SimRequests(*simA_);
    auto timed = [](const json& body) {
        const auto sent = Clock::now();
        HttpAnswer answer = Send(body);
        return std::pair{answer, Clock::now() - sent};
    };
    auto first = std::async(std::launch::async, timed, Body("New"));
    ASSERT_TRUE(WaitForRequests(*simA_, before, 10s));
    auto second = std::async(std::launch::async, timed, Body("New", "ENC-A", "102"));
    auto third = std::async(std::launch::async, timed, Body("Duplicate", "ENC-A", "102"));

    const auto [made, madeIn] = first.get();
    ExpectValid(*home_, made);
    EXPECT_EQ(made.document.value("responseCode", ""), "OK") << made.body;
    EXPECT_LT(madeIn, 20s);
    int busy = 0;
    for (auto* queued : {&second, &third}) {
        const auto [answer, waited] = queued->get();
        ExpectValid(*home_, answer);
        const std::string code = answer.document.value("responseCode", "");
        EXPECT_LT(waited, 20s) << answer.body;
        if (code == "BY") {
            ++busy;
            EXPECT_GE(waited, 9s) << "answered BY before the encoder wait was over";
            EXPECT_NE(answer.document.value("responseText", "").find("busy"), std::string::npos);
        } else {
            // Its turn came: the card is made, or, when the load made it end
            // after the budget, the clerk is told to read the card first.
            EXPECT_TRUE(code == "OK" || code == "RY") << answer.body;
        }
    }
    EXPECT_GE(busy, 1);
    EXPECT_TRUE(home_->WaitForLog([](const std::vector<LogEntry>& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
            return e.text.rfind("Encoder ENC-A stayed busy with other cards for the encoder wait", 0) == 0;
        });
    }));
}

// Two encoders cut cards at the same time: while ENC-A is held by a card
// whose exchanges each take 2 s, a card ordered on ENC-B is made and answered
// before the first one ends (an encoder that waited for the other's card
// would answer only after it).
TEST_F(RoomKeysOverHttps, TwoEncodersServeAtTheSameTime)
{
    FaultsCleared cleared{*simA_};
    simA_->Command("faults --delay 2000");
    const unsigned before = SimRequests(*simA_);
    auto slow = std::async(std::launch::async, [] { return Send(Body("New", "ENC-A", "101")); });
    ASSERT_TRUE(WaitForRequests(*simA_, before, 10s));

    const HttpAnswer other = Send(Body("New", "ENC-B", "102"));
    ExpectValid(*home_, other);
    EXPECT_EQ(other.document.value("responseCode", ""), "OK") << other.body;
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "ENC-B waited for ENC-A's card";

    const HttpAnswer first = slow.get();
    ExpectValid(*home_, first);
    EXPECT_EQ(first.document.value("responseCode", ""), "OK") << first.body;
}

// HTTPS refuses a client that speaks plain HTTP, and AllowedClients holds;
// plain HTTP is served only when allowed, and then only on the loopback address.
TEST(RoomKeysTransport, PlainHttpOnlyWhenAllowedAndOnlyOnLoopback)
{
    std::signal(SIGPIPE, SIG_IGN);
    ServerHome home;
    MakeCertificate(home);
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"));
    const std::string remove = RequestBytes("POST", kPath, Authorised(), Body("Remove").dump());
    {
        HttpConfig config;
        config.encoderA = sim.Link();
        HttpServer server(home, config);
        ConnectOptions plain = server.Client();
        plain.tls = false;
        EXPECT_EQ(Exchange(server.HttpPort(), plain, remove).status, 0);
        ExpectValid(home, Exchange(server.HttpPort(), server.Client(), remove));
    }
    {
        // A peer outside AllowedClients ([SysOption]'s, as [HttpFrontEnd]
        // names none) is closed before a byte is read: no handshake, no
        // answer, one line in the log naming it.
        HttpConfig config;
        config.encoderA = sim.Link();
        config.allowedClients = "10.1.0.0/16";
        HttpServer server(home, config);
        HttpConnection refused(server.HttpPort(), server.Client());
        EXPECT_FALSE(refused.Handshaken());
        EXPECT_TRUE(home.WaitForLog([&](const std::vector<LogEntry>& entries) {
            return FindEntry(entries, "Connection from 127.0.0.1 to the room-key port " +
                                          std::to_string(server.HttpPort()) +
                                          " refused: not in AllowedClients") != std::string::npos;
        }));
    }
    HttpConfig plain;
    plain.tls = false;
    plain.allowPlainHttp = true;
    plain.encoderA = sim.Link();
    HttpServer server(home, plain);
    const HttpAnswer answer = Post(server, Body("New").dump());
    ExpectValid(home, answer);
    EXPECT_EQ(answer.document["responseCode"], "OK") << answer.body;
    // /proc/net/tcp: the listening socket's local address is 127.0.0.1.
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(server.HttpPort()));
    std::stringstream all;
    all << table.rdbuf();
    EXPECT_NE(all.str().find(wanted), std::string::npos);
}

// Without an AppKey or a HotelId, with plain HTTP not allowed and no
// certificate, or with a token file or key that others may read, the
// room-key front end does not start and says why (the chmod that mends a
// file); the XML front end serves.
TEST(RoomKeysTransport, FrontEndThatCannotStartSaysWhy)
{
    ServerHome home;
    MakeCertificate(home);
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"));
    struct Case {
        const char* name;
        HttpConfig config;
        std::string why;
    };
    HttpConfig noAppKey;
    noAppKey.appKey.clear();
    noAppKey.tls = false;
    noAppKey.allowPlainHttp = true;
    HttpConfig noHotel;
    noHotel.hotelId.clear();
    HttpConfig noCertificate;
    noCertificate.tls = false;
    HttpConfig readableToken;
    readableToken.tokenMode = 0644;
    HttpConfig readableKey;
    readableKey.keyMode = 0640;
    const std::string token = home.Path("token.txt"), key = home.Path("key.pem");
    for (const Case& c :
         {Case{"no AppKey", noAppKey, "no AppKey is set"}, Case{"no HotelId", noHotel, "no HotelId is set"},
          Case{"no certificate", noCertificate, "HTTPS needs Certificate and PrivateKey"},
          Case{"token file readable by others", readableToken,
               "the token file " + token + " may be read by its group or by others (mode 0644): chmod 600 " +
                   token},
          Case{"key readable by its group", readableKey,
               "the private key " + key + " may be read by its group or by others (mode 0640): chmod 600 " +
                   key}}) {
        SCOPED_TRACE(c.name);
        HttpConfig config = c.config;
        config.frontEndStarts = false;
        config.encoderA = sim.Link();
        HttpServer server(home, config);
        // Said in the log and on standard error (a file in the home folder,
        // whose changes wake the wait as well).
        EXPECT_TRUE(home.WaitForLog([&](const std::vector<LogEntry>& entries) {
            bool logged = false;
            for (const LogEntry& entry : entries)
                logged = logged || entry.text.find(c.why) != std::string::npos;
            return logged && ReadFile(home.Path("lockgate.stderr")).find(c.why) != std::string::npos;
        }));
        EXPECT_FALSE(IsListening(server.HttpPort()));
        EXPECT_EQ(Exchange(server.XmlPort(), ReadRequest()).bytes.substr(0, 25), "<DoorResponse><RequestID>");
    }
}

// A stop lets the card in progress finish and answer; a request still
// waiting for its encoder is answered 503, and the server ends cleanly.
TEST(RoomKeysTransport, StopFinishesTheCardInProgress)
{
    std::signal(SIGPIPE, SIG_IGN);
    ServerHome home;
    MakeCertificate(home);
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"), {"--delay", "1500"});
    HttpConfig config;
    config.encoderA = sim.Link();
    HttpServer server(home, config);
    const unsigned before = SimRequests(sim);
    auto inProgress = std::async(std::launch::async, [&] { return Post(server, Body("New").dump()); });
    ASSERT_TRUE(WaitForRequests(sim, before, 10s));
    auto waiting =
        std::async(std::launch::async, [&] { return Post(server, Body("New", "ENC-A", "102").dump()); });
    // The second request is in the server once its receipt is in the log.
    ASSERT_TRUE(home.WaitForLogCount("执行操作->", 2));
    kill(server.Process().Pid(), SIGTERM);
    const HttpAnswer finished = inProgress.get();
    ExpectValid(home, finished);
    EXPECT_EQ(finished.document["responseCode"], "OK") << finished.body;
    ExpectProblem(home, waiting.get(), 503);
    EXPECT_EQ(server.Process().WaitExit(10s), std::optional<int>(0));
}
