// The spool of issue records that the store refused: one synced line per
// record, read back exactly, never a half line taken for a record, a damaged
// line set aside instead of read, and no file but a regular one of the home
// written or removed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "DoorlockTestSupport.h"
#include "IssueRecordSpoolUnit.h"

namespace {

using testsupport::WriteFileBytes;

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

// What a spool said, one text per report.
struct TReports {
    std::vector<std::string> texts;
    TSpoolReport Sink()
    {
        return [this](const std::string& text) { texts.push_back(text); };
    }
};

// A line exactly as the running version writes it: its records are read
// back by every later one.
TEST(IssueRecordSpool, ALineOfTheRunningVersionReadsBack)
{
    const std::string line = "issue1\tREG\\t1\t201305061530000101\t000101\t1\t41400.645833333336\t41400.625\t"
                             "41402.5\t1\tAnna \\\\ \xE7\x8E\x8B\t41400.123456789012";
    EXPECT_EQ(IssueRecordLine(Record("201305061530000101", "Anna \\ \xE7\x8E\x8B")).substr(0, 36),
              line.substr(0, 36));
    std::string why;
    const auto back = ParseIssueRecordLine(line, &why);
    ASSERT_TRUE(back.has_value()) << why;
    EXPECT_EQ(back->RegisterId, "REG\t1");
    EXPECT_EQ(back->CardType, 1);
    EXPECT_EQ(back->LastCheckInTime.Value, 41400.645833333336);
    EXPECT_EQ(back->CheckOutTime.Value, 41402.5);
    EXPECT_TRUE(back->IsCopy);
    EXPECT_EQ(back->GuestName, "Anna \\ \xE7\x8E\x8B");
    EXPECT_EQ(back->OpratingTime.Value, 41400.123456789012);
}

// Each field against its range: one field changed at a time in a good line.
TEST(IssueRecordSpool, EveryFieldIsCheckedAgainstItsRange)
{
    const auto lineWith = [](std::size_t field, const std::string& value) {
        std::string fields[] = {"issue1",  "R",       "C", "101", "1",    "41400.5",
                                "41400.5", "41402.5", "0", "G",   "41400"};
        fields[field] = value;
        std::string line;
        for (const std::string& f : fields)
            line += (line.empty() ? "" : "\t") + f;
        return line;
    };
    struct Case {
        std::size_t field;
        std::string value;
        const char* why; // empty: the value is good
    };
    const Case cases[] = {
        {4, "1e30", "the card type '1e30' is not a whole number of 32 bits"},
        {4, "1.5", "the card type '1.5' is not a whole number of 32 bits"},
        {4, "2147483648", "the card type '2147483648' is not a whole number of 32 bits"},
        {4, "-2147483649", "the card type '-2147483649' is not a whole number of 32 bits"},
        {4, "", "the card type '' is not a whole number of 32 bits"},
        {4, " 1", "the card type ' 1' is not a whole number of 32 bits"},
        {4, "0x1", "the card type '0x1' is not a whole number of 32 bits"},
        {4, "2147483647", ""},
        {4, "-2147483648", ""},
        {5, "nan", "the last check-in time 'nan' is not a day count of the years 1 to 9999"},
        {6, "inf", "the check-in time 'inf' is not a day count of the years 1 to 9999"},
        {7, "1e30", "the check-out time '1e30' is not a day count of the years 1 to 9999"},
        {7, "1e999", "the check-out time '1e999' is not a day count of the years 1 to 9999"},
        {10, "2958470", "the operating time '2958470' is not a day count of the years 1 to 9999"},
        {10, "-693598", "the operating time '-693598' is not a day count of the years 1 to 9999"},
        {10, "41400,5", "the operating time '41400,5' is not a day count of the years 1 to 9999"},
        {10, "", "the operating time '' is not a day count of the years 1 to 9999"},
        {10, "0x1p3", "the operating time '0x1p3' is not a day count of the years 1 to 9999"},
        {10, "-693596.5", ""},
        {10, "2958468.75", ""},
        {10, "4.1400123456789012e+04", ""},
        {5, "0", ""},
        {3, "\xCE", "the room '\\xCE' is not UTF-8"},
        {9, "G\xED\xA0\x80", "the guest name 'G\\xED\\xA0\\x80' is not UTF-8"},
        {1, "R\\x", "the register id 'R\\x' holds a backslash that is no escape of ours"},
        {2, "C\\", "the card number 'C\\' holds a backslash that is no escape of ours"},
        {8, "2", "the copy flag '2' is neither 0 nor 1"},
        {8, "01", "the copy flag '01' is neither 0 nor 1"},
        {0, "issue2", "not a record (issue1 and ten fields, tab-separated)"},
        {10, "41400\textra", "not a record (issue1 and ten fields, tab-separated)"},
        {9, std::string(40, 'x') + "\x01", ""},
    };
    for (const Case& c : cases) {
        const std::string line = lineWith(c.field, c.value);
        std::string why;
        const auto record = ParseIssueRecordLine(line, &why);
        EXPECT_EQ(record.has_value(), *c.why == '\0') << line << ": " << why;
        if (*c.why != '\0') {
            EXPECT_EQ(why, c.why) << line;
        }
    }
    // A long damaged field is shown short, its unprintable bytes as hex.
    std::string why;
    EXPECT_FALSE(ParseIssueRecordLine(lineWith(9, std::string(40, '\x01') + "\xFF"), &why));
    std::string shown;
    for (int i = 0; i < 32; ++i)
        shown += "\\x01";
    EXPECT_EQ(why, "the guest name '" + shown + "...' is not UTF-8");
}

// Damaged lines among records: the records are pending in their order, the
// damaged lines go byte for byte to the .bad file, said once, and the spool
// keeps its records alone, so that the next start finds nothing to say.
TEST(IssueRecordSpool, DamagedLinesAreSetAsideAndSaidOnce)
{
    TTempDir folder;
    const std::string path = folder.File("IssueRecords.spool");
    const std::string damaged[] = {"issue1\tR\tC\t101\t1e30\t0\t0\t0\t0\tG\t0",
                                   "issue1\tR\tC\t101\t1\tnan\t0\t0\t0\tG\t0", "garbage \x01\xFF", ""};
    std::string bytes = IssueRecordLine(Record("1")) + "\n";
    std::string setAside;
    for (const std::string& line : damaged) {
        bytes += line + "\n" + IssueRecordLine(Record("2")) + "\n";
        setAside += line + "\n";
    }
    WriteFileBytes(path, bytes);
    TReports reports;
    {
        TIssueRecordSpool spool(path, reports.Sink());
        const auto pending = spool.Pending();
        ASSERT_EQ(pending.size(), 5u);
        EXPECT_EQ(pending[0].CardNo, "1");
        for (std::size_t i = 1; i < pending.size(); ++i)
            ExpectSame(pending[i], Record("2"));
        EXPECT_EQ(spool.BadPath, path + ".bad");
    }
    EXPECT_EQ(FileText(path + ".bad"), setAside);
    ASSERT_EQ(reports.texts.size(), 1u);
    EXPECT_EQ(reports.texts[0], "4 lines of " + path +
                                    " (line 2: the card type '1e30' is not a whole number of 32 bits) are no "
                                    "issue records and are set aside in " +
                                    path + ".bad");
    std::string records = IssueRecordLine(Record("1")) + "\n";
    for (int i = 0; i < 4; ++i)
        records += IssueRecordLine(Record("2")) + "\n";
    EXPECT_EQ(FileText(path), records);
    TIssueRecordSpool again(path, reports.Sink());
    EXPECT_EQ(again.Pending().size(), 5u);
    EXPECT_EQ(reports.texts.size(), 1u);
    EXPECT_EQ(FileText(path + ".bad"), setAside);
}

// A line longer than any record is set aside as it streams past, whole,
// whether its end comes or the file ends first.
TEST(IssueRecordSpool, LineLongerThanAnyRecordIsSetAsideWhole)
{
    TTempDir folder;
    const std::string path = folder.File("IssueRecords.spool");
    const std::string longLine(17u << 20, 'x');
    for (const bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "ended" : "cut short");
        std::filesystem::remove(path + ".bad");
        WriteFileBytes(path, IssueRecordLine(Record("1")) + "\n" + longLine + (ended ? "\n" : ""));
        TReports reports;
        TIssueRecordSpool spool(path, reports.Sink());
        ASSERT_EQ(spool.Pending().size(), 1u);
        EXPECT_EQ(spool.Pending()[0].CardNo, "1");
        EXPECT_EQ(FileText(path + ".bad"), longLine + "\n");
        ASSERT_EQ(reports.texts.size(), 1u);
        EXPECT_NE(reports.texts[0].find("(line 2: longer than 16 MiB) is no issue record"), std::string::npos)
            << reports.texts[0].substr(0, 300);
        EXPECT_EQ(FileText(path), IssueRecordLine(Record("1")) + "\n");
    }
}

