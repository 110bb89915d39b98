/*
 * Checks the search over issue records against a database file in a temporary folder. The fixture
 * creates the database, opens a store on it and inserts five records one day apart, and its tests
 * then query that store by room, date range and page. A separate test without the fixture covers a
 * store whose database was never created.
 */
#include <gtest/gtest.h>

#include "DoorlockRecordManagerUnit.h"
#include "LockgateErrorUnit.h"
#include "TempDir.h"

namespace {

using TQuery = TDoorlockRecordManager::TIssueRecordQuery;

class IssueRecordSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        TDoorlockRecordManager::CreateDatabase(dir.File("Client.db"));
        store = std::make_unique<TDoorlockRecordManager>(dir.File("Client.db"));
        store->Open();
        // Room keys with LIKE's own wildcards in them must be found as written.
        const char* rooms[] = {"0102205", "0101205", "0103301", "01%_05", "01a_05"};
        // Record i is a day newer than the one before, and only record 1 is a copy. A failed
        // insert here ends SetUp, and the test body is then not run.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(store->InsertIssueRecord("R" + std::to_string(i), std::to_string(1000 + i), rooms[i],
                                                 1, Day(i), Day(i), Day(i + 1), i == 1,
                                                 "guest " + std::to_string(i), Day(i)));
    }
    // Adding 0.5 is exact in a double, so a range bound made by Day equals the stored time
    // exactly.
    static TDateTime Day(int i) { return TDateTime{46000.0 + i + 0.5}; }
    std::vector<std::string> Rooms(const TQuery& query)
    {
        std::vector<std::string> rooms;
        for (const auto& row : store->FindIssueRecords(query).Rows)
            rooms.push_back(row.RoomNo);
        return rooms;
    }

    // Members are destroyed in reverse order, so the store goes before the folder that holds its
    // file.
    testsupport::TTempDir dir{"lockgate-console-records"};
    std::unique_ptr<TDoorlockRecordManager> store;
};

TEST_F(IssueRecordSearch, FindsByRoomAndDateRangeNewestFirst)
{
    struct TCase {
        const char* Name;
        TQuery Query;
        std::vector<std::string> Rooms;
    };
    // As a wildcard, % would match all five rooms. The range from Day(1) to Day(3) finds records 1
    // and 2 but not 3, which lies on the upper bound.
    const TCase cases[] = {
        {"everything", {}, {"01a_05", "01%_05", "0103301", "0101205", "0102205"}},
        {"room contained", {"205"}, {"0101205", "0102205"}},
        {"percent taken literally", {"%"}, {"01%_05"}},
        {"underscore taken literally", {"a_"}, {"01a_05"}},
        {"from inclusive, to exclusive", {"", Day(1), Day(3)}, {"0103301", "0101205"}},
        {"nothing", {"999"}, {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Rooms(c.Query), c.Rooms) << c.Name;
}

TEST_F(IssueRecordSearch, PagesCountEveryMatchAndKeepTheColumns)
{
    TQuery query;
    query.Offset = 1;
    query.Limit = 2;
    // Offset 1 skips the newest record, 01a_05, while Total still counts all five matches.
    const auto page = store->FindIssueRecords(query);
    EXPECT_EQ(page.Total, 5);
    ASSERT_EQ(page.Rows.size(), 2u);
    EXPECT_EQ(page.Rows[0].RoomNo, "01%_05");
    const auto copy = store->FindIssueRecords({"0101205"}).Rows.at(0);
    EXPECT_EQ(copy.RegisterId, "R1");
    EXPECT_EQ(copy.CardNo, "1001");
    EXPECT_TRUE(copy.IsCopy);
    EXPECT_EQ(copy.GuestName, "guest 1");
    EXPECT_DOUBLE_EQ(copy.CheckOutTime.Value, Day(2).Value);
    EXPECT_GT(copy.Id, 0);
}

TEST(IssueRecordSearchFailure, AStoreThatCannotBeReadRaisesWithTheReason)
{
    testsupport::TTempDir dir{"lockgate-console-records"};
    TDoorlockRecordManager store(dir.File("missing.db"));
    // An empty result would look like a search that found nothing, so the failure has to be
    // raised.
    EXPECT_THROW(store.FindIssueRecords({}), ELockgateError);
}

} // namespace
