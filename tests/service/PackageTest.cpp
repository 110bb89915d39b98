// The Debian packages made by CPack from this build tree: each package's
// files and dependencies, lintian, the unit accepted by systemd-analyze, the
// maintainer scripts' paths through an installation's life, the home of the
// installed program, an install under a prefix of one's own, the man pages,
// and the unpacked packages checking an installation and serving a card.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "DoorRequests.h"
#include "FiasFrontEndOptionUnit.h"
#include "IniFileUnit.h"
#include "OptionUnit.h"
#include "ServiceSupport.h"
#include "SysOptionUnit.h"

namespace service {
namespace {

namespace fs = std::filesystem;

const char kMultiarchLib[] = "usr/lib/x86_64-linux-gnu";
const std::string kVersion = PROJECT_VERSION_TEXT;
const bool kWithWindows = std::string(ENCODERDEMO_BIN) != "";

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

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> PackageNames()
{
    std::vector<std::string> names = {"lockgate", "libvexacard1", "libvexacard-dev"};
    if (kWithWindows)
        names.push_back("lockgate-gui");
    return names;
}

// The packages, made once for every test of the suite: cpack on the tree
// that is built already (no rebuild), into a folder of the suite's own, and
// each unpacked into a root of its own.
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
        debs_ = new std::map<std::string, std::string>;
        for (const auto& entry : fs::directory_iterator(work_->Path("out")))
            if (entry.path().extension() == ".deb")
                (*debs_)[entry.path().filename().string()] = entry.path().string();
        for (const std::string& name : PackageNames()) {
            const std::string deb = Deb(name);
            ASSERT_NE(deb, "") << "no " << name << "_" << kVersion << "_amd64.deb in " << work_->Path("out");
            const Outcome unpack = RunProgram("/usr/bin/dpkg-deb", {"-x", deb, work_->Path("root")}, *work_);
            ASSERT_EQ(unpack.ExitCode(), 0) << unpack.err;
        }
        root_ = new std::string(work_->Path("root"));
    }
    static void TearDownTestSuite()
    {
        delete debs_;
        delete root_;
        delete work_;
        debs_ = nullptr;
        root_ = nullptr;
    }
    void SetUp() override
    {
        if (!root_)
            GTEST_FAIL() << "the packages were not made";
    }
    // The file of a package, by the name Debian gives it; empty when missing.
    static std::string Deb(const std::string& package)
    {
        const auto found = debs_->find(package + "_" + kVersion + "_amd64.deb");
        return found == debs_->end() ? "" : found->second;
    }
    static std::string Field(const std::string& package, const std::string& field)
    {
        const Outcome value = RunProgram("/usr/bin/dpkg-deb", {"-f", Deb(package), field}, *work_);
        std::string text = Joined(value.out);
        return text.empty() ? text : text.substr(0, text.size() - 1);
    }
    // Every file and link of a package (no folders), without the leading "./".
    static std::set<std::string> Files(const std::string& package)
    {
        const Outcome listing = RunProgram("/usr/bin/dpkg-deb", {"-c", Deb(package)}, *work_);
        std::set<std::string> files;
        for (const std::string& line : listing.out) {
            const std::size_t at = line.find(" ./");
            if (at == std::string::npos || line.back() == '/')
                continue;
            const std::size_t arrow = line.find(" -> ");
            files.insert(
                line.substr(at + 3, arrow == std::string::npos ? std::string::npos : arrow - at - 3));
        }
        return files;
    }
    static std::string InRoot(const std::string& path) { return *root_ + "/" + path; }
    static std::vector<std::string> LibraryEnv() { return {"LD_LIBRARY_PATH=" + InRoot(kMultiarchLib)}; }

    static ServerHome* work_;
    static std::map<std::string, std::string>* debs_;
    static std::string* root_;
};

ServerHome* Package::work_ = nullptr;
std::map<std::string, std::string>* Package::debs_ = nullptr;
std::string* Package::root_ = nullptr;

std::set<std::string> Documents(const std::string& package)
{
    return {"usr/share/doc/" + package + "/copyright", "usr/share/doc/" + package + "/changelog.gz"};
}

