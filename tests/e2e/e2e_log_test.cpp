// The log file from outside the process: a log that cannot be written does
// not stop the server, and entries appear again once it can; WriteLog 0
// leaves no file at all.
#include <gtest/gtest.h>

#include <filesystem>

#include "DoorRequests.h"
#include "E2eServer.h"

using namespace e2e;

namespace {

// On Linux a lock held by another process does not stop our writes, and a
// read-only file does not stop root; a folder in the file's place does.
TEST(LogFile, UnwritableLogDropsEntriesAndServingGoesOn)
{
    ServerHome home;
    MakeCard(home, home.Path("card.mfd"), kInfoCode, kGuestSector);
    EncoderSim sim(home, home.Path("card.mfd"));
    std::filesystem::create_directory(home.LogPath());
    LockgateServer server(home, {}, sim.Link());

    {
        PmsConnection connection(server.Port());
        connection.Send(ReadRequest());
        EXPECT_EQ(connection.Receive().bytes, DoorResponse("200", "读卡成功", 0));
        // The server closes the connection only once the request's last entry is done.
        EXPECT_TRUE(connection.WaitClosed(10s));
    }

    std::filesystem::remove(home.LogPath());
    const IssueRequest issue;
    const Reply afterwards = Exchange(server.Port(), issue.Xml());
    EXPECT_EQ(afterwards.bytes,
              DoorResponse("200", "发卡成功", CardNumber(TheStay().checkIn, "1", "2", "3")));
    ASSERT_TRUE(home.WaitForLogCount("完成一次操作", 1));

    const auto log = home.Log();
    EXPECT_EQ(log.stray, "");
    ASSERT_FALSE(log.entries.empty());
    // The first entry in the file is the first one written after the folder went.
    EXPECT_EQ(log.entries.front().text, ReceivedEntry(issue.Xml()));
    EXPECT_EQ(FindEntry(log.entries, ReceivedEntry(ReadRequest())), std::string::npos);
    EXPECT_EQ(FindEntry(log.entries, "接口加载成功"), std::string::npos);
    EXPECT_EQ(log.entries.back().text, "完成一次操作");
}

TEST(LogFile, WriteLogZeroWritesNoFile)
{
    LockgateConfig config;
    config.writeLog = false;
    E2eRig rig(config);
    EXPECT_EQ(rig.Send(ReadRequest()).bytes, DoorResponse("200", "读卡成功", 0));
    // A request that ends in an error would be logged by the listener too.
    EXPECT_TRUE(rig.Send("<DoorRequest").closed);
    EXPECT_EQ(DescribeStatus(rig.server->Stop()), "exited with 0");
    for (const auto& file : std::filesystem::directory_iterator(rig.home.Dir()))
        EXPECT_NE(file.path().extension(), ".LOG") << file.path();
}

} // namespace
