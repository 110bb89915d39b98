/*
 * Drives TLogFile against real files in a temporary folder and compares the bytes it leaves with
 * an exact pattern or text. A typical test builds the folder, then the settings, then the writer;
 * the writer gets a pointer to the settings, so this order also lets it be destroyed before them.
 * Later tests replace the clock, to cross midnight without waiting, and the sink, to see what is
 * passed on beside the file. Some touch state of the whole process (SysOption, the descriptor
 * limit, JOURNAL_STREAM) and put it back before they end; the journal test changes mounts only in
 * a forked child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DateTimeUnit.h"
#include "LogFileUnit.h"
#include "ProcessWideUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"
#include "Wait.h"

using namespace testsupport;

namespace {

// Ends with the space that separates time and text, so patterns append the text directly. It
// checks the shape only; tests with a set clock compare the exact time.
const std::string Stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";

TEST(LogFile, EntryFormat)
{
    // Text goes in as it is and Pattern must match the whole file. An empty text still gives a
    // stamped line, and a CRLF inside a text is kept, with no second stamp after it.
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
    // Content exists before the writer's first entry, so opening with truncation would lose
    // "earlier" and fail the match.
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

// The switch comes from the settings the writer was given and changes with
// SetWriteLog (a reload of the settings); a writer given none writes every
// entry, whatever the process's settings say.
TEST(LogFile, FollowsItsOwnSwitchAndWritesAllWithoutSettings)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    options.WriteLog = false;
    TLogFile log(dir.File("x.LOG"), &options);
    log.WriteLine("off");
    EXPECT_FALSE(std::filesystem::exists(log.FileName));
    // Switched on in the same object that has just refused an entry: "off" must not turn up later,
    // so a refused entry is not held back for writing.
    log.SetWriteLog(true);
    log.WriteLine("on");
    EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName), std::regex("^" + Stamp + "on\r\n$")));

    TSysOption off(dir.File("Option.ini"));
    off.WriteLog = false;
    // The process's settings say off here, so an entry in y.LOG shows that a writer without
    // settings does not consult them. The pointer refers to a local object and has to be cleared
    // before the test returns.
    SysOption = &off;
    TLogFile unswitched(dir.File("y.LOG"));
    unswitched.WriteLine("always");
    SysOption = nullptr;
    EXPECT_TRUE(
        std::regex_match(ReadFileBytes(unswitched.FileName), std::regex("^" + Stamp + "always\r\n$")));
}

TEST(LogFile, UnopenableFileDropsEntriesAndLaterOnesAppear)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    TLogFile log(dir.File("x.LOG"), &options);
    // Opening a directory for writing fails whatever the user's rights, root included, which a
    // permission bit would not guarantee.
    std::filesystem::create_directory(log.FileName); // holds the name, cannot be opened as a file
    log.WriteLine("dropped");
    // Works because the directory is empty. The same writer must now try the name again; the
    // pattern has room for "kept" alone, so the failed entry is neither queued nor repeated.
    std::filesystem::remove(log.FileName);
    log.WriteLine("kept");
    EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName), std::regex("^" + Stamp + "kept\r\n$")));
}

TEST(LogFile, ManyThreadsGiveWholeEntries)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    // 16 threads match the letters a to p used as filler ('a' + 15 is 'p'); a higher count needs a
    // wider range in the pattern below.
    const int threads = 16, entries = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; dir and
        // options are shared by reference and outlive the threads, which are joined below.
        writers.emplace_back([&, t] {
            // Each thread its own writer object: the lock is the process's, not the object's.
            TLogFile log(dir.File("x.LOG"), &options);
            for (int e = 0; e < entries; ++e)
                log.WriteLine("thread " + std::to_string(t) + " entry " + std::to_string(e) + " " +
                              std::string(300, static_cast<char>('a' + t)));
        });
    }
    // Joined before the first ASSERT, since an early return with a joinable thread in the vector
    // would end the process.
    for (auto& w : writers)
        w.join();

    std::string text = ReadFileBytes(dir.File("x.LOG"));
    // One letter and 299 repeats of it make the 300 filler characters. An entry cut short or mixed
    // with another thread's breaks the run or the count and does not match.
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
        // No pair may occur twice. Together with the total of 16 * 200 = 3200 lines below, this
        // shows that no entry was lost either.
        EXPECT_FALSE(seen[static_cast<size_t>(t)][static_cast<size_t>(e)]);
        seen[static_cast<size_t>(t)][static_cast<size_t>(e)] = true;
        pos = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(threads * entries));
}

// The file is kept open between entries; what is at the name decides where
// the next entry goes.
TEST(LogFile, NextEntryAfterTheFileWasMovedStartsANewFile)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    TLogFile log(dir.File("x.LOG"), &options);
    log.WriteLine("one");
    // An open descriptor follows the file to its new name, so a writer that trusted its descriptor
    // alone would put "two" into moved.LOG.
    std::filesystem::rename(log.FileName, dir.File("moved.LOG"));
    log.WriteLine("two");
    EXPECT_TRUE(std::regex_match(ReadFileBytes(dir.File("moved.LOG")), std::regex("^" + Stamp + "one\r\n$")));
    EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName), std::regex("^" + Stamp + "two\r\n$")));

    // Another program appending in between keeps its place in the order.
    {
        // Without O_CREAT the open succeeds only if the writer has already made the new file.
        // O_APPEND puts the foreign line at the end, and "three" must come after it rather than
        // over it.
        int other = ::open(log.FileName.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::write(other, "other\r\n", 7), 7);
        ::close(other);
    }
    log.WriteLine("three");
    // Replaced by a copy under the same name: the copy is written to.
    std::filesystem::copy_file(log.FileName, dir.File("copy.LOG"));
    // The rename replaces the name in one step and unlinks the file the writer had open. The name
    // never goes missing, so checking that it exists is not enough: "four" would go to a file
    // nobody can open any more.
    std::filesystem::rename(dir.File("copy.LOG"), log.FileName);
    log.WriteLine("four");
    EXPECT_TRUE(std::regex_match(
        ReadFileBytes(log.FileName),
        std::regex("^" + Stamp + "two\r\nother\r\n" + Stamp + "three\r\n" + Stamp + "four\r\n$")));
}

// When the process has no descriptor left (a flood of connections), the
// entry that tells of it still reaches the file.
TEST(LogFile, EntriesNeedNoNewDescriptor)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    TLogFile log(dir.File("x.LOG"), &options);
    // This entry opens the file while descriptors are still to be had; the later one relies on it
    // being held open.
    log.WriteLine("before");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Take every descriptor below a low limit.
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges. Descriptors 0 to 63 remain usable.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    // Read at once, before the log write and the closes can change errno. It is checked later to
    // prove that the loop stopped for lack of descriptors and not for another reason.
    const int exhausted = errno;
    log.WriteLine("Socket Error # 24");
    // Descriptors and limit are given back before the expectations, because reading the file needs
    // a descriptor itself.
    for (int fd : held)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(exhausted, EMFILE);
    EXPECT_TRUE(std::regex_match(ReadFileBytes(log.FileName),
                                 std::regex("^" + Stamp + "before\r\n" + Stamp + "Socket Error # 24\r\n$")));
}

// A clock the test sets: 2026-12-18 23:59:59 local time and on.
struct TTestClock {
    TTestClock()
    {
        std::tm tm{};
        // tm counts years from 1900 and months from 0, so 11 is December.
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 11;
        tm.tm_mday = 18;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 59;
        // A negative value makes mktime work out daylight saving for that date, so local time is
        // 23:59:59 in any zone.
        tm.tm_isdst = -1;
        Now = std::mktime(&tm);
    }
    TLogClock Clock()
    {
        // Reads Now at each call, so a change by the test shows at the writer's next look. It
        // holds this object's address: the clock must outlive the writer, hence its earlier
        // declaration in the tests.
        return [this] { return Now.load(); };
    }
    std::atomic<std::time_t> Now;
};

TEST(LogFile, EachEntryGoesToTheFileOfItsDay)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    TTestClock clock;
    TLogFile log(TLogFolder{dir.Path()}, &options, clock.Clock(), nullptr);
    EXPECT_EQ(log.FileName, dir.File("20261218.LOG"));
    EXPECT_FALSE(std::filesystem::exists(log.FileName)) << "nothing before the first entry";
    log.WriteLine("last of the day");
    // 23:59:59 plus 2 seconds is 00:00:01 on the 19th. The name must change from the clock alone,
    // before an entry is written.
    clock.Now += 2;
    EXPECT_EQ(log.CurrentFileName(), dir.File("20261219.LOG"));
    log.WriteLine("first of the next");
    clock.Now += 60;
    log.WriteLine("second of the next");
    EXPECT_EQ(ReadFileBytes(dir.File("20261218.LOG")), "2026-12-18 23:59:59 last of the day\r\n");
    EXPECT_EQ(ReadFileBytes(dir.File("20261219.LOG")),
              "2026-12-19 00:00:01 first of the next\r\n2026-12-19 00:01:01 second of the next\r\n");
}

// LogKeepDays=3 keeps today's file and the two before it, by the day in
// the name; what is not a day file stays, and so does everything with 0.
TEST(LogFile, KeepsLogKeepDaysOfDayFilesAndPrunesAgainAfterMidnight)
{
    // With 3 on the 18th, the files of the 16th, 17th and 18th stay and the 15th goes; on the 19th
    // the 16th goes too. With 0 the same steps remove nothing.
    for (const int32_t keep : {3, 0}) {
        SCOPED_TRACE(keep);
        TTempDir dir;
        const std::vector<std::string> older = {"20261130.LOG", "20261215.LOG"};
        const std::vector<std::string> recent = {"20261216.LOG", "20261217.LOG"};
        // Near misses of a day file's name: an ending after .LOG, seven digits instead of eight,
        // no digits, another kind of file, and a lower-case ending. Some carry dates old enough to
        // be pruned if the match were looser.
        const std::vector<std::string> others = {"20261201.LOG.gz", "2026121.LOG", "notes.LOG", "Client.db",
                                                 "20261101.log"};
        for (const auto* names : {&older, &recent, &others})
            for (const std::string& name : *names)
                WriteFileBytes(dir.File(name), "kept?\r\n");
        TSysOption options(dir.File("Option.ini"));
        options.LogKeepDays = keep;
        TTestClock clock; // 2026-12-18 23:59:59
        TLogFile log(TLogFolder{dir.Path()}, &options, clock.Clock(), nullptr);
        log.WriteLine("last of the day");
        for (const std::string& name : older)
            EXPECT_EQ(std::filesystem::exists(dir.File(name)), keep == 0) << name;
        for (const auto* names : {&recent, &others})
            for (const std::string& name : *names)
                EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
        EXPECT_EQ(ReadFileBytes(dir.File("20261218.LOG")), "2026-12-18 23:59:59 last of the day\r\n");

        clock.Now += 2;
        log.WriteLine("first of the next");
        EXPECT_EQ(std::filesystem::exists(dir.File("20261216.LOG")), keep == 0);
        EXPECT_TRUE(std::filesystem::exists(dir.File("20261217.LOG")));
        EXPECT_TRUE(std::filesystem::exists(dir.File("20261218.LOG")));
        EXPECT_TRUE(std::filesystem::exists(dir.File("20261219.LOG")));
    }
}

// What the journal is told, through a sink in its place.
class TRecordingSink : public TLogSink {
public:
    // Keeps a reference, so the vector must outlive the writer that owns the sink; the records can
    // then still be read after both are gone.
    explicit TRecordingSink(std::vector<std::pair<TLogLevel, std::string>>& seen) : seen_(seen) {}
    void Write(TLogLevel level, const std::string& text) override { seen_.emplace_back(level, text); }

private:
    std::vector<std::pair<TLogLevel, std::string>>& seen_;
};

TEST(LogFile, EveryEntryAlsoGoesToTheSinkWithItsLevel)
{
    TTempDir dir;
    TSysOption options(dir.File("Option.ini"));
    std::vector<std::pair<TLogLevel, std::string>> seen;
    {
        TLogFile log(TLogFolder{dir.Path()}, &options, {}, std::make_unique<TRecordingSink>(seen));
        log.WriteLine("读卡成功");
        log.WriteError("Socket Error # 104\r\nConnection reset by peer");
        log.WriteLine("refused", TLogLevel::Warning);
        // The switch governs the sink as well as the file: the entry that follows must be missing
        // from the expected list. The sink gets the bare text, without stamp or closing CRLF, but
        // with line breaks inside it.
        log.SetWriteLog(false);
        log.WriteError("not written anywhere");
    }
    using P = std::pair<TLogLevel, std::string>;
    EXPECT_EQ(seen, (std::vector<P>{P{TLogLevel::Info, "读卡成功"},
                                    P{TLogLevel::Error, "Socket Error # 104\r\nConnection reset by peer"},
                                    P{TLogLevel::Warning, "refused"}}));
}

TEST(LogFile, JournalOnlyUnderSystemd)
{
    const char* saved = std::getenv("JOURNAL_STREAM");
    // Copied because the string getenv points to may be gone after unsetenv or setenv. Afterwards
    // the old pointer only tells whether the variable was set at all.
    const std::string keep = saved ? saved : "";
    unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(JournalSinkFromEnvironment(), nullptr);
    setenv("JOURNAL_STREAM", "8:12345", 1);
    EXPECT_NE(JournalSinkFromEnvironment(), nullptr);
    if (saved)
        setenv("JOURNAL_STREAM", keep.c_str(), 1);
    else
        unsetenv("JOURNAL_STREAM");
}

// The journal's own protocol, received on a socket in the journal's place:
// a child process in a mount namespace of its own puts a datagram socket at
// /run/systemd/journal/socket, where libsystemd sends, so the machine's
// journal (if any) is never touched.
namespace {

// Used as the child's exit status, the only result the parent gets, so values must stay within 0
// to 255. The parent's failure message quotes 10 and 11 as numbers.
enum TJournalChild { Passed = 0, CannotMount = 77, NoDatagram = 10, WrongFields = 11 };

int JournalChild(const std::string& folder)
{
    // The order matters: a namespace of its own first, then private propagation, since otherwise
    // the mount on /run could spread to the rest of the machine. The fresh tmpfs is empty, so the
    // directories have to be made one by one.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || mkdir("/run/systemd", 0755) != 0 ||
        mkdir("/run/systemd/journal", 0755) != 0)
        return CannotMount;
    const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    // Bound before the first entry, as a datagram sent to a missing socket is lost. The kernel
    // queues what arrives, so one thread can write both entries first and receive them afterwards.
    if (bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return CannotMount;
    timeval timeout{5, 0};
    // Makes recv give up after 5 seconds; without it a missing datagram would block the child, and
    // the parent waiting for it, for good.
    setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setenv("JOURNAL_STREAM", "8:4242", 1);
    TSysOption options("");
    TLogFile log(TLogFolder{folder}, &options);
    log.WriteError("读卡失败");
    log.WriteLine("完成一次操作");
    // Syslog priorities: 3 is an error, from WriteError, and 6 is information, from WriteLine's
    // default level.
    const std::string expected[] = {"PRIORITY=3\n", "PRIORITY=6\n"};
    const std::string messages[] = {"MESSAGE=读卡失败\n", "MESSAGE=完成一次操作\n"};
    for (int i = 0; i < 2; ++i) {
        char datagram[4096];
        // Each recv takes one whole datagram, so the loop also checks that entries arrive one per
        // datagram and in the order written.
        const ssize_t n = recv(journal, datagram, sizeof datagram, 0);
        if (n <= 0)
            return NoDatagram;
        const std::string fields(datagram, static_cast<size_t>(n));
        if (fields.find(expected[i]) == std::string::npos || fields.find(messages[i]) == std::string::npos ||
            fields.find("SYSLOG_IDENTIFIER=lockgate\n") == std::string::npos)
            return WrongFields;
    }
    return Passed;
}

} // namespace

TEST(LogFile, UnderSystemdEntriesReachTheJournalWithTheirPriority)
{
    TTempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips destructors and exit handlers, so the child neither cleans up the parent's
    // folder nor prints the test program's buffered output again.
    if (child == 0)
        _exit(JournalChild(dir.Path()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Making a mount namespace takes privileges that a build machine or container may not grant;
    // that skips the test instead of failing it.
    if (WEXITSTATUS(status) == CannotMount)
        GTEST_SKIP() << "no mount namespace here to put a journal socket in";
    EXPECT_EQ(WEXITSTATUS(status), Passed) << "10: nothing reached the journal, 11: wrong fields";
    // The file has the entries as well.
    std::string file;
    // The child ran on the real clock, so the file's name is not assumed. Joining whatever is in
    // the folder also makes any unexpected extra content fail the match.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        file += ReadFileBytes(entry.path().string());
    EXPECT_TRUE(
        std::regex_match(file, std::regex("^" + Stamp + "读卡失败\r\n" + Stamp + "完成一次操作\r\n$")));
}

TEST(LogFile, NameIsTheDayInTheFolder)
{
    TTempDir dir;
    // The day is taken before and after the call, because midnight may pass in between; a name for
    // either day is right.
    TDateTimeParts before = DecodeDateTime(Now());
    std::string name = LogFileNameForToday(dir.Path());
    TDateTimeParts after = DecodeDateTime(Now());
    char expected[2][16];
    std::snprintf(expected[0], sizeof expected[0], "%04d%02d%02d.LOG", before.Year, before.Month, before.Day);
    std::snprintf(expected[1], sizeof expected[1], "%04d%02d%02d.LOG", after.Year, after.Month, after.Day);
    EXPECT_TRUE(name == dir.Path() + "/" + expected[0] || name == dir.Path() + "/" + expected[1]) << name;
}

} // namespace