// Each file in the one package it belongs to, and nothing else in any.
TEST_F(Package, EachPackageHoldsItsOwnFilesOnly)
{
    EXPECT_EQ(debs_->size(), PackageNames().size()) << "one file per package";
    std::map<std::string, std::set<std::string>> expected;
    expected["lockgate"] = {"usr/bin/lockgate",
                            "usr/bin/lockgate-send",
                            "usr/bin/encodersim",
                            "lib/systemd/system/lockgate.service",
                            "etc/lockgate/lockgate-initial-password",
                            "etc/default/lockgate",
                            "usr/share/lockgate/Option.ini",
                            "usr/share/doc/lockgate/README.md",
                            "usr/share/doc/lockgate/examples/Option.ini",
                            "usr/share/doc/lockgate/examples/issue-card.xml",
                            "usr/share/doc/lockgate/examples/read-card.xml",
                            "usr/share/doc/lockgate/examples/erase-card.xml",
                            "usr/share/man/man1/lockgate.1.gz",
                            "usr/share/man/man1/lockgate-send.1.gz",
                            "usr/share/man/man1/encodersim.1.gz"};
    expected["libvexacard1"] = {std::string(kMultiarchLib) + "/libvexacard.so.1"};
    expected["libvexacard-dev"] = {"usr/include/vexacard.h", "usr/include/vexacard_bind.h",
                                   std::string(kMultiarchLib) + "/libvexacard.so",
                                   std::string(kMultiarchLib) + "/pkgconfig/vexacard.pc"};
    if (kWithWindows)
        expected["lockgate-gui"] = {"usr/bin/lockgate-gui", "usr/bin/encoderdemo",
                                    "usr/share/man/man1/lockgate-gui.1.gz",
                                    "usr/share/man/man1/encoderdemo.1.gz"};
    for (auto& [package, files] : expected) {
        SCOPED_TRACE(package);
        const std::set<std::string> docs = Documents(package);
        files.insert(docs.begin(), docs.end());
        EXPECT_EQ(Files(package), files);
        EXPECT_EQ(Field(package, "Package"), package);
        EXPECT_EQ(Field(package, "Version"), kVersion);
        EXPECT_EQ(Field(package, "Architecture"), "amd64");
    }
    const std::string pc = ReadFile(InRoot(std::string(kMultiarchLib) + "/pkgconfig/vexacard.pc"));
    EXPECT_EQ(
        pc.rfind("prefix=/usr\nlibdir=${prefix}/lib/x86_64-linux-gnu\nincludedir=${prefix}/include\n", 0), 0u)
        << pc;
}

std::vector<std::string> DependsOf(const std::string& depends)
{
    std::vector<std::string> names;
    std::regex name(R"((?:^|[,|]\s*)([a-z0-9][a-z0-9.+-]*))");
    for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it)
        names.push_back((*it)[1]);
    return names;
}

bool NamesTheWindowingStack(const std::string& package)
{
    static const std::regex windowing(
        R"(^(libqt|qt6|libx11|libxcb|libxkb|libgl|libegl|libgbm|libwayland|mesa|libdrm|fontconfig|libfontconfig|x11-common))");
    return std::regex_search(package, windowing);
}

// The server's package names its library, which it loads by name at run
// time, and pulls in nothing of Qt or X11, not even through what it needs.
TEST_F(Package, TheServerDependsOnItsLibraryAndOnNothingOfTheWindowingStack)
{
    const std::string depends = Field("lockgate", "Depends");
    EXPECT_EQ(depends.rfind("adduser, libvexacard1 (= " + kVersion + "), ", 0), 0u) << depends;
    for (const char* library : {"libc6", "libsqlite3-0", "libpq5", "libsystemd0", "libsodium23"})
        EXPECT_NE(std::find(DependsOf(depends).begin(), DependsOf(depends).end(), library),
                  DependsOf(depends).end())
            << library << " (from the program's links): " << depends;
    std::vector<std::string> args = {"depends",         "--recurse",     "--installed",
                                     "--no-recommends", "--no-suggests", "--no-conflicts",
                                     "--no-breaks",     "--no-replaces", "--no-enhances"};
    for (const std::string& name : DependsOf(depends))
        if (name != "libvexacard1")
            args.push_back(name);
    const Outcome closure = RunProgram("/usr/bin/apt-cache", args, *work_);
    ASSERT_EQ(closure.ExitCode(), 0) << closure.err;
    std::set<std::string> pulled;
    for (const std::string& line : closure.out) {
        const std::string name = line.substr(
            line.find_first_not_of(" |<>") == std::string::npos ? 0 : line.find_first_not_of(" |<>"));
        const std::string bare = name.rfind("Depends: ", 0) == 0 || name.rfind("PreDepends: ", 0) == 0
                                     ? name.substr(name.find(": ") + 2)
                                     : name;
        pulled.insert(bare.substr(0, bare.find_first_of(" :>")));
    }
    EXPECT_GT(pulled.size(), 10u) << Joined(closure.out);
    for (const std::string& name : pulled)
        EXPECT_FALSE(NamesTheWindowingStack(name)) << name << " is pulled in by lockgate";
    const Outcome linked = RunProgram("/usr/bin/readelf", {"-d", InRoot("usr/bin/lockgate")}, *work_);
    EXPECT_FALSE(Contains(Joined(linked.out), "libQt")) << Joined(linked.out);
    EXPECT_EQ(Field("lockgate", "Recommends"), "systemd");
}

