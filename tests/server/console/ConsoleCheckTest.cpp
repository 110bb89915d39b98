/*
 * Each case writes an Option.ini into a temporary home, runs the installation check on it and
 * looks for an expected line about the console. The checks that reach beyond the settings are
 * switched off, so the result depends on the file's text alone.
 */
#include <gtest/gtest.h>

#include "SelfCheckUnit.h"
#include "TempDir.h"

namespace {

// The --check lines that name [Console] or the console, as OK/FAIL texts.
std::vector<std::string> ConsoleLines(const std::string& options)
{
    testsupport::TTempDir home("lockgate-console-check");
    testsupport::WriteFileBytes(home.File("Option.ini"), options);
    TCheckScope scope;
    // Leaves out the encoder, the record store, the port and the room key front end, which a bare
    // temporary folder does not provide.
    scope.AskEncoder = scope.RecordStore = scope.TcpPort = scope.RoomKeyFrontEnd = false;
    std::vector<std::string> lines;
    for (const TCheckLine& line : CheckInstallation(home.Path(), scope))
        if (line.Text.find("onsole") != std::string::npos)
            lines.push_back((line.Ok ? "OK " : "FAIL ") + line.Text);
    return lines;
}

// Matches a part of a line, so cases can leave out the wording that follows.
bool Has(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(ConsoleCheck, NamesWhatKeepsTheConsoleFromServing)
{
    struct TCase {
        const char* Name;
        std::string Options;
        std::string Expected;
    };
    // The common base has a password and a port but neither a certificate nor leave for plain
    // HTTP, so by itself it must fail.
    const std::string on = "[SysOption]\nPassword=secret\n[Console]\nPort=8444\n";
    const TCase cases[] = {
        {"off", "[Console]\nPort=0\n", "OK console: off"},
        {"no certificate", on, "FAIL setting [Console] Certificate or PrivateKey is empty"},
        {"plain loopback", on + "AllowPlainHttp=1\n", "OK console: plain HTTP on 127.0.0.1 only"},
        {"mistyped list", on + "AllowPlainHttp=1\nAllowedClients=10.0.0.300\n",
         "FAIL setting [Console] AllowedClients: \"10.0.0.300\""},
        {"port out of range", "[Console]\nPort=70000\nAllowPlainHttp=1\n",
         "FAIL setting [Console] Port=70000 lies outside"},
        {"missing certificate file", on + "Certificate=cert.pem\nPrivateKey=key.pem\n", "FAIL "},
        {"empty password", "[SysOption]\nPassword=\n[Console]\nPort=8444\nAllowPlainHttp=1\n",
         "FAIL the administrator password is empty, so the console signs nobody in"},
    };
    for (const TCase& c : cases)
        EXPECT_TRUE(Has(ConsoleLines(c.Options), c.Expected)) << c.Name;
    // Guards against a check that also complains about valid settings, which the cases above would
    // not notice.
    EXPECT_FALSE(Has(ConsoleLines(on + "AllowPlainHttp=1\n"), "FAIL")) << "a console set up right";
}

} // namespace
