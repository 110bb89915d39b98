/*
 * Drives SerialLink against a real terminal device made by openpty, with the test playing the
 * encoder on the master end. The tests follow a link through its life: the line settings made on
 * opening, bytes carried, dropped or waited for while it is open, and what is given back on
 * closing. Others cover who may hold the port and which paths are refused. Terminal settings
 * belong to the tty and not to a descriptor, so the pair's own slave descriptor shows what the
 * link has set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "TempDir.h"
#include "serial_link.h"

namespace vexacard {
namespace {

// A pseudo-terminal pair; the link opens the slave by its path as it would
// open a serial device.
class PtyPair {
public:
    PtyPair()
    {
        // openpty is not told the size of this buffer, so it has to have room for whatever slave
        // path the system makes.
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        path_ = name;
    }
    ~PtyPair()
    {
        ::close(master_);
        ::close(slave_);
    }
    // A copy would close both descriptors a second time.
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& Path() const { return path_; }
    int Master() const { return master_; }
    int Slave() const { return slave_; }

    // Everything the master can read within the deadline, up to want bytes.
    std::vector<uint8_t> ReadMaster(std::size_t want, std::chrono::milliseconds deadline)
    {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            // Waiting in slices of 10 ms lets the loop look at the deadline again even when no
            // byte comes.
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

private:
    int master_ = -1;
    // Held for the life of the pair, so that the terminal does not hang up when a link closes its
    // own descriptor and its settings can still be read afterwards.
    int slave_ = -1;
    std::string path_;
};

TEST(SerialLink, ConfiguresA115200RawLineWithoutFlowControl)
{
    PtyPair pty;
    SerialLink link;
    ASSERT_TRUE(link.Open(pty.Path().c_str())) << "a pty has no modem lines, which must not fail the open";
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // CLOCAL makes the line ignore modem status and CREAD turns the receiver on; without the
    // latter no input would arrive.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST(SerialLink, CarriesBytesBothWaysUnchanged)
{
    PtyPair pty;
    SerialLink link;
    ASSERT_TRUE(link.Open(pty.Path().c_str()));
    // The frame holds bytes a terminal in its usual mode would act on: 0x0D may become 0x0A, 0x11
    // and 0x13 are flow control, and 0x03 raises an interrupt. A setting that is not raw changes
    // or swallows one of them.
    const std::vector<uint8_t> frame = {0x5D, 0x5D, 0x0A, 0x0D, 0x11, 0x13, 0x03, 0x00, 0xFF};
    ASSERT_TRUE(link.Write(frame.data(), frame.size()));
    EXPECT_EQ(pty.ReadMaster(frame.size(), std::chrono::seconds(2)), frame);

    ASSERT_EQ(::write(pty.Master(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // A read may bring a part of the frame or nothing, so the parts are gathered until the frame
    // is whole or two seconds are over.
    while (got.size() < frame.size() && std::chrono::steady_clock::now() < end) {
        uint8_t buffer[64];
        const std::size_t n = link.Read(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, frame);
}

TEST(SerialLink, DropsWhatWasPendingBeforeTheOpen)
{
    PtyPair pty;
    const uint8_t stale[] = {1, 2, 3};
    // These bytes go in at the master before the link exists, so they wait in the slave's input
    // queue when it opens.
    ASSERT_EQ(::write(pty.Master(), stale, sizeof stale), 3);
    ASSERT_TRUE(pty.ReadMaster(1, std::chrono::milliseconds(0)).empty());
    SerialLink link;
    ASSERT_TRUE(link.Open(pty.Path().c_str()));
    uint8_t buffer[16];
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0u);
}

TEST(SerialLink, DiscardDropsWhatHasArrivedAndKeepsWhatComesAfter)
{
    PtyPair pty;
    SerialLink link;
    ASSERT_TRUE(link.Open(pty.Path().c_str()));
    const uint8_t late[] = {0x5D, 0x5D, 9, 0x80, 1};
    ASSERT_EQ(::write(pty.Master(), late, sizeof late), 5);
    // Discard can drop just what has reached the slave. Without this wait the bytes might arrive
    // after it and be read as if they were new.
    pollfd arrived{pty.Slave(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 2000), 1) << "the bytes reach the line";
    link.Discard();
    const uint8_t next[] = {7, 8};
    ASSERT_EQ(::write(pty.Master(), next, sizeof next), 2);
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
        uint8_t buffer[16];
        const std::size_t n = link.Read(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    // Had the discard left anything, the result would begin with 0x5D instead of 7.
    EXPECT_EQ(got, (std::vector<uint8_t>{7, 8}));
}

TEST(SerialLink, ReadWithNothingArrivingReturnsEmptyAfterItsBound)
{
    PtyPair pty;
    SerialLink link;
    ASSERT_TRUE(link.Open(pty.Path().c_str()));
    uint8_t buffer[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0u);
    const auto spent = std::chrono::steady_clock::now() - start;
    // The lower limit shows that the read waits for input instead of coming back at once, which
    // would make a polling caller spin; the upper one shows that it does not hang.
    EXPECT_GE(spent, std::chrono::milliseconds(40));
    EXPECT_LT(spent, std::chrono::seconds(1));
}

TEST(SerialLink, SecondOpenerIsRefusedUntilTheFirstCloses)
{
    PtyPair pty;
    SerialLink first;
    ASSERT_TRUE(first.Open(pty.Path().c_str()));
    SerialLink second;
    // Both links are in the same process, so the refusal has to work between two opens of one
    // program too. The refused link stays usable and opens the port once the first has closed.
    EXPECT_FALSE(second.Open(pty.Path().c_str()));
    EXPECT_FALSE(second.IsOpen());
    first.Close();
    EXPECT_TRUE(second.Open(pty.Path().c_str()));
}

TEST(SerialLink, APortLockedByAnotherProgramIsRefused)
{
    PtyPair pty;
    const int other = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file description, so one taken through a separate open in
    // this process conflicts with the link's just as another program's would. Closing that
    // descriptor releases it.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    SerialLink link;
    EXPECT_FALSE(link.Open(pty.Path().c_str()));
    ::close(other);
    EXPECT_TRUE(link.Open(pty.Path().c_str()));
}

TEST(SerialLink, CloseRestoresTheLineSettingsAndExclusivity)
{
    PtyPair pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &before), 0);
    {
        // The inner scope ends the link without a call to Close, so the destructor has to restore
        // the line.
        SerialLink link;
        ASSERT_TRUE(link.Open(pty.Path().c_str()));
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    // A tty in exclusive mode refuses further opens with EBUSY unless the caller is privileged, so
    // a plain open tells whether the mode was cleared.
    const int again = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(again, 0) << "exclusive mode left on the tty";
    if (again >= 0)
        ::close(again);
}

TEST(SerialLink, RefusesMissingDevicesAndFilesThatAreNoTerminal)
{
    const testsupport::TTempDir dir("vexacard-link");
    const std::string plain = dir.File("plain");
    {
        std::FILE* f = std::fopen(plain.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    SerialLink link;
    EXPECT_FALSE(link.Open(dir.File("missing").c_str()));
    EXPECT_FALSE(link.Open(plain.c_str()));
    EXPECT_FALSE(link.Open(""));
    EXPECT_FALSE(link.Open(nullptr));
    EXPECT_FALSE(link.IsOpen());
    // A link that has failed to open answers reads with 0 bytes and writes with false, so callers
    // need no check of their own first.
    uint8_t buffer[4];
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(link.Write(buffer, sizeof buffer));
}

} // namespace
} // namespace vexacard
