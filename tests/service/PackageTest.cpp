// The Debian package made by CPack from this build tree: the files it
// holds, lintian without errors, the unit accepted by systemd-analyze, and
// the unpacked package checking an installation and serving a card.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "DoorRequests.h"
#include "IniFileUnit.h"
#include "OptionUnit.h"
#include "ServiceSupport.h"
#include "SysOptionUnit.h"

namespace service {
namespace {

namespace fs = std::filesystem;

const char kMultiarchLib[] = "usr/lib/x86_64-linux-gnu";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        lines.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// One package for every test of the suite: cpack on the tree that is built
// already (no rebuild), into a folder of the suite's own.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        work_ = new ServerHome;
        const Outcome cpack =
            RunProgram(CPACK_BIN,
                       {"-G", "DEB", "--config", std::string(BUILD_TREE) + "/CPackConfig.cmake", "-B",
                        work_->Path("out")},
                       *work_, {}, 120s);
        ASSERT_EQ(cpack.ExitCode(), 0) << Joined(cpack.out) << cpack.err;
        for (const auto& entry : fs::directory_iterator(work_->Path("out")))
            if (entry.path().extension() == ".deb")
                deb_ = new std::string(entry.path().string());
        ASSERT_TRUE(deb_) << "no .deb in " << work_->Path("out");
        root_ = new std::string(work_->Path("root"));
        const Outcome unpack = RunProgram("/usr/bin/dpkg-deb", {"-x", *deb_, *root_}, *work_);
        ASSERT_EQ(unpack.ExitCode(), 0) << unpack.err;
    }
    static void TearDownTestSuite()
    {
        delete deb_;
        delete root_;
        delete work_;
        deb_ = root_ = nullptr;
    }
    void SetUp() override
    {
        if (!deb_)
            GTEST_FAIL() << "the package was not made";
    }
    static std::string InRoot(const std::string& path) { return *root_ + "/" + path; }
    static std::vector<std::string> LibraryEnv() { return {"LD_LIBRARY_PATH=" + InRoot(kMultiarchLib)}; }

    static ServerHome* work_;
    static std::string* deb_;
    static std::string* root_;
};

ServerHome* Package::work_ = nullptr;
std::string* Package::deb_ = nullptr;
std::string* Package::root_ = nullptr;

TEST_F(Package, HoldsTheProgramsTheLibraryTheUnitAndTheSettings)
{
    const Outcome listing = RunProgram("/usr/bin/dpkg-deb", {"-c", *deb_}, *work_);
    ASSERT_EQ(listing.ExitCode(), 0) << listing.err;
    std::set<std::string> files;
    for (const std::string& line : listing.out) {
        const std::size_t at = line.find(" ./");
        if (at != std::string::npos)
            files.insert(line.substr(at + 3, line.find(" -> ") == std::string::npos
                                                 ? std::string::npos
                                                 : line.find(" -> ") - at - 3));
    }
    std::vector<std::string> expected = {"usr/bin/lockgate",
                                         "usr/bin/lockgate-send",
                                         "usr/bin/encodersim",
                                         std::string(kMultiarchLib) + "/libvexacard.so.1",
                                         std::string(kMultiarchLib) + "/libvexacard.so",
                                         std::string(kMultiarchLib) + "/pkgconfig/vexacard.pc",
                                         "usr/include/vexacard.h",
                                         "lib/systemd/system/lockgate.service",
                                         "etc/lockgate/lockgate-initial-password",
                                         "usr/share/lockgate/Option.ini",
                                         "usr/share/doc/lockgate/examples/Option.ini",
                                         "usr/share/doc/lockgate/copyright",
                                         "usr/share/doc/lockgate/changelog.gz"};
    if (std::string(ENCODERDEMO_BIN) != "")
        expected.push_back("usr/bin/encoderdemo");
    for (const std::string& file : expected)
        EXPECT_TRUE(files.count(file)) << file << " is not in the package:\n" << Joined(listing.out);
    // Nothing of the build's own beside the programs: no initial-password file in /usr/bin.
    EXPECT_FALSE(files.count("usr/bin/lockgate-initial-password"));

    const Outcome control = RunProgram("/usr/bin/dpkg-deb", {"-I", *deb_}, *work_);
    const std::string info = Joined(control.out);
    for (const char* field :
         {" Package: lockgate\n", " Version: " PROJECT_VERSION_TEXT "\n", " Depends: adduser, "})
        EXPECT_NE(info.find(field), std::string::npos) << field << "\n" << info;
    for (const char* script : {"postinst", "prerm", "postrm", "conffiles", "triggers"})
        EXPECT_NE(info.find(script), std::string::npos) << script << "\n" << info;
}

