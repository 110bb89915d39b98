// [FiasFrontEnd] in Option.ini: the defaults, the values read, the least
// alive interval, and the settings' report for --check.
#include <gtest/gtest.h>

#include "FiasFrontEndOptionUnit.h"
#include "FiasFrontEndUnit.h"
#include "TempDir.h"

namespace {

TEST(FiasSettings, MissingKeysTakeTheirDefaultsAndTheFrontEndIsOff)
{
    testsupport::TTempDir dir("lockgate-fias-settings");
    // The file is there but has no section for the front end, so what follows are the defaults,
    // not the result of a failed read.
    testsupport::WriteFileBytes(dir.File("Option.ini"), "[SysOption]\nWriteLog=1\n");
    TFiasFrontEndOption o(dir.File("Option.ini"));
    o.LoadFromFile();
    // Mode has a default, so a mode alone does not turn the front end on.
    EXPECT_FALSE(o.On());
    EXPECT_FALSE(o.ServerMode());
    EXPECT_EQ(o.Mode, "client");
    EXPECT_EQ(o.Host, "");
    EXPECT_FALSE(o.Lrc);
    EXPECT_FALSE(o.Acknowledge);
    EXPECT_EQ(o.CodePage, "UTF-8");
    EXPECT_EQ(o.AliveSeconds, 300);
    EXPECT_EQ(o.KeyTimeoutSeconds, 10);
    EXPECT_FALSE(o.Tls);
    EXPECT_TRUE(o.DeclareCardSerial && o.DeclareKeyOptions && o.DeclareSuite);
    EXPECT_TRUE(o.LoadWarnings.empty());
}

TEST(FiasSettings, TheFilesValuesAreReadAndBoundedOnesKeptInTheirBounds)
{
    testsupport::TTempDir dir("lockgate-fias-settings");
    // Two values lie outside their bounds: AliveSeconds=60 is raised to the least, 300, and
    // KeyTimeoutSeconds=500 is lowered to the most, 120. Mode is written with a capital and is
    // still taken as server mode.
    testsupport::WriteFileBytes(dir.File("Option.ini"), "[FiasFrontEnd]\n"
                                                        "Mode=Server\nHost=pms.hotel.lan\nPort=5010\nLrc=1\n"
                                                        "Acknowledge=1\nCodePage=GBK\nAliveSeconds=60\n"
                                                        "KeyTimeoutSeconds=500\nAuthKeyFile=fias.key\nTls=1\n"
                                                        "Certificate=c.pem\nPrivateKey=k.pem\nCaFile=ca.pem\n"
                                                        "AllowedClients=10.1.0.0/16\nDeclareCardSerial=0\n"
                                                        "DeclareKeyOptions=0\nDeclareSuite=0\n");
    TFiasFrontEndOption o(dir.File("Option.ini"));
    o.LoadFromFile();
    EXPECT_TRUE(o.On());
    EXPECT_TRUE(o.ServerMode());
    EXPECT_EQ(o.Host, "pms.hotel.lan");
    EXPECT_EQ(o.Port, 5010);
    EXPECT_TRUE(o.Lrc && o.Acknowledge && o.Tls);
    EXPECT_EQ(o.CodePage, "GBK");
    EXPECT_EQ(o.AliveSeconds, 300);
    EXPECT_EQ(o.KeyTimeoutSeconds, 120);
    EXPECT_EQ(o.AuthKeyFile, "fias.key");
    EXPECT_EQ(o.CaFile, "ca.pem");
    EXPECT_EQ(o.AllowedClients, "10.1.0.0/16");
    EXPECT_FALSE(o.DeclareCardSerial || o.DeclareKeyOptions || o.DeclareSuite);
    // One warning for each value moved to its bound; the ASSERT guards the index below.
    ASSERT_EQ(o.LoadWarnings.size(), 2u);
    EXPECT_EQ(o.LoadWarnings[0], "AliveSeconds=60 in [FiasFrontEnd] of " + dir.File("Option.ini") +
                                     " is outside 300..2147483647; 300 is used instead");

    // What the settings ask of the link.
    const TFiasFrontEndSettings s = FiasFrontEndSettings(o, dir.Path(), "", "1.2");
    // The link gets the corrected values, 300 and 120 seconds, not those of the file.
    EXPECT_TRUE(s.Link.ServerRole);
    EXPECT_TRUE(s.Link.Channel.Lrc && s.Link.Channel.Acknowledge);
    EXPECT_EQ(s.Link.Channel.CodePage, "GBK");
    EXPECT_EQ(s.Link.Timings.AliveInterval, std::chrono::seconds(300));
    EXPECT_EQ(s.Link.KeyTimeout, std::chrono::seconds(120));
    EXPECT_EQ(s.Link.Version, "1.2");
    EXPECT_FALSE(s.Link.DeclareCardSerial);
    // The description follows what is declared.
    const auto description = FiasDescription(s.Link, EncodeDateTime({2026, 3, 10, 8, 0, 1, 0}), "");
    // LD, four LRs and LA. The time 08:00:01 given above is in both LD and LA as TI080001, and V#
    // carries the version passed to FiasFrontEndSettings.
    ASSERT_EQ(description.size(), 6u);
    EXPECT_EQ(FormatFiasRecord(description[0]), "LD|DA260310|TI080001|V#1.2|IFDL|RT128|");
    // After FL the field ids stand without separators, two characters each: KC, KT, RN, WS, G# and
    // so on. A change to the declared fields or their order changes this text.
    EXPECT_EQ(FormatFiasRecord(description[1]), "LR|RIKR|FLKCKTRNWSG#GAGDDTGNDATI|");
    EXPECT_EQ(FormatFiasRecord(description[3]), "LR|RIKA|FLASCTKCWSG#DATI|");
    EXPECT_EQ(FormatFiasRecord(description[5]), "LA|DA260310|TI080001|");
}

TEST(FiasSettings, TheReportNamesEveryKeyOfTheSection)
{
    // No file is loaded and the path does not exist: the report must list the keys even when no
    // file sets them.
    TFiasFrontEndOption o;
    std::vector<std::string> names;
    for (const TSettingReport& line :
         ReportSettings(o, FiasFrontEndKeys(), TIniFile("/nonexistent/Option.ini")))
        names.push_back(line.Name);
    // Names and order are both compared, so a key added to FiasFrontEndKeys must be added here in
    // the same place.
    EXPECT_EQ(names, (std::vector<std::string>{"Mode", "Host", "Port", "Lrc", "Acknowledge", "CodePage",
                                               "AliveSeconds", "KeyTimeoutSeconds", "AuthKeyFile", "Tls",
                                               "Certificate", "PrivateKey", "CaFile", "AllowedClients",
                                               "DeclareCardSerial", "DeclareKeyOptions", "DeclareSuite"}));
}

} // namespace
