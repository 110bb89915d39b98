// The spool of issue records that the store refused: one synced line per
// record, read back exactly, never a half line taken for a record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DoorlockTestSupport.h"
#include "IssueRecordSpoolUnit.h"

namespace {

TIssueRecord Record(const std::string& cardNo, const std::string& guest = "Guest")
{
    return {"REG\t1",
            cardNo,
            "000101",
            1,
            At(2013, 5, 6, 15, 30),
            At(2013, 5, 6, 15, 0, 0, 1),
            At(2013, 5, 8, 12, 0),
            true,
            guest,
            TDateTime{41400.123456789012}};
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void ExpectSame(const TIssueRecord& a, const TIssueRecord& b)
{
    EXPECT_EQ(a.RegisterId, b.RegisterId);
    EXPECT_EQ(a.CardNo, b.CardNo);
    EXPECT_EQ(a.RoomNo, b.RoomNo);
    EXPECT_EQ(a.CardType, b.CardType);
    EXPECT_EQ(a.LastCheckInTime.Value, b.LastCheckInTime.Value);
    EXPECT_EQ(a.CheckInTime.Value, b.CheckInTime.Value);
    EXPECT_EQ(a.CheckOutTime.Value, b.CheckOutTime.Value);
    EXPECT_EQ(a.IsCopy, b.IsCopy);
    EXPECT_EQ(a.GuestName, b.GuestName);
    EXPECT_EQ(a.OpratingTime.Value, b.OpratingTime.Value);
}

TEST(IssueRecordSpool, LinesKeepEveryValueToTheLastBit)
{
    for (const std::string guest : {"Guest", "Анна 王小明 😀", "tab\tnew\nline\r\\back", ""}) {
        SCOPED_TRACE(guest);
        const TIssueRecord record = Record("201305061530000101", guest);
        const std::string line = IssueRecordLine(record);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto back = ParseIssueRecordLine(line);
        ASSERT_TRUE(back.has_value());
        ExpectSame(*back, record);
    }
    for (const std::string bad :
         {"", "issue1", "issue2\t\t\t\t1\t0\t0\t0\t0\t\t0", "issue1\tR\tC\tR\t1\t0\t0\t0\t2\tG\t0",
          "issue1\tR\\x\tC\tR\t1\t0\t0\t0\t0\tG\t0"})
        EXPECT_FALSE(ParseIssueRecordLine(bad).has_value()) << bad;
}

TEST(IssueRecordSpool, RecordsSurviveARestartInOrderAndLeaveWithRemove)
{
    TTempDir folder;
    const std::string path = folder.File("IssueRecords.spool");
    {
        TIssueRecordSpool spool(path);
        std::string error;
        ASSERT_TRUE(spool.Add(Record("1"), error)) << error;
        ASSERT_TRUE(spool.Add(Record("2"), error)) << error;
    }
    EXPECT_EQ(FileText(path), IssueRecordLine(Record("1")) + "\n" + IssueRecordLine(Record("2")) + "\n");
    TIssueRecordSpool again(path);
    auto pending = again.Pending();
    ASSERT_EQ(pending.size(), 2u);
    ExpectSame(pending[0], Record("1"));
    ExpectSame(pending[1], Record("2"));
    again.Remove(1);
    EXPECT_EQ(TIssueRecordSpool(path).Pending().size(), 1u);
    again.Remove(1);
    EXPECT_TRUE(again.Empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A crash in the middle of a write leaves a line without its end: that
// record was never reported as kept, and the next write does not glue
// itself to the piece.
TEST(IssueRecordSpool, LineCutShortIsDropped)
{
    TTempDir folder;
    const std::string path = folder.File("IssueRecords.spool");
    const std::string whole = IssueRecordLine(Record("1")) + "\n";
    std::ofstream(path, std::ios::binary) << whole << IssueRecordLine(Record("2")).substr(0, 20);
    TIssueRecordSpool spool(path);
    ASSERT_EQ(spool.Pending().size(), 1u);
    std::string error;
    ASSERT_TRUE(spool.Add(Record("3"), error)) << error;
    EXPECT_EQ(FileText(path), whole + IssueRecordLine(Record("3")) + "\n");
}

// Where the file cannot be written the records wait in memory, and reach
// the file, in their order, once it can be.
TEST(IssueRecordSpool, RecordsWaitInMemoryWhileTheFileCannotBeWritten)
{
    TTempDir folder;
    const std::string path = folder.File("later/IssueRecords.spool");
    TIssueRecordSpool spool(path);
    std::string error;
    EXPECT_FALSE(spool.Add(Record("1"), error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(spool.Pending().size(), 1u);
    std::filesystem::create_directory(folder.File("later"));
    ASSERT_TRUE(spool.Add(Record("2"), error)) << error;
    const auto onDisk = TIssueRecordSpool(path).Pending();
    ASSERT_EQ(onDisk.size(), 2u);
    EXPECT_EQ(onDisk[0].CardNo, "1");
    EXPECT_EQ(onDisk[1].CardNo, "2");
}

} // namespace