TEST_F(Package, LintianFindsNoErrors)
{
    const Outcome lintian = RunProgram("/usr/bin/lintian", {*deb_}, *work_, {}, 180s);
    std::vector<std::string> errors;
    for (const std::string& line : lintian.out)
        if (line.rfind("E: ", 0) == 0)
            errors.push_back(line);
    for (const std::string& line : Lines(lintian.err))
        if (line.rfind("E: ", 0) == 0)
            errors.push_back(line);
    EXPECT_TRUE(errors.empty()) << Joined(errors);
    EXPECT_TRUE(WIFEXITED(lintian.status)) << DescribeStatus(lintian.status);
}

TEST_F(Package, TheUnitPassesSystemdAnalyzeVerify)
{
    // verify wants the program to exist where ExecStart says: the unpacked one.
    const std::string unit = ReadFile(InRoot("lib/systemd/system/lockgate.service"));
    std::string relocated = unit;
    const std::string exec = "ExecStart=/usr/bin/lockgate ";
    ASSERT_NE(relocated.find(exec), std::string::npos) << unit;
    relocated.replace(relocated.find(exec), exec.size(), "ExecStart=" + InRoot("usr/bin/lockgate") + " ");
    const std::string copy = work_->Path("lockgate.service");
    WriteFile(copy, relocated);
    const Outcome verify = RunProgram("/usr/bin/systemd-analyze", {"verify", copy}, *work_);
    EXPECT_EQ(verify.ExitCode(), 0) << verify.err;
    EXPECT_EQ(verify.err, "") << "unknown or refused settings";
    for (const char* line :
         {"Type=notify\n", "User=lockgate\n", "SupplementaryGroups=dialout\n", "StateDirectory=lockgate\n",
          "ExecStart=/usr/bin/lockgate --headless --home /var/lib/lockgate\n", "Restart=on-failure\n",
          "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("PrivateDevices=yes"), std::string::npos) << "the serial port must stay reachable";
}

TEST_F(Package, TheMaintainerScriptsAreShellThatParses)
{
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        const std::string path = std::string(SOURCE_TREE) + "/packaging/debian/" + script;
        const Outcome parse = RunProgram("/bin/sh", {"-n", path}, *work_);
        EXPECT_EQ(parse.ExitCode(), 0) << script << ": " << parse.err;
    }
}

// The example settings name every key the program reads, in its section,
// with the default as its value (the keys the hotel must fill in included).
TEST(ExampleSettings, NameEveryKeyWithItsDefault)
{
    const std::string example = std::string(SOURCE_TREE) + "/packaging/Option.ini";
    const TIniFile ini(example);
    TOption option(example);
    TSysOption sysOption(example);
    std::vector<TSettingReport> keys = ReportSettings(option, OptionKeys(), ini);
    const std::vector<TSettingReport> sysKeys = ReportSettings(sysOption, SysOptionKeys(), ini);
    keys.insert(keys.end(), sysKeys.begin(), sysKeys.end());
    ASSERT_GT(keys.size(), 20u);
    for (const TSettingReport& key : keys) {
        SCOPED_TRACE(key.Section + " " + key.Name);
        if (key.Name == "Password") {
            // Never written by hand; the file says where the initial one is.
            EXPECT_FALSE(key.FromFile);
            EXPECT_NE(ReadFile(example).find("; Password: "), std::string::npos);
            continue;
        }
        EXPECT_TRUE(key.FromFile) << "the example lacks the key";
        EXPECT_EQ(ini.ReadString(key.Section, key.Name, "(missing)"), key.Default);
    }
    EXPECT_EQ(ini.ReadString("RecordStore", "Backend", ""), "sqlite3");
    EXPECT_TRUE(ini.KeyExists("RecordStore", "Connection"));
}

// The package's lockgate finds its library beside it; moved where it has
// none, it says so and goes on with every other check.
TEST_F(Package, AProgramWithoutItsLibrarySaysSo)
{
    ServerHome home;
    fs::create_directories(home.Path("bin"));
    fs::copy_file(InRoot("usr/bin/lockgate"), home.Path("bin/lockgate"));
    // A sanitizer build keeps the link to the library (its dlopen would not
    // find the library otherwise); there the loader names it and nothing runs.
    const Outcome dynamic = RunProgram("/usr/bin/readelf", {"-d", home.Path("bin/lockgate")}, home);
    const bool linked = Joined(dynamic.out).find("[libvexacard.so.1]") != std::string::npos;
    const Outcome check =
        RunProgram(home.Path("bin/lockgate"), {"--check", "--home", home.Dir().string()}, home);
    if (linked) {
        EXPECT_EQ(check.ExitCode(), 127);
        EXPECT_NE(check.err.find("libvexacard.so.1: cannot open shared object file"), std::string::npos)
            << check.err;
        return;
    }
    EXPECT_EQ(check.ExitCode(), 1);
    EXPECT_NE(Joined(check.out).find(
                  "FAIL driver library libvexacard.so.1 cannot be loaded (libvexacard.so.1: cannot "
                  "open shared object file: No such file or directory): install the lockgate "
                  "package, which puts it in the system's library folder\n"),
              std::string::npos)
        << Joined(check.out);
}

// A maintainer script with the commands it changes the system through
// replaced by stubs that log their arguments, in a mount namespace whose
// /var/lib is empty: what a first installation does, what an upgrade leaves
// alone, what a purge takes away.
class MaintainerScriptRun {
public:
    explicit MaintainerScriptRun(const ServerHome& work) : work_(work)
    {
        fs::create_directories(work.Path("stubs"));
        fs::create_directories(work.Path("state"));
        const std::string log = work.Path("calls.log");
        WriteFile(log, "");
        auto stub = [&](const std::string& name, const std::string& body) {
            const std::string path = work.Path("stubs/" + name);
            WriteFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + log + "\n" + body + "\nexit 0\n");
            fs::permissions(path, fs::perms::owner_all);
        };
        const std::string state = work.Path("state");
        stub("getent", "[ -e " + state + "/user ] || exit 2");
        stub("adduser", "case \"$*\" in *--system*) touch " + state + "/user ;; esac");
        stub("runuser", "echo \"umask $(umask)\" >> " + log);
        stub("chown", "");
        stub("systemctl", "");
        // install -d makes the folder, a copy the file, without the owner.
        stub("install",
             "for last; do :; done\ncase \"$1\" in -d) mkdir -p \"$last\" ;; *) : > \"$last\" ;; esac");
    }
    // Runs postinst configure [oldVersion] with /var/lib/lockgate as prepared
    // (files listed are there beforehand); answers the calls and the folder.
    std::vector<std::string> Run(const std::string& oldVersion, const std::vector<std::string>& present,
                                 std::vector<std::string>& homeAfter)
    {
        return RunScript("postinst", "configure " + oldVersion, present, homeAfter);
    }
    // Runs packaging/debian/SCRIPT with ARGS.
    std::vector<std::string> RunScript(const std::string& name, const std::string& scriptArgs,
                                       const std::vector<std::string>& present,
                                       std::vector<std::string>& homeAfter)
    {
        std::string prepare = "mount -t tmpfs tmpfs /var/lib";
        if (!present.empty())
            prepare += " && mkdir -p /var/lib/lockgate";
        for (const std::string& file : present)
            prepare += " && : > /var/lib/lockgate/" + file;
        const std::string script = std::string(SOURCE_TREE) + "/packaging/debian/" + name;
        // Without root, a user namespace grants the mount.
        std::vector<std::string> args = {"--mount", "--propagation", "private"};
        if (geteuid() != 0)
            args.push_back("--map-root-user");
        args.insert(args.end(), {"/bin/sh", "-c",
                                 prepare + " && PATH=" + work_.Path("stubs") + ":$PATH /bin/sh " + script +
                                     " " + scriptArgs + " && ls /var/lib/lockgate"});
        const Outcome run = RunProgram("/usr/bin/unshare", args, work_);
        EXPECT_EQ(run.ExitCode(), 0) << run.err;
        homeAfter = run.out;
        return Lines(ReadFile(work_.Path("calls.log")));
    }

private:
    const ServerHome& work_;
};

