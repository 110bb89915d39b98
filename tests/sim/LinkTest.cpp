// The published link and the pty behind it.
#include "SimTestSupport.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace simtest;
using encodersim::MifareCard;
using encodersim::Simulator;

namespace {

// Follows the symbolic link that a simulator publishes for its pseudo-terminal, and the card file
// that backs the card lying on it. The constructor makes the link, Start begins the answering, and
// the destructor takes the link away if it is still its own. Clients open the port through the
// link, as a driver would, and use a signal, whose answer equals the request, to see that the
// encoder is alive. The card file tests hold a write to one rule: it is answered as done when the
// file has it, and otherwise undone.
const Bytes kSignal = Cat({{0x5D, 0x5D, 26, 0x60, 99},
                           TransportKey(),
                           {1, 0, 6, 4, 0x80, 20, 0xFE, 0xA9},
                           Repeat(0, 10),
                           {0x55, 0xDD}});

std::string LinkTarget(const std::string& path)
{
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A path
    // that is missing or no link gives an empty string.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

bool Exists(const std::string& path)
{
    struct stat st {};
    // lstat looks at the link itself. With stat, a link left behind after its terminal is gone
    // would count as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(Link, PointsToThePtyAndGoesAwayWithTheSimulator)
{
    TTempDir dir;
    const std::string link = dir.File("tty");
    {
        Simulator sim(link);
        EXPECT_EQ(sim.LinkPath(), link);
        EXPECT_EQ(LinkTarget(link), sim.SlavePath());
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(sim.SlavePath().rfind("/dev/pts/", 0), 0u) << sim.SlavePath();
    }
    EXPECT_FALSE(Exists(link));
}

TEST(Link, StaleLinkIsReplaced)
{
    TTempDir dir;
    const std::string link = dir.File("tty");
    // The target does not exist, like the link of a simulator that was killed.
    ASSERT_EQ(::symlink("/dev/pts/nonexistent", link.c_str()), 0);
    Simulator sim(link);
    EXPECT_EQ(LinkTarget(link), sim.SlavePath());
    sim.Start();
    LinkClient client(link);
    client.Write(kSignal);
    EXPECT_TRUE(client.ReadFrame());
}

TEST(Link, SomethingElseAtThePathIsLeftAlone)
{
    TTempDir dir;
    const std::string file = dir.File("tty");
    std::ofstream(file) << "not a link";
    // Braces are needed: with parentheses the statement would declare a variable called file.
    EXPECT_THROW(Simulator{file}, std::runtime_error);
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not a link");
    EXPECT_THROW(Simulator{dir.File("no/such/dir/tty")}, std::runtime_error);
}

TEST(Link, ALaterSimulatorsLinkIsNotRemovedByAnEarlierOne)
{
    TTempDir dir;
    const std::string link = dir.File("tty");
    auto first = std::make_unique<Simulator>(link);
    Simulator second(link);
    // The second simulator has already put its own link at this path, so the first may remove the
    // link only while it still points to its own terminal.
    first.reset();
    EXPECT_EQ(LinkTarget(link), second.SlavePath());
}

TEST(Link, SurvivesTheDriverOpeningAndClosingThePortEveryOperation)
{
    TTempDir dir;
    Simulator sim(dir.File("tty"));
    sim.Start();
    constexpr unsigned kOpens = 200;
    for (unsigned i = 0; i < kOpens; ++i) {
        // The client goes out of scope in each round, so the terminal has no open user until the
        // next round. On Linux the master side then reports a hang-up, which the simulator must
        // take as a pause and not as the end.
        LinkClient client(sim.LinkPath());
        client.Write(kSignal);
        const auto answer = client.ReadFrame();
        ASSERT_TRUE(answer) << "no answer after " << i << " opens";
        ASSERT_EQ(Hex(*answer), Hex(kSignal));
    }
    EXPECT_EQ(sim.SignalCount(), kOpens);
}

TEST(Link, RequestWithNobodyListeningDoesNotStopTheEncoder)
{
    TTempDir dir;
    Simulator sim(dir.File("tty"));
    sim.Start();
    const Bytes serialQuery =
        Cat({{0x5D, 0x5D, 26, 0x60, 99}, TransportKey(), {1, 0, 7, 0}, Repeat(0, 14), {0x55, 0xDD}});
    {
        // The port is closed before the answer is read: the answer has nowhere to go.
        LinkClient client(sim.LinkPath());
        client.Write(serialQuery);
        // Closing earlier could discard the request before the simulator has read it.
        ASSERT_TRUE(WaitFor([&] { return sim.Requests().size() == 1; }));
    }
    LinkClient client(sim.LinkPath());
    client.Write(kSignal);
    // The old answer may still come first if it was written after this open's purge.
    auto answer = client.ReadFrame();
    // One request was left unanswered to its sender, so at most one old frame can come first.
    if (answer && Hex(*answer) != Hex(kSignal))
        answer = client.ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(kSignal));
    // The earlier query also went to sector 99 but does not count as a signal.
    EXPECT_EQ(sim.SignalCount(), 1u);
}

TEST(Link, StopAndStartAgain)
{
    TTempDir dir;
    Simulator sim(dir.File("tty"));
    sim.Start();
    sim.Stop();
    // A second Stop must do nothing, and the link must outlive both, since the client below opens
    // the same path.
    sim.Stop();
    sim.Start();
    LinkClient client(sim.LinkPath());
    client.Write(kSignal);
    EXPECT_TRUE(client.ReadFrame());
}

TEST(CardFile, WritesAreSavedBackToTheFile)
{
    TTempDir dir;
    const std::string file = dir.File("card.bin");
    MifareCard::Prepared("0102030405060708090A0B", 1).Save(file);
    Simulator sim(dir.File("tty"));
    sim.PlaceCardFile(file);
    EXPECT_EQ(sim.CardFile(), file);
    sim.Start();
    LinkClient client(sim.LinkPath());
    const Bytes data = Cat({{0x01, 0x12, 0x34, 0x01}, Repeat(0xAB, 12)});
    client.Write(Cat({{0x5D, 0x5D, 26, 0x60, 1}, SectorKey(), {1, 0}, data, {0x55, 0xDD}}));
    ASSERT_TRUE(client.ReadFrame());
    // Read straight after the answer with no waiting: the save has to be finished before the
    // answer is sent.
    const Bytes saved = ReadFileBytes(file);
    ASSERT_EQ(saved.size(), 1024u);
    // Sector 1 block 0 starts at 1·64 + 0·16 = 64.
    EXPECT_EQ(Hex(Bytes(saved.begin() + 64, saved.begin() + 80)), Hex(data));
    const MifareCard onEncoder = *sim.Card();
    EXPECT_EQ(saved, Bytes(onEncoder.Bytes().begin(), onEncoder.Bytes().end()));
}

TEST(CardFile, WriteThatCannotBeSavedIsRefusedAndUndone)
{
    TTempDir dir;
    const std::string cardDir = dir.File("cards");
    ASSERT_EQ(::mkdir(cardDir.c_str(), 0755), 0);
    const std::string file = cardDir + "/card.bin";
    MifareCard::Prepared("0102030405060708090A0B", 1).Save(file);
    Simulator sim(dir.File("tty"));
    sim.PlaceCardFile(file);
    const MifareCard before = *sim.Card();
    sim.Start();
    // rmdir takes only an empty directory, so the file goes first. A missing directory makes the
    // save fail for root too, whom permissions would not stop.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::rmdir(cardDir.c_str()), 0);
    LinkClient client(sim.LinkPath());
    client.Write(Cat({{0x5D, 0x5D, 26, 0x60, 1}, SectorKey(), {1, 1}, Repeat(0x42, 16), {0x55, 0xDD}}));
    const auto answer = client.ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), Hex(Cat({{0x5D, 0x5D, 9, 0x60, 1}, SectorKey(), {0xFF, 0x55, 0xDD}})));
    // The write reached the card in memory or not, but after the refusal nothing of it may show.
    EXPECT_EQ(sim.Card()->Bytes(), before.Bytes());
}

TEST(CardFile, PlacingABadFileKeepsTheCardThatWasThere)
{
    TTempDir dir;
    Simulator sim(dir.File("tty"));
    sim.PlaceCard(MifareCard(0x01020304));
    EXPECT_THROW(sim.PlaceCardFile(dir.File("missing.bin")), std::runtime_error);
    ASSERT_TRUE(sim.Card());
    EXPECT_EQ(sim.Card()->SerialNumber(), 0x01020304u);
    // The path that failed to load must not be remembered, or later writes would be saved to it.
    EXPECT_FALSE(sim.CardFile());
}

} // namespace