TEST_F(Package, TheWindowsTheLibraryAndItsDevelopmentFilesDependOnWhatTheyNeed)
{
    const std::string same = " (= " + kVersion + ")";
    if (kWithWindows) {
        const std::string gui = Field("lockgate-gui", "Depends");
        for (const std::string& part : std::vector<std::string>{
                 "lockgate" + same + ", ", "libvexacard1" + same + ", ", "qt6-translations-l10n, ",
                 "fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei, ", "libqt6widgets6 "})
            EXPECT_TRUE(Contains(gui, part)) << part << " in " << gui;
    }
    EXPECT_EQ(Field("libvexacard-dev", "Depends"), "libvexacard1" + same + ", libnspr4-dev");
    EXPECT_EQ(Field("libvexacard-dev", "Section"), "libdevel");
    EXPECT_EQ(Field("libvexacard1", "Section"), "libs");
    const std::string library = Field("libvexacard1", "Depends");
    for (const char* part : {"libc6 (>= ", "libnspr4 (>= "})
        EXPECT_TRUE(Contains(library, part)) << part << " in " << library;

    // The name that programs linked with the library find it by, and the
    // files that make dpkg-shlibdeps and ldconfig see it.
    const Outcome soname = RunProgram(
        "/usr/bin/readelf", {"-d", InRoot(std::string(kMultiarchLib) + "/libvexacard.so.1")}, *work_);
    EXPECT_TRUE(Contains(Joined(soname.out), "Library soname: [libvexacard.so.1]")) << Joined(soname.out);
    const Outcome control =
        RunProgram("/usr/bin/dpkg-deb", {"-I", Deb("libvexacard1"), "shlibs", "triggers"}, *work_);
    EXPECT_EQ(Joined(control.out),
              "libvexacard 1 libvexacard1 (>= " + kVersion + ")\nactivate-noawait ldconfig\n");
    const Outcome scripts = RunProgram("/usr/bin/dpkg-deb", {"-I", Deb("libvexacard1")}, *work_);
    EXPECT_FALSE(Contains(Joined(scripts.out), "postinst")) << "the trigger, not ldconfig in a script";
}

// No error and no warning, pedantic tags included; lintian's informational
// tags are not asked for.
TEST_F(Package, LintianFindsNoErrorsAndNoWarnings)
{
    std::vector<std::string> args = {"--pedantic"};
    for (const auto& [name, deb] : *debs_)
        args.push_back(deb);
    const Outcome lintian = RunProgram("/usr/bin/lintian", args, *work_, {}, 240s);
    std::vector<std::string> tags;
    for (const std::string& line : lintian.out)
        if (std::regex_search(line, std::regex("^[EWP]: ")))
            tags.push_back(line);
    for (const std::string& line : Lines(lintian.err))
        if (std::regex_search(line, std::regex("^[EWP]: ")))
            tags.push_back(line);
    EXPECT_TRUE(tags.empty()) << Joined(tags);
    EXPECT_EQ(lintian.ExitCode(), 0) << Joined(lintian.out) << lintian.err;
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
          "EnvironmentFile=-/etc/default/lockgate\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
          "ProtectHome=yes\n", "PrivateTmp=yes\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_EQ(unit.find("PrivateDevices=yes"), std::string::npos) << "the serial port must stay reachable";
    // Every setting of the environment file is left for the hotel to make.
    for (const std::string& line : Lines(ReadFile(InRoot("etc/default/lockgate"))))
        EXPECT_TRUE(line.empty() || line[0] == '#') << line;
}