bool Called(const std::vector<std::string>& calls, const std::string& start)
{
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.rfind(start, 0) == 0; });
}

TEST_F(Package, PostinstMakesTheUserHomeAndStoreOnceAndLeavesThemOnUpgrade)
{
    ServerHome work;
    MaintainerScriptRun postinst(work);
    std::vector<std::string> home;
    const std::vector<std::string> first = postinst.Run("", {}, home);
    EXPECT_TRUE(Called(first, "adduser --system --group --home /var/lib/lockgate --no-create-home"))
        << Joined(first);
    EXPECT_TRUE(Called(first, "adduser --quiet lockgate dialout")) << Joined(first);
    // The home is made before the user (adduser warns about a home it
    // cannot find) and given to the user afterwards.
    const auto at = [&](const std::string& start) {
        return std::find_if(first.begin(), first.end(),
                            [&](const std::string& c) { return c.rfind(start, 0) == 0; });
    };
    EXPECT_LT(at("install -d -m 0750 /var/lib/lockgate"), at("adduser --system")) << Joined(first);
    EXPECT_LT(at("adduser --system"), at("chown lockgate:lockgate /var/lib/lockgate")) << Joined(first);
    EXPECT_NE(at("chown lockgate:lockgate /var/lib/lockgate"), first.end()) << Joined(first);
    EXPECT_TRUE(Called(first, "install -o lockgate -g lockgate -m 0640 /usr/share/lockgate/Option.ini "
                              "/var/lib/lockgate/Option.ini"))
        << Joined(first);
    EXPECT_TRUE(
        Called(first, "runuser -u lockgate -- /usr/bin/lockgate --create-database --home /var/lib/lockgate"))
        << Joined(first);
    // Client.db is made with the service's umask: the records are not for every user.
    EXPECT_TRUE(Called(first, "umask 0027")) << Joined(first);
    EXPECT_EQ(home, std::vector<std::string>{"Option.ini"});

    // The upgrade: the user exists (made above), so do the settings; the
    // record store is not made again, even when Client.db is not there
    // (a shared PostgreSQL store has none).
    WriteFile(work.Path("calls.log"), "");
    const std::vector<std::string> upgrade = postinst.Run("1.0.0", {"Option.ini"}, home);
    EXPECT_FALSE(Called(upgrade, "adduser --system")) << Joined(upgrade);
    EXPECT_FALSE(Called(upgrade, "install")) << Joined(upgrade);
    EXPECT_FALSE(Called(upgrade, "chown")) << Joined(upgrade);
    EXPECT_FALSE(Called(upgrade, "runuser")) << Joined(upgrade);
    EXPECT_EQ(home, std::vector<std::string>{"Option.ini"});
}

