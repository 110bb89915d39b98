// A sector key that is set but is not a key: the library says so once when
// it is loaded and refuses every card operation. The library's setting is
// read at load, so the test loads a copy of it of its own after setting the
// environment, with its standard error going to a file.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_fixture.h"
#include "vexacard_bind.h"

namespace vexacard::test {
namespace {

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class UnusableSectorKey : public SimulatorTest {
protected:
    // Loads a fresh copy of the library with VEXACARD_SECTOR_KEY set to value;
    // answers what it wrote on standard error while loaded and used by use.
    std::string LoadWithKey(const char* value, const std::function<void(const CardFunctions&)>& use)
    {
        const auto copy = dir_ / "libvexacard-copy.so";
        std::filesystem::copy_file(VEXACARD_LIBRARY_PATH, copy);
        const auto errFile = dir_ / "stderr.txt";
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(err, STDERR_FILENO);
        ::close(err);
        ::setenv("VEXACARD_SECTOR_KEY", value, 1);
        void* library = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ::unsetenv("VEXACARD_SECTOR_KEY");
        CardFunctions f;
        const char* missing = library ? BindCardFunctions(library, f) : "the library";
        if (missing == nullptr)
            use(f);
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        EXPECT_EQ(missing, nullptr) << (library ? "" : ::dlerror());
        if (library)
            ::dlclose(library);
        std::filesystem::remove(copy);
        return ReadText(errFile);
    }
};

TEST_F(UnusableSectorKey, IsReportedOnceAndEveryCardOperationIsRefused)
{
    for (const char* bad : {"A1B2C3D4E5", "A1B2C3D4E5F6A7", "G1B2C3D4E5F6", "A1B2C3D4E5F "}) {
        SCOPED_TRACE(bad);
        sim_.ClearRequests();
        const std::string err = LoadWithKey(bad, [&](const CardFunctions& f) {
            DriverHandle* h = f.DriverCreate(kInfo, link_.c_str(), 1);
            ASSERT_NE(h, nullptr) << "the handle is made as ever";
            GuestCardRecord r = SampleStay();
            EXPECT_EQ(f.CreateGuestCard(h, &r), -1);
            EXPECT_EQ(f.GetLastErrno(), VEXACARD_INVALID_PARAMETERS);
            EXPECT_EQ(f.ReadCardInfo(h, &r), -1);
            EXPECT_EQ(f.GetLastErrno(), VEXACARD_INVALID_PARAMETERS);
            EXPECT_EQ(f.DestroyGuestCard(h), -1);
            EXPECT_EQ(f.GetLastErrno(), VEXACARD_INVALID_PARAMETERS);
            f.DriverRefDeallocate(h);
        });
        EXPECT_TRUE(sim_.Requests().empty()) << "the port was used";
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("VEXACARD_SECTOR_KEY is set but is not 12 hexadecimal digits"), std::string::npos)
            << err;
        EXPECT_EQ(err.find(bad), std::string::npos) << "the key itself is not shown";
    }
}

TEST_F(UnusableSectorKey, AnEmptyValueKeepsTheBuiltInKeyQuietly)
{
    const std::string err = LoadWithKey("", [&](const CardFunctions& f) {
        DriverHandle* h = f.DriverCreate(kInfo, link_.c_str(), 1);
        GuestCardRecord r{};
        EXPECT_EQ(f.ReadCardInfo(h, &r), 0);
        f.DriverRefDeallocate(h);
    });
    EXPECT_EQ(err, "");
}

} // namespace
} // namespace vexacard::test