TEST_F(Package, TheMaintainerScriptsAreShellThatParses)
{
    for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
        const std::string path = std::string(SOURCE_TREE) + "/packaging/debian/lockgate/" + script;
        const Outcome parse = RunProgram("/bin/sh", {"-n", path}, *work_);
        EXPECT_EQ(parse.ExitCode(), 0) << script << ": " << parse.err;
        const Outcome shipped = RunProgram("/usr/bin/dpkg-deb", {"-I", Deb("lockgate"), script}, *work_);
        EXPECT_EQ(Joined(shipped.out), ReadFile(path)) << script << " is shipped as it is";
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
    TFiasFrontEndOption fias(example);
    const std::vector<TSettingReport> fiasKeys = ReportSettings(fias, FiasFrontEndKeys(), ini);
    keys.insert(keys.end(), fiasKeys.begin(), fiasKeys.end());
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
                  "open shared object file: No such file or directory): install the libvexacard1 "
                  "package, which puts it in the system's library folder\n"),
              std::string::npos)
        << Joined(check.out);
}

// The maintainer scripts with the commands they change the system through
// replaced by stubs that log their arguments, in a mount namespace whose
// /var/lib and /run are empty: the steps of dpkg through an installation's
// life. The stub of deb-systemd-helper keeps, as the real one does, whether
// it has seen the unit and whether the unit was enabled.
class MaintainerScripts {
public:
    explicit MaintainerScripts(const ServerHome& work) : work_(work)
    {
        fs::create_directories(work.Path("stubs"));
        fs::create_directories(work.Path("state"));
        WriteFile(work.Path("calls.log"), "");
        const std::string state = work.Path("state");
        Stub("getent", "[ -e " + state + "/user ] || exit 2");
        Stub("adduser", "case \"$*\" in *--system*) touch " + state + "/user ;; esac");
        Stub("runuser", "echo \"umask $(umask)\" >> " + work.Path("calls.log"));
        Stub("chown", "");
        Stub("systemctl", "");
        Stub("deb-systemd-invoke", "");
        Stub("deb-systemd-helper", "case \"$1 $2\" in\n"
                                   "'--quiet was-enabled') [ ! -e " +
                                       state + "/known ] || [ -e " + state +
                                       "/enabled ]; exit $? ;;\n"
                                       "esac\n"
                                       "case \"$1\" in\n"
                                       "enable) touch " +
                                       state + "/known " + state +
                                       "/enabled ;;\n"
                                       "update-state) touch " +
                                       state +
                                       "/known ;;\n"
                                       "purge) rm -f " +
                                       state + "/known " + state +
                                       "/enabled ;;\n"
                                       "esac");
        // install -d makes the folder, a copy the file, without the owner.
        Stub("install",
             "for last; do :; done\ncase \"$1\" in -d) mkdir -p \"$last\" ;; *) : > \"$last\" ;; esac");
    }
    // The administrator's systemctl disable, as the helper then sees it.
    void Disable() { fs::remove(work_.Path("state/enabled")); }
    // Runs each step ("postinst configure 1.0.0") in turn, with the files
    // listed in /var/lib/lockgate beforehand and, when booted, systemd
    // running; answers the calls, and the home and /run afterwards.
    std::vector<std::string> Run(const std::vector<std::string>& steps,
                                 const std::vector<std::string>& present, bool booted = true)
    {
        WriteFile(work_.Path("calls.log"), "");
        std::string script = "mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /run";
        if (booted)
            script += " && mkdir -p /run/systemd/system";
        if (!present.empty())
            script += " && mkdir -p /var/lib/lockgate";
        for (const std::string& file : present)
            script += " && : > /var/lib/lockgate/" + file;
        for (const std::string& step : steps)
            script += " && PATH=" + work_.Path("stubs") + ":$PATH /bin/sh " + SOURCE_TREE +
                      "/packaging/debian/lockgate/" + step;
        script += " && echo home: $(ls /var/lib/lockgate) && echo run: $(ls /run)";
        // Without root, a user namespace grants the mounts.
        std::vector<std::string> args = {"--mount", "--propagation", "private"};
        if (geteuid() != 0)
            args.push_back("--map-root-user");
        args.insert(args.end(), {"/bin/sh", "-c", script});
        const Outcome run = RunProgram("/usr/bin/unshare", args, work_);
        EXPECT_EQ(run.ExitCode(), 0) << run.err;
        after_ = run.out;
        return Lines(ReadFile(work_.Path("calls.log")));
    }
    // "home: Client.db Option.ini" and "run: systemd" after the last Run.
    const std::vector<std::string>& After() const { return after_; }

private:
    void Stub(const std::string& name, const std::string& body)
    {
        const std::string path = work_.Path("stubs/" + name);
        WriteFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + work_.Path("calls.log") + "\n" + body +
                            "\nexit 0\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    const ServerHome& work_;
    std::vector<std::string> after_;
};

bool Called(const std::vector<std::string>& calls, const std::string& start)
{
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.rfind(start, 0) == 0; });
}