// Where the damaged lines cannot be kept, the spool file stays untouched
// with them, and the spool uses memory alone.
TEST(IssueRecordSpool, DamagedLinesThatCannotBeSetAsideStayWhereTheyAre)
{
    TTempDir folder;
    const std::string path = folder.File("IssueRecords.spool");
    const std::string bytes = IssueRecordLine(Record("1")) + "\nissue1\tbroken\n";
    WriteFileBytes(path, bytes);
    std::filesystem::create_directory(path + ".bad");
    TReports reports;
    TIssueRecordSpool spool(path, reports.Sink());
    EXPECT_EQ(spool.Pending().size(), 1u);
    ASSERT_EQ(reports.texts.size(), 1u);
    EXPECT_EQ(reports.texts[0].rfind("1 line of " + path + " (line 2: not a record", 0), 0u)
        << reports.texts[0];
    EXPECT_NE(reports.texts[0].find("cannot be set aside"), std::string::npos) << reports.texts[0];
    std::string error;
    EXPECT_FALSE(spool.Add(Record("2"), error));
    spool.Remove(2);
    EXPECT_EQ(FileText(path), bytes);
    EXPECT_EQ(reports.texts.size(), 1u);
}

// A link where the spool file belongs, to a file anywhere or to none: never
// read, written, replaced or removed; said once; the records wait in memory.
TEST(IssueRecordSpool, LinkIsRefusedAndLeftAsItIs)
{
    TTempDir folder;
    TTempDir elsewhere;
    const std::string path = folder.File("IssueRecords.spool");
    const std::string target = elsewhere.File("passwd");
    const std::string outside = IssueRecordLine(Record("outside")) + "\n";
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "to a file" : "dangling");
        std::filesystem::remove(target);
        std::filesystem::remove(path);
        if (targetExists)
            WriteFileBytes(target, outside);
        std::filesystem::create_symlink(target, path);
        TReports reports;
        TIssueRecordSpool spool(path, reports.Sink());
        EXPECT_TRUE(spool.Empty());
        ASSERT_EQ(reports.texts.size(), 1u);
        EXPECT_EQ(reports.texts[0].rfind(path + " is a symbolic link, which lockgate does not follow: ", 0),
                  0u)
            << reports.texts[0];
        std::string error;
        EXPECT_FALSE(spool.Add(Record("1"), error));
        EXPECT_EQ(error, path + " is a symbolic link, which lockgate does not follow");
        EXPECT_FALSE(spool.Add(Record("2"), error));
        EXPECT_EQ(spool.Pending().size(), 2u);
        spool.Remove(2);
        EXPECT_TRUE(spool.Empty());
        EXPECT_EQ(reports.texts.size(), 1u);
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(std::filesystem::exists(target), targetExists);
        if (targetExists) {
            EXPECT_EQ(FileText(target), outside);
        }
    }
}

