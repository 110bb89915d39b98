// The encodersim program as installers and the end-to-end tests run it.
#include "SimTestSupport.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts encodersim as a child process and checks its commands from the outside, by output, exit
// status and the files it leaves. Short runs go through RunProgram, and a card file carries the
// result of make-card to show or to MifareCard::Load. The Serving fixture keeps one program
// running and reaches it by two routes: text commands on standard input and binary frames over the
// link. The program counts frames for its whole run, so the order of the steps in a Serving test
// decides the numbers its status checks expect.
extern char** environ;

using namespace simtest;
using encodersim::MifareCard;

namespace {

// Limit for one ReadLine, Wait or drain of a stream; each call starts its own deadline.
constexpr auto kTimeout = std::chrono::seconds(10);
// Eleven bytes as 22 hex digits. CommandsOnStandardInput prepares a second card that differs only
// in the last byte, 0C for 0B, to tell the two apart.
const std::string kInfo = "0102030405060708090A0B";

// encodersim as a child process, its standard streams on pipes.
class Program {
public:
    explicit Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        int in[2], out[2], err[2];
        // O_CLOEXEC closes the child's copies of all six ends at exec, while the dup2 copies on 0,
        // 1 and 2 stay open. Otherwise the child would hold the write end of its own standard
        // input and could not see it end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // Everything the child needs is built before the fork: after it, only exec-safe calls.
        std::vector<std::string> envText = Environment(env);
        // The pointers refer to the strings in args and envText, so neither vector may change
        // between here and the fork.
        std::vector<char*> argv{const_cast<char*>(ENCODERSIM_PROGRAM)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        // If exec fails, _exit leaves without flushing the stdio buffers copied from the test
        // process; the test then sees status 127.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(ENCODERSIM_PROGRAM, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // Only the parent's ends are kept. Had the write ends of the two output pipes stayed open
        // here, reading them would not reach end of file after the child is gone.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    ~Program()
    {
        // Once status_ is set the child has been reaped and its number may belong to another
        // process, so it must not be signalled. The waitpid after the kill keeps a zombie from
        // staying behind.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        ::close(out_);
        ::close(err_);
    }

    void WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        // The line goes out in one write, and a short write counts as a failure. ASSERT leaves
        // only this function, so the caller goes on.
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void CloseInput()
    {
        if (in_ >= 0)
            ::close(in_);
        // Marks the end as closed, so that the destructor does not close a number that may have
        // been given out again.
        in_ = -1;
    }

    // The next line on standard output, without its newline.
    std::optional<std::string> ReadLine()
    {
        const auto deadline = Clock::now() + kTimeout;
        for (;;) {
            // The buffer is searched before reading, because one read may bring several lines:
            // from "a\nb" this returns "a" and keeps "b" for the next call.
            if (const auto end = out_buffer_.find('\n'); end != std::string::npos) {
                std::string line = out_buffer_.substr(0, end);
                out_buffer_.erase(0, end + 1);
                return line;
            }
            // Time out, end of file and read error all give nullopt. An unfinished line stays in
            // the buffer, where RestOfOutput still finds it.
            if (!ReadInto(out_, out_buffer_, deadline))
                return std::nullopt;
        }
    }

    std::optional<int> Wait()
    {
        const auto deadline = Clock::now() + kTimeout;
        // Polls every 2 ms so that a hanging program cannot block the test. The child can be
        // reaped only once, so the result is kept and later calls return it at once.
        while (!status_ && Clock::now() < deadline) {
            int status = 0;
            // A death by signal is reported as 128 plus its number: SIGTERM, 15, gives 143 and
            // cannot be taken for a normal exit with 0.
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                ::usleep(2000);
        }
        return status_;
    }

    void Signal(int signal) { ::kill(pid_, signal); }

    // Everything the program wrote to one stream until it closed it.
    std::string RestOfOutput() { return Drain(out_, out_buffer_); }
    std::string Errors() { return Drain(err_, err_buffer_); }

private:
    static std::vector<std::string> Environment(const std::vector<std::string>& extra)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // The 20 characters include the "=", so only this exact name is dropped. A key set in
            // the tester's shell would otherwise replace the default key the tests expect; a case
            // that wants one passes it in extra.
            if (std::strncmp(*e, "VEXACARD_SECTOR_KEY=", 20) != 0)
                env.emplace_back(*e);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    static bool ReadInto(int fd, std::string& buffer, Clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The check on left comes first because a negative timeout would make poll wait without
        // limit.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // poll also reports a pipe whose writer has closed; read then returns 0, which ends the
        // reading loops.
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    static std::string Drain(int fd, std::string& buffer)
    {
        // One deadline for the whole drain: data that keeps arriving does not extend it.
        const auto deadline = Clock::now() + kTimeout;
        while (ReadInto(fd, buffer, deadline)) {
        }
        // Hands over the text and leaves the buffer empty, so a second call does not return it
        // again.
        return std::exchange(buffer, std::string());
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buffer_, err_buffer_;
    std::optional<int> status_;
};

// What a completed run left behind; status is empty if the program had not ended within the time
// limit.
struct Finished {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Finished RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    Program program(args, env);
    program.CloseInput();
    Finished result;
    // Output is read before waiting: a program that writes more than a pipe holds would block and
    // not reach its end.
    result.out = program.RestOfOutput();
    result.err = program.Errors();
    result.status = program.Wait();
    return result;
}

bool Exists(const std::string& path)
{
    // lstat does not follow links, so a symbolic link left behind counts as existing even when its
    // target is gone.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(MakeCard, PreparedCardIsWrittenAndShown)
{
    TTempDir dir;
    const std::string file = dir.File("card.bin");
    const auto made =
        RunProgram({"make-card", file, "--info", kInfo, "--sector", "2", "--serial", "0A0B0C0D"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Loading the file directly checks make-card without relying on show, which is tested after
    // it.
    const MifareCard card = MifareCard::Load(file);
    EXPECT_EQ(card.SerialNumber(), 0x0A0B0C0Du);
    EXPECT_EQ(card.KeyA(2), encodersim::DefaultSectorKey());
    EXPECT_EQ(card.Block(2, 2)[0], 0x5A);

    const auto shown = RunProgram({"show", file});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.out, "serial number 0A0B0C0D")) << shown.out;
    EXPECT_TRUE(Contains(shown.out, "guest sector 2: agent id 0x0B090308, key A 4C475A319E27")) << shown.out;
    EXPECT_TRUE(Contains(shown.out, "blank card (no stay data)")) << shown.out;
    EXPECT_TRUE(
        Contains(shown.out, "sector 2: key A 4C475A319E27, access bits FF078069, key B FFFFFFFFFFFF"));
}

// One make-card run: options and env go to make-card, and shown must appear somewhere in what show
// then prints.
struct MadeCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> env;
    const char* shown;
};

class MadeCards : public ::testing::TestWithParam<MadeCase> {};

TEST_P(MadeCards, ShowTellsWhatWasMade)
{
    TTempDir dir;
    std::vector<std::string> args{"make-card", dir.File("card.bin")};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const auto made = RunProgram(args, GetParam().env);
    ASSERT_EQ(made.status, 0) << made.err;
    // Runs without the case's environment, so a key shown here can only come from the card file.
    const auto shown = RunProgram({"show", dir.File("card.bin")});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.out, GetParam().shown)) << shown.out;
}

// The environment rows pin down the fallback: lower-case digits are accepted, but a value with a G
// in it or with 6 digits instead of 12 is passed over, and make-card still succeeds with the
// default key.
INSTANTIATE_TEST_SUITE_P(
    Options, MadeCards,
    ::testing::Values(MadeCase{"Kind32", {"--info", kInfo, "--kind", "32"}, {}, "card kind 32 (CardType 88)"},
                      MadeCase{"FactoryCard", {"--blank-transport"}, {}, "no guest sector"},
                      MadeCase{
                          "OwnKey", {"--info", kInfo, "--key", "010203040506"}, {}, "key A 010203040506"},
                      MadeCase{"KeyFromEnvironment",
                               {"--info", kInfo},
                               {"VEXACARD_SECTOR_KEY=a1a2a3a4a5a6"},
                               "key A A1A2A3A4A5A6"},
                      MadeCase{"UnusableKeyInEnvironment",
                               {"--info", kInfo},
                               {"VEXACARD_SECTOR_KEY=A1A2A3A4A5AG"},
                               "key A 4C475A319E27"},
                      MadeCase{"ShortKeyInEnvironment",
                               {"--info", kInfo},
                               {"VEXACARD_SECTOR_KEY=A1A2A3"},
                               "key A 4C475A319E27"}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for a path in the test's directory
};

class BadArguments : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadArguments, ClearMessageExitTwoNothingMade)
{
    TTempDir dir;
    const std::string path = dir.File("made");
    std::vector<std::string> args = GetParam().args;
    // Only an argument that is exactly "@" is replaced; the path is known only once the test has
    // its directory.
    for (auto& a : args)
        a = a == "@" ? path : a;
    const auto result = RunProgram(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(Contains(result.err, "encodersim: ")) << result.err;
    // In the serve rows "@" is the link, so this also checks that a refused start leaves no link.
    EXPECT_FALSE(Exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BadArguments,
    ::testing::Values(BadCase{"NoCommand", {}}, BadCase{"UnknownCommand", {"frobnicate", "@"}},
                      BadCase{"MakeCardWithoutFile", {"make-card"}},
                      BadCase{"MakeCardWithoutInfo", {"make-card", "@"}},
                      BadCase{"ShortInformationCode", {"make-card", "@", "--info", "0102"}},
                      BadCase{"SectorSixteen", {"make-card", "@", "--info", kInfo, "--sector", "16"}},
                      BadCase{"SectorZero", {"make-card", "@", "--info", kInfo, "--sector", "0"}},
                      BadCase{"ShortSerial", {"make-card", "@", "--info", kInfo, "--serial", "123"}},
                      BadCase{"KeyNotHex", {"make-card", "@", "--info", kInfo, "--key", "zz0102030405"}},
                      BadCase{"MissingValue", {"make-card", "@", "--info"}},
                      BadCase{"UnknownOption", {"make-card", "@", "--info", kInfo, "--bogus"}},
                      BadCase{"InfoAndTransport", {"make-card", "@", "--info", kInfo, "--blank-transport"}},
                      BadCase{"ShowWithoutFile", {"show"}}, BadCase{"ServeWithoutLink", {"serve"}},
                      BadCase{"NoiseNotANumber", {"serve", "--link", "@", "--noise", "x"}},
                      BadCase{"SplitZero", {"serve", "--link", "@", "--split", "0"}},
                      BadCase{"ServeUnknownOption", {"serve", "--link", "@", "--bogus"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Program, HelpAndUnreadableFiles)
{
    const auto help = RunProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Contains(help.out, "Usage:")) << help.out;
    EXPECT_TRUE(Contains(help.out, "--wire-speed")) << help.out;

    TTempDir dir;
    const auto missing = RunProgram({"show", dir.File("missing.bin")});
    // Status 1 means a file that could not be read; wrong arguments give 2, as BadArguments
    // checks.
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(Contains(missing.err, "missing.bin")) << missing.err;
}

// The third byte counts what lies between itself and the closing 55 DD. Here that is 2 bytes, a
// 6-byte key, 8 bytes and 10 zeros: 26. Whoever changes the length of a frame must change this
// byte too.
const Bytes kSignal = Cat({{0x5D, 0x5D, 26, 0x60, 99},
                           TransportKey(),
                           {1, 0, 6, 4, 0x80, 20, 0xFE, 0xA9},
                           Repeat(0, 10),
                           {0x55, 0xDD}});
// Counted the same way: 2 + 6 + 2 = 10. The 1, 2 after the key are sector and block, in the place
// where the write frame below has 1, 0.
const Bytes kReadAgent = Cat({{0x5D, 0x5D, 10, 0xE0, 1}, SectorKey(), {1, 2}, {0x55, 0xDD}});

// Serve() must come before Ask or Exchange, which need a running program. The order of the members
// matters: link and card are built from dir, and program, declared last, is destroyed first, so
// the child is gone before its directory object.
class Serving : public ::testing::Test {
protected:
    void Serve(const std::vector<std::string>& options = {})
    {
        MifareCard::Prepared(kInfo, 1).Save(card);
        std::vector<std::string> args{"serve", "--link", link, "--card", card};
        args.insert(args.end(), options.begin(), options.end());
        program = std::make_unique<Program>(args);
        // Waits until the program says it is listening, so that no client opens the link too
        // early. It also takes this line off the output, so the next line read is the answer to a
        // command.
        ASSERT_EQ(program->ReadLine(), "encodersim: listening on " + link);
    }

    std::string Ask(const std::string& command)
    {
        program->WriteLine(command);
        // Relies on one answer line per command; a second line would be taken for the answer to
        // the next one.
        return program->ReadLine().value_or("(no answer)");
    }

    Bytes Exchange(const Bytes& request)
    {
        // A new client for each request, so the program must also cope with the link being closed
        // and opened again between frames.
        LinkClient client(link);
        client.Write(request);
        return client.ReadFrame().value_or(Bytes{});
    }

    TTempDir dir;
    const std::string link = dir.File("tty");
    const std::string card = dir.File("card.bin");
    std::unique_ptr<Program> program;
};

// The answer count is raised once the last byte is written, which may be
// just after the client has read it: compared on its own, by waiting.
std::string StatusBeforeAnswers(const std::string& status)
{
    // "ok card=no signals=1 requests=2 answers=2" becomes "ok card=no signals=1 requests=2".
    // Without that field, find gives npos and the text stays whole.
    return status.substr(0, status.find(" answers="));
}

TEST_F(Serving, CommandsOnStandardInput)
{
    Serve();
    EXPECT_EQ(StatusBeforeAnswers(Ask("status")),
              "ok card=yes serial=1A2B3C4D file=" + card + " signals=0 requests=0");
    EXPECT_EQ(Hex(Exchange(kSignal)), Hex(kSignal));
    EXPECT_EQ(StatusBeforeAnswers(Ask("status")),
              "ok card=yes serial=1A2B3C4D file=" + card + " signals=1 requests=1");

    // Sixteen bytes, 4 + 12; byte 4, the first 0x11, is the one looked for in the card file below.
    const Bytes stay = Cat({{0x01, 0x12, 0x34, 0x01}, Repeat(0x11, 12)});
    Exchange(Cat({{0x5D, 0x5D, 26, 0x60, 1}, SectorKey(), {1, 0}, stay, {0x55, 0xDD}}));
    // The program is still running here, so the write must reach the file at once and not only at
    // exit.
    EXPECT_EQ(MifareCard::Load(card).Block(1, 0)[4], 0x11) << "the write did not reach the card file";

    EXPECT_EQ(Ask("remove"), "ok removed");
    EXPECT_EQ(StatusBeforeAnswers(Ask("status")), "ok card=no signals=1 requests=2");
    // Without a card the request is still answered, with 0xFF in byte 11.
    EXPECT_EQ(Exchange(kReadAgent)[11], 0xFF);

    // The space in the name is deliberate: place must take the rest of the line as one path.
    const std::string other = dir.File("other card.bin");
    MifareCard::Prepared("0102030405060708090A0C", 1).Save(other);
    EXPECT_EQ(Ask("place " + other), "ok placed " + other);
    // 0x0C is the last information byte of the second card, so the answer comes from the newly
    // placed one.
    EXPECT_EQ(Exchange(kReadAgent)[17], 0x0C);

    // The answer lists the faults in the program's own order, not in the order given.
    EXPECT_EQ(Ask("faults --crc --noise 3"), "ok faults --noise 3 --crc");
    const Bytes crcAnswer = Exchange(kReadAgent);
    ASSERT_EQ(crcAnswer.size(), 31u);
    EXPECT_NE(crcAnswer[30], 0xDD);
    // A bare faults command clears what was set, and the next answer ends in 0xDD again.
    EXPECT_EQ(Ask("faults"), "ok faults none");
    EXPECT_EQ(Exchange(kReadAgent).back(), 0xDD);
    EXPECT_EQ(Ask("faults --remove-after any@3 --refuse write@12 --late signal 250"),
              "ok faults --late signal 250 --refuse write@12 --remove-after any@3");
    EXPECT_EQ(Ask("faults"), "ok faults none");

    // A refused command must leave the state alone; the status check after the loop still expects
    // the second card in place.
    for (const char* bad : {"faults --noise", "faults --bogus", "faults --refuse", "faults --refuse writes",
                            "faults --refuse signal@1", "faults --refuse write@16", "faults --late read",
                            "faults --late read x", "faults --remove-after read@", "place",
                            "place "
                            "/no/such/card.bin",
                            "dance"})
        EXPECT_EQ(Ask(bad).rfind("error: ", 0), 0u) << bad;
    // Six requests by now: the signal, the write, the read without a card, and three reads of the
    // second card. Only the first counts as a signal.
    EXPECT_EQ(StatusBeforeAnswers(Ask("status")),
              "ok card=yes serial=1A2B3C4D file=" + other + " signals=1 requests=6");
    EXPECT_TRUE(WaitFor([&] { return Ask("status").ends_with(" answers=6"); }));

    program->Signal(SIGTERM);
    // Status 0 and not 143 shows that the program handles SIGTERM and ends by itself, removing its
    // link.
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_FALSE(Exists(link));
}

TEST_F(Serving, EndOfInputDoesNotStopServing)
{
    Serve({"--extra", "2"});
    // No Ask from here on, as there is no input left to write to; only the link and signals still
    // reach the program.
    program->CloseInput();
    EXPECT_EQ(Hex(Exchange(kSignal)), Hex(kSignal));
    EXPECT_EQ(Hex(Exchange(kSignal)), Hex(kSignal));
    program->Signal(SIGINT);
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_FALSE(Exists(link));
    // The output left in the pipe can be read after the exit. Serve() has taken the first line, so
    // nothing may remain.
    EXPECT_EQ(program->RestOfOutput(), "");
}

TEST_F(Serving, QuitEndsTheRun)
{
    // Commands are still answered with --silent set, which Ask depends on here.
    Serve({"--silent"});
    EXPECT_EQ(Ask("quit"), "ok quitting");
    EXPECT_EQ(program->Wait(), 0);
    EXPECT_FALSE(Exists(link));
}

TEST_F(Serving, UnreadableCardFileStopsTheStart)
{
    // Started with RunProgram and not Serve(), which would create a good card and wait for the
    // listening line.
    const auto result = RunProgram({"serve", "--link", link, "--card", dir.File("missing.bin")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Contains(result.err, "missing.bin")) << result.err;
    EXPECT_FALSE(Exists(link));
}

} // namespace