// The calls that concern the unit, in their order.
std::vector<std::string> UnitCalls(const std::vector<std::string>& calls)
{
    std::vector<std::string> unit;
    for (const std::string& call : calls)
        if (call.rfind("deb-systemd-", 0) == 0 || call.rfind("systemctl ", 0) == 0)
            unit.push_back(call);
    return unit;
}

using Calls = std::vector<std::string>;
const std::string kDsh = "deb-systemd-helper ";
const std::string kDsi = "deb-systemd-invoke ";
const std::string kUnit = " lockgate.service";
const std::string kReload = "systemctl --system daemon-reload";

TEST_F(Package, TheFirstInstallationMakesTheUserHomeAndStoreAndEnablesTheServiceWithoutStartingIt)
{
    ServerHome work;
    MaintainerScripts scripts(work);
    const Calls first = scripts.Run({"preinst install", "postinst configure"}, {});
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
    EXPECT_EQ(scripts.After(), (Calls{"home: Option.ini", "run: systemd"}));
    // Enabled, and not started: the encoder is set up and --check run first.
    EXPECT_EQ(UnitCalls(first), (Calls{kDsh + "unmask" + kUnit, kDsh + "--quiet was-enabled" + kUnit,
                                       kDsh + "enable" + kUnit, kReload}));

    // In a chroot without systemd the unit is enabled all the same.
    ServerHome chroot;
    MaintainerScripts offline(chroot);
    const Calls unbooted = offline.Run({"preinst install", "postinst configure"}, {}, false);
    EXPECT_EQ(UnitCalls(unbooted), (Calls{kDsh + "unmask" + kUnit, kDsh + "--quiet was-enabled" + kUnit,
                                          kDsh + "enable" + kUnit}));
}

TEST_F(Package, AnUpgradeLeavesTheUserSettingsAndRecordsAndRestartsARunningService)
{
    ServerHome work;
    MaintainerScripts scripts(work);
    scripts.Run({"preinst install", "postinst configure"}, {});
    // The user exists (made above), so do the settings; the record store is
    // not made again, even when Client.db is not there (a shared PostgreSQL
    // store has none).
    const Calls upgrade = scripts.Run(
        {"prerm upgrade " + kVersion, "preinst upgrade " + kVersion, "postinst configure " + kVersion},
        {"Option.ini"});
    EXPECT_FALSE(Called(upgrade, "adduser --system")) << Joined(upgrade);
    EXPECT_FALSE(Called(upgrade, "install")) << Joined(upgrade);
    EXPECT_FALSE(Called(upgrade, "chown")) << Joined(upgrade);
    EXPECT_FALSE(Called(upgrade, "runuser")) << Joined(upgrade);
    EXPECT_EQ(scripts.After(), (Calls{"home: Option.ini", "run: systemd"}));
    // try-restart: a service that runs gets the new programs, a stopped one stays stopped.
    EXPECT_EQ(UnitCalls(upgrade), (Calls{kDsh + "unmask" + kUnit, kDsh + "--quiet was-enabled" + kUnit,
                                         kDsh + "enable" + kUnit, kReload, kDsi + "try-restart" + kUnit}));

    // A service the administrator disabled stays disabled.
    scripts.Disable();
    const Calls disabled =
        scripts.Run({"preinst upgrade " + kVersion, "postinst configure " + kVersion}, {"Option.ini"});
    EXPECT_EQ(UnitCalls(disabled),
              (Calls{kDsh + "unmask" + kUnit, kDsh + "--quiet was-enabled" + kUnit,
                     kDsh + "update-state" + kUnit, kReload, kDsi + "try-restart" + kUnit}));
}