// A link put in the file's place while lockgate runs, or in place of the
// file that a rewrite writes first: neither is followed.
TEST(IssueRecordSpool, LinkPutThereLaterIsRefusedToo)
{
    TTempDir folder;
    TTempDir elsewhere;
    const std::string path = folder.File("IssueRecords.spool");
    const std::string target = elsewhere.File("target");
    WriteFileBytes(target, "theirs\n");
    {
        TReports reports;
        TIssueRecordSpool spool(path, reports.Sink());
        std::string error;
        ASSERT_TRUE(spool.Add(Record("1"), error)) << error;
        std::filesystem::remove(path);
        std::filesystem::create_symlink(target, path);
        EXPECT_FALSE(spool.Add(Record("2"), error));
        EXPECT_EQ(error, path + " is a symbolic link, which lockgate does not follow");
        spool.Remove(1); // a rewrite would replace the link
        EXPECT_EQ(reports.texts.size(), 1u);
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(FileText(target), "theirs\n");
    }
    std::filesystem::remove(path);
    TIssueRecordSpool spool(path);
    std::string error;
    ASSERT_TRUE(spool.Add(Record("1"), error)) << error;
    ASSERT_TRUE(spool.Add(Record("2"), error)) << error;
    std::filesystem::create_symlink(target, path + ".new");
    spool.Remove(1);
    EXPECT_EQ(FileText(target), "theirs\n");
    EXPECT_EQ(FileText(path), IssueRecordLine(Record("2")) + "\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

// Something else than a file there: a named pipe would hold the start for
// good if it were opened to be read.
TEST(IssueRecordSpool, NamedPipeIsRefusedWithoutWaiting)
{
    TTempDir folder;
    const std::string path = folder.File("IssueRecords.spool");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    TReports reports;
    TIssueRecordSpool spool(path, reports.Sink());
    ASSERT_EQ(reports.texts.size(), 1u);
    EXPECT_EQ(reports.texts[0].rfind(path + " is not a regular file: ", 0), 0u) << reports.texts[0];
    std::string error;
    EXPECT_FALSE(spool.Add(Record("1"), error));
    spool.Remove(1);
    EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo);
}

} // namespace
