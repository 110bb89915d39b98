#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "DateTimeUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

namespace {

const std::string Stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";

TEST(LogFile, EntryFormat)
{
    struct TCase {
        std::string Text, Pattern;
    } cases[] = {
        {"", "^" + Stamp + "\r\n$"},
        {"读卡成功", "^" + Stamp + "读卡成功\r\n$"},
        {"收到消息: \r\n<DoorRequest/>", "^" + Stamp + "收到消息: \r\n<DoorRequest/>\r\n$"},
    };
    for (const TCase& c : cases) {
        TTempDir dir;
        TSysOption options(dir.File("Option.ini"));
        TLogFile log(dir.File("20130506.LOG"), &options);
        EXPECT_FALSE(std::filesystem::exists(log.FileName)) << "nothing before the first entry";
        log.WriteLine(c.Text);
        EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName), std::regex(c.Pattern))) << c.Text;
    }
}

TEST(LogFile, EntriesAppendToAFileLeftByAnEarlierRun)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    TLogFile log(dir.File("x.LOG"), &options);
    WriteFileBytes(log.FileName, "earlier\r\n");
    log.WriteLine("one");
    log.WriteLine("two");
    EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName),
                                 std::regex("^earlier\r\n" + Stamp + "one\r\n" + Stamp + "two\r\n$")));
}

TEST(LogFile, WriteLogOffCreatesNoFile)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    options.WriteLog = false;
    TLogFile log(dir.File("x.LOG"), &options);
    log.WriteLine("never");
    EXPECT_FALSE(std::filesystem::exists(log.FileName));
}

TEST(LogFile, FollowsTheProcessWideSettingsWhenGivenNone)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    options.WriteLog = false;
    SysOption = &options;
    TLogFile log(dir.File("x.LOG"));
    log.WriteLine("off");
    EXPECT_FALSE(std::filesystem::exists(log.FileName));
    options.WriteLog = true;
    log.WriteLine("on");
    SysOption = nullptr;
    EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName), std::regex("^" + Stamp + "on\r\n$")));
}

TEST(LogFile, UnopenableFileDropsEntriesAndLaterOnesAppear)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    TLogFile log(dir.File("x.LOG"), &options);
    std::filesystem::create_directory(log.FileName); // holds the name, cannot be opened as a file
    log.WriteLine("dropped");
    std::filesystem::remove(log.FileName);
    log.WriteLine("kept");
    EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName), std::regex("^" + Stamp + "kept\r\n$")));
}

TEST(LogFile, ManyThreadsGiveWholeEntries)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    const int threads = 16, entries = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            // Each thread its own writer object: the lock is the process's, not the object's.
            TLogFile log(dir.File("x.LOG"), &options);
            for (int e = 0; e < entries; ++e)
                log.WriteLine("thread " + std::to_string(t) + " entry " + std::to_string(e) + " " +
                              std::string(300, static_cast<char>('a' + t)));
        });
    }
    for (auto& w : writers)
        w.join();

    std::string text = ReadFileBytes(dir.File("x.LOG"));
    std::regex entry("^" + Stamp + R"(thread (\d+) entry (\d+) ([a-p])\3{299}$)");
    std::vector<std::vector<bool>> seen(threads, std::vector<bool>(entries, false));
    size_t pos = 0, lines = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        int t = std::stoi(m[1]), e = std::stoi(m[2]);
        EXPECT_EQ(m[3].str()[0], 'a' + t);
        EXPECT_FALSE(seen[static_cast<size_t>(t)][static_cast<size_t>(e)]);
        seen[static_cast<size_t>(t)][static_cast<size_t>(e)] = true;
        pos = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(threads * entries));
}

TEST(LogFile, NameIsTheDayInTheFolder)
{
    TTempDir dir;
    TDateTimeParts before = DecodeDateTime(Now());
    std::string name = LogFileNameForToday(dir.Path());
    TDateTimeParts after = DecodeDateTime(Now());
    char expected[2][16];
    std::snprintf(expected[0], sizeof expected[0], "%04d%02d%02d.LOG", before.Year, before.Month, before.Day);
    std::snprintf(expected[1], sizeof expected[1], "%04d%02d%02d.LOG", after.Year, after.Month, after.Day);
    EXPECT_TRUE(name == dir.Path() + "/" + expected[0] || name == dir.Path() + "/" + expected[1]) << name;
}

} // namespace