TEST_F(Package, ARemovalStopsAndMasksTheServiceAndAReinstallationStartsItAgain)
{
    ServerHome work;
    MaintainerScripts scripts(work);
    scripts.Run({"preinst install", "postinst configure"}, {});
    const std::vector<std::string> home = {"Client.db", "Option.ini"};
    const Calls removal = scripts.Run({"prerm remove", "postrm remove"}, home);
    EXPECT_EQ(UnitCalls(removal), (Calls{kDsi + "stop" + kUnit, kReload, kDsh + "mask" + kUnit}));
    EXPECT_EQ(scripts.After(), (Calls{"home: Client.db Option.ini", "run: systemd"})) << "the records stay";

    // The package comes back while its configuration files stayed: dpkg
    // calls preinst install with the old version. The service, stopped by
    // the removal, is started again (deb-systemd-invoke starts it only if it
    // is enabled); nothing of the first installation is done again.
    const Calls back = scripts.Run({"preinst install " + kVersion, "postinst configure " + kVersion}, home);
    EXPECT_EQ(UnitCalls(back), (Calls{kDsh + "unmask" + kUnit, kDsh + "--quiet was-enabled" + kUnit,
                                      kDsh + "enable" + kUnit, kReload, kDsi + "start" + kUnit}));
    EXPECT_FALSE(Called(back, "adduser --system")) << Joined(back);
    EXPECT_FALSE(Called(back, "runuser")) << Joined(back);
    EXPECT_EQ(scripts.After(), (Calls{"home: Client.db Option.ini", "run: systemd"})) << "the mark is gone";

    // Disabled before the removal: it stays disabled when the package comes back.
    scripts.Run({"prerm remove", "postrm remove"}, home);
    scripts.Disable();
    const Calls disabled =
        scripts.Run({"preinst install " + kVersion, "postinst configure " + kVersion}, home);
    EXPECT_TRUE(Called(disabled, kDsh + "update-state" + kUnit)) << Joined(disabled);
    EXPECT_FALSE(Called(disabled, kDsh + "enable")) << Joined(disabled);
}

TEST_F(Package, APurgeForgetsTheUnitAndKeepsTheRecords)
{
    ServerHome work;
    MaintainerScripts scripts(work);
    scripts.Run({"preinst install", "postinst configure"}, {});
    const Calls purge =
        scripts.Run({"prerm remove", "postrm remove", "postrm purge"}, {"Option.ini", "Client.db"});
    EXPECT_EQ(UnitCalls(purge), (Calls{kDsi + "stop" + kUnit, kReload, kDsh + "mask" + kUnit,
                                       kDsh + "purge" + kUnit, kDsh + "unmask" + kUnit}));
    // The hotel's records stay, also on purge.
    EXPECT_EQ(scripts.After(), (Calls{"home: Client.db Option.ini", "run: systemd"}));
    // Installed again after the purge, it is a first installation: enabled, not started.
    const Calls again = scripts.Run({"preinst install", "postinst configure"}, {"Option.ini", "Client.db"});
    EXPECT_EQ(UnitCalls(again), (Calls{kDsh + "unmask" + kUnit, kDsh + "--quiet was-enabled" + kUnit,
                                       kDsh + "enable" + kUnit, kReload}));
}

// Run from the package's folder (/usr/bin, here a bind mount of the unpacked
// package's in a mount namespace) without --home, lockgate keeps its files
// in /var/lib/lockgate; a copy anywhere else keeps them beside itself.
TEST_F(Package, TheInstalledProgramsHomeIsVarLibLockgate)
{
    // A port that is not there keeps --check from waiting for an encoder.
    const std::string settings = "[DoorlockOption]\nPortName=/dev/no-encoder\n";
    const std::string script = "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/lockgate && printf '" +
                               settings + "' > /var/lib/lockgate/Option.ini && mount --bind " +
                               InRoot("usr/bin") +
                               " /usr/bin && /usr/bin/lockgate --create-database; /usr/bin/lockgate --check; "
                               "[ -e /var/lib/lockgate/Client.db ] && echo made Client.db";
    std::vector<std::string> args = {"--mount", "--propagation", "private"};
    if (geteuid() != 0)
        args.push_back("--map-root-user");
    args.insert(args.end(), {"/bin/sh", "-c", script});
    const Outcome installed = RunProgram("/usr/bin/unshare", args, *work_, LibraryEnv());
    EXPECT_TRUE(Contains(Joined(installed.out), "OK   home folder /var/lib/lockgate\n"))
        << Joined(installed.out);
    EXPECT_TRUE(Contains(Joined(installed.out), "made Client.db\n"))
        << Joined(installed.out) << installed.err;

    WriteFile(InRoot("usr/bin/Option.ini"), settings);
    const Outcome unpacked = RunProgram(InRoot("usr/bin/lockgate"), {"--check"}, *work_, LibraryEnv());
    fs::remove(InRoot("usr/bin/Option.ini"));
    EXPECT_TRUE(Contains(Joined(unpacked.out), "OK   home folder " + InRoot("usr/bin") + "\n"))
        << Joined(unpacked.out);
}

