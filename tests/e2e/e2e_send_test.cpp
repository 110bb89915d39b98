// lockgate-send as an installer uses it against a running lockgate: with
// --today a saved IssueCard request (examples/issue-card.xml, whose own
// stay is long past) is sent with a stay from today, and a request that
// cannot be stamped is not sent at all.
#include <gtest/gtest.h>

#include "DoorRequests.h"
#include "E2eServer.h"

using namespace e2e;

namespace {

// The request with the text of its first `name` element replaced.
std::string WithElement(std::string request, const std::string& name, const std::string& text)
{
    const std::string open = "<" + name + ">";
    const std::size_t at = request.find(open) + open.size();
    return request.replace(at, request.find("</" + name + ">") - at, text);
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace

TEST(LockgateSend, TodayStampsTheRequestWithAStayFromToday)
{
    E2eRig rig;
    const StayTime today = StayTime::At(Today(), 0, 0);
    const std::string example = ReadFile(EXAMPLES_DIR "/issue-card.xml");
    const std::string across =
        WithElement(WithElement(example, "CheckInDate", "2026-12-30"), "CheckOutDate", "2027-01-02");
    // The check-out first in the file, one day after the check-in.
    const std::string reversed =
        "<DoorRequest type=\"IssueCard\"><Head>PMS</Head><RegisterId>R2</RegisterId><BuildingCode>1"
        "</BuildingCode><FloorCode>2</FloorCode><RoomCode>4</RoomCode><GuestName>G</GuestName><CheckOutDate>"
        "2020-02-29</CheckOutDate><CheckInTime>14:00:00</CheckInTime><CheckInDate>2020-02-28</CheckInDate>"
        "</DoorRequest>";
    struct Case {
        const char* name;
        std::string request;
        std::string sent; // as the server receives it
        int64_t cardNo;   // in the answer; -1: none (the server ends the request)
    };
    const Case cases[] = {
        {"the example, two nights", example,
         WithElement(WithElement(example, "CheckInDate", today.Date()), "CheckOutDate",
                     (today + std::chrono::days(2)).Date()),
         CardNumber(StayTime::At(Today(), 14, 0), "1", "2", "3")},
        {"three nights across a new year", across,
         WithElement(WithElement(across, "CheckInDate", today.Date()), "CheckOutDate",
                     (today + std::chrono::days(3)).Date()),
         CardNumber(StayTime::At(Today(), 14, 0), "1", "2", "3")},
        // Stamped all the same; the server refuses its eight children.
        {"check-out written first", reversed,
         WithElement(WithElement(reversed, "CheckInDate", today.Date()), "CheckOutDate",
                     (today + std::chrono::days(1)).Date()),
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = rig.home.Path("request.xml");
        WriteFile(file, c.request);
        std::vector<std::string> out;
        const int status =
            RunToEnd(LOCKGATE_SEND_BIN, {"--port", std::to_string(rig.server->Port()), "--today", file},
                     rig.home, &out);
        ASSERT_TRUE(rig.home.WaitForLog([&](const auto& entries) {
            return FindEntry(entries, ReceivedEntry(c.sent)) != std::string::npos;
        })) << ::testing::PrintToString(rig.home.LogTexts());
        if (c.cardNo < 0) {
            EXPECT_EQ(DescribeStatus(status), "exited with 1") << ReadFile(rig.home.Path("tools.stderr"));
            continue;
        }
        EXPECT_EQ(DescribeStatus(status), "exited with 0") << ReadFile(rig.home.Path("tools.stderr"));
        EXPECT_EQ(Joined(out), DoorResponse("200", "发卡成功", c.cardNo) + "\n");
    }
}

// A request without both dates, or with one the tool cannot read, is not
// sent: the server sees no connection at all.
TEST(LockgateSend, TodayWithoutDatesToStampSendsNothing)
{
    E2eRig rig;
    const std::string issue = IssueRequest{}.Xml();
    IssueRequest slashed;
    slashed.checkInDate = TheStay().checkIn.Date('/');
    IssueRequest noDay;
    noDay.checkOutDate = "2027-02-30";
    const std::string notDates =
        "the request's <CheckInDate> and <CheckOutDate> are not both dates written yyyy-mm-dd";
    struct Case {
        const char* name;
        std::string request;
        std::string why;
    };
    const std::size_t entriesBefore = rig.home.Log().entries.size();
    const Case cases[] = {
        {"a ReadCard", ReadRequest(), "the request has no <CheckInDate> and <CheckOutDate> to stamp"},
        {"no check-out date", WithElement(issue, "CheckOutDate", ""), notDates},
        {"no check-out element", issue.substr(0, issue.find("<CheckOutDate>")),
         "the request has no <CheckInDate> and <CheckOutDate> to stamp"},
        {"a date with slashes", slashed.Xml(), notDates},
        {"30 February", noDay.Xml(), notDates},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = rig.home.Path("request.xml");
        WriteFile(file, c.request);
        // The tools' standard error file is added to by every run.
        const std::size_t errorsBefore = ReadFile(rig.home.Path("tools.stderr")).size();
        std::vector<std::string> out;
        const int status =
            RunToEnd(LOCKGATE_SEND_BIN, {"--port", std::to_string(rig.server->Port()), "--today", file},
                     rig.home, &out);
        EXPECT_EQ(DescribeStatus(status), "exited with 1");
        EXPECT_TRUE(out.empty()) << Joined(out);
        EXPECT_EQ(ReadFile(rig.home.Path("tools.stderr")).substr(errorsBefore),
                  "lockgate-send: --today: " + c.why + " in " + file + "; nothing was sent\n");
    }
    // Not one connection reached the server, which serves on.
    EXPECT_EQ(rig.home.Log().entries.size(), entriesBefore) << ::testing::PrintToString(rig.home.LogTexts());
    EXPECT_EQ(Serve(rig, ReadRequest()).bytes, DoorResponse("200", "读卡成功", 0));
}