TEST_F(Package, APurgeDisablesTheUnitAndARemovalLeavesItEnabled)
{
    ServerHome work;
    MaintainerScriptRun postrm(work);
    std::vector<std::string> home;
    const std::vector<std::string> purge = postrm.RunScript("postrm", "purge", {"Option.ini", "Client.db"}, home);
    EXPECT_TRUE(Called(purge, "systemctl --system disable lockgate.service")) << Joined(purge);
    // The hotel's records stay, also on purge.
    EXPECT_EQ(home, (std::vector<std::string>{"Client.db", "Option.ini"}));

    WriteFile(work.Path("calls.log"), "");
    const std::vector<std::string> removal = postrm.RunScript("postrm", "remove", {"Option.ini"}, home);
    EXPECT_FALSE(Called(removal, "systemctl --system disable")) << Joined(removal);
}

TEST_F(Package, TheUnpackedPackageChecksAHomeAndServesACard)
{
    ServerHome home;
    const std::string encodersim = InRoot("usr/bin/encodersim");
    const std::string lockgate = InRoot("usr/bin/lockgate");
    const std::vector<std::string> env = LibraryEnv();

    ASSERT_EQ(RunProgram(encodersim,
                         {"make-card", home.Path("card.mfd"), "--info", kInfoCode, "--sector", "1"}, home,
                         env)
                  .ExitCode(),
              0);
    ChildProcess sim(encodersim, {"serve", "--link", home.Path("encoder"), "--card", home.Path("card.mfd")},
                     home.Path("encodersim.stderr"), {"LC_ALL=C.UTF-8", env[0]});
    ASSERT_TRUE(sim.WaitForLine(
        [](const std::string& l) { return l.rfind("encodersim: listening on", 0) == 0; }, 10s))
        << ReadFile(home.Path("encodersim.stderr"));

    // The home as the package's postinst makes it: the example settings,
    // filled in, and the record store.
    fs::copy_file(InRoot("usr/share/lockgate/Option.ini"), home.Path("Option.ini"));
    fs::copy_file(InRoot("etc/lockgate/lockgate-initial-password"), home.Path("lockgate-initial-password"));
    const uint16_t port = FreePort();
    const TIniFile ini(home.Path("Option.ini"));
    ini.WriteString("DoorlockOption", "PortName", home.Path("encoder"));
    ini.WriteString("DoorlockOption", "PinCode", kInfoCode);
    ini.WriteString("DoorlockOption", "Sector", "1");
    ini.WriteString("SysOption", "DoorlockPortNo", std::to_string(port));
    ASSERT_NE(ReadFile(home.Path("Option.ini")).find("; The hotel's information code"), std::string::npos)
        << "the example's comments stay";
    const Outcome created =
        RunProgram(lockgate, {"--create-database", "--home", home.Dir().string()}, home, env);
    ASSERT_EQ(created.ExitCode(), 0) << created.err;

    const Outcome check = RunProgram(lockgate, {"--check", "--home", home.Dir().string()}, home, env);
    EXPECT_EQ(check.ExitCode(), 0) << Joined(check.out);
    EXPECT_NE(Joined(check.out).find("OK   driver library " + InRoot(kMultiarchLib) + "/libvexacard.so.1\n"),
              std::string::npos)
        << Joined(check.out);

    ChildProcess server(lockgate, {"--headless", "--home", home.Dir().string()}, home.Path("lockgate.stderr"),
                        {"LC_ALL=C.UTF-8", env[0]});
    ASSERT_TRUE(server.WaitForLine(
        [](const std::string& l) { return l.rfind("lockgate: listening on port", 0) == 0; }, 20s))
        << ReadFile(home.Path("lockgate.stderr"));
    const Reply reply = Exchange(port, IssueRequest{}.Xml());
    ASSERT_TRUE(reply.terminated) << reply.bytes;
    EXPECT_NE(reply.bytes.find("<ResultCode>200</ResultCode>"), std::string::npos) << reply.bytes;
    EXPECT_NE(reply.bytes.find("<CardNo>" + std::to_string(CardNumber(TheStay().checkIn, "1", "2", "3"))),
              std::string::npos)
        << reply.bytes;
    EXPECT_EQ(DescribeStatus(server.Stop(10s)), "exited with 0");
    EXPECT_EQ(ReadFile(home.Path("lockgate.stderr")), "");
}

} // namespace
} // namespace service