// An install under a prefix of one's own puts everything under it, the
// unit and the files of /etc included, and its programs find their library
// there.
TEST(PrefixInstall, WritesNothingOutsideThePrefix)
{
    ServerHome work;
    const std::string prefix = work.Path("prefix");
    const Outcome install =
        RunProgram(CMAKE_BIN, {"--install", BUILD_TREE, "--prefix", prefix}, work, {"DESTDIR="}, 120s);
    ASSERT_EQ(install.ExitCode(), 0) << install.err;
    const std::vector<std::string> manifest =
        Lines(ReadFile(std::string(BUILD_TREE) + "/install_manifest.txt"));
    EXPECT_GT(manifest.size(), 20u);
    for (const std::string& file : manifest)
        EXPECT_EQ(file.rfind(prefix + "/", 0), 0u) << file;
    for (const std::string& line : install.out) {
        const std::size_t at = line.find(": /");
        if (line.rfind("-- ", 0) == 0 && at != std::string::npos) {
            EXPECT_EQ(line.find(prefix + "/", at), at + 2) << line;
        }
    }
    for (const char* file :
         {"etc/lockgate/lockgate-initial-password", "etc/default/lockgate",
          "lib/systemd/system/lockgate.service", "bin/lockgate", "share/man/man1/lockgate.1.gz",
          "lib/x86_64-linux-gnu/libvexacard.so.1", "include/vexacard.h"})
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
    const std::string pc = ReadFile(prefix + "/lib/x86_64-linux-gnu/pkgconfig/vexacard.pc");
    EXPECT_EQ(pc.rfind("prefix=" + prefix + "\n", 0), 0u) << pc;
    ServerHome home;
    const Outcome check =
        RunProgram(prefix + "/bin/lockgate", {"--check", "--home", home.Dir().string()}, home);
    EXPECT_TRUE(Contains(Joined(check.out),
                         "OK   driver library " + prefix + "/bin/../lib/x86_64-linux-gnu/libvexacard.so.1\n"))
        << Joined(check.out);
}

// Every option that a program's --help names, from the page that the
// package installs, which man renders without a complaint.
TEST_F(Package, EachManPageRendersAndNamesEveryOptionOfItsHelp)
{
    std::vector<std::pair<std::string, std::string>> programs = {{"lockgate", LockgateProgram()},
                                                                 {"lockgate-send", LOCKGATE_SEND_BIN},
                                                                 {"encodersim", EncodersimProgram()}};
    if (kWithWindows) {
        programs.emplace_back("lockgate-gui", LOCKGATE_GUI_BIN);
        programs.emplace_back("encoderdemo", ENCODERDEMO_BIN);
    }
    for (const auto& [name, program] : programs) {
        SCOPED_TRACE(name);
        const std::string help = Joined(RunProgram(program, {"--help"}, *work_, {"DISPLAY="}).out);
        const Outcome page = RunProgram("/usr/bin/env",
                                        {"LC_ALL=C", "MANWIDTH=300", "MAN_KEEP_FORMATTING=", "/usr/bin/man",
                                         "--warnings", "-l", InRoot("usr/share/man/man1/" + name + ".1.gz")},
                                        *work_);
        ASSERT_EQ(page.ExitCode(), 0) << page.err;
        EXPECT_EQ(page.err, "") << "man's warnings";
        const std::string text = Joined(page.out);
        EXPECT_TRUE(Contains(text, name + " - ")) << "the name line:\n" << text;
        std::set<std::string> options;
        const std::regex option(R"((^|[\s\[|(])(--[a-z][a-z0-9-]*))");
        for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
            options.insert((*it)[2]);
        EXPECT_GE(options.size(), 2u) << help;
        for (const std::string& found : options)
            EXPECT_TRUE(Contains(text, found)) << found << " is not on the page:\n" << text;
        EXPECT_TRUE(Contains(text, kVersion)) << text;
    }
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
