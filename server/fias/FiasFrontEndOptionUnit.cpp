/*
 * Reads the [FiasFrontEnd] settings, corrects two of them and tells what else keeps them from
 * being used. One key table serves both the constructor, which applies the defaults, and
 * LoadFromFile, which reads the file. Out-of-range times are replaced with a warning, while a bad
 * mode, port, host, code page, key or TLS file is only reported, by FiasSettingsProblems.
 * FiasAllowedClients works out the peers that server mode accepts and also feeds that report.
 */
#include "FiasFrontEndOptionUnit.h"

#include <arpa/inet.h>

#include <strings.h>

#include "ClientFilterUnit.h"
#include "FiasAuthUnit.h"
#include "FiasChannelUnit.h"
#include "FiasStreamUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "IniFileUnit.h"

namespace {

const char Section[] = "FiasFrontEnd";
constexpr int32_t LeastAliveSeconds = 300;

// The constructor applies the defaults given here over the class's member initialisers, so a
// default has to be changed in this table.
TSettingTable<TFiasFrontEndOption> MakeTable()
{
    using T = TFiasFrontEndOption;
    // Edited in the file only, as the other front ends' keys.
    return {
        LoadOnly(Text(Section, "Mode", &T::Mode, "client")),
        LoadOnly(Text(Section, "Host", &T::Host, "")),
        LoadOnly(Integer(Section, "Port", &T::Port, 0, 0, 65535)),
        LoadOnly(YesNo(Section, "Lrc", &T::Lrc, false)),
        LoadOnly(YesNo(Section, "Acknowledge", &T::Acknowledge, false)),
        LoadOnly(Text(Section, "CodePage", &T::CodePage, "UTF-8")),
        LoadOnly(Integer(Section, "AliveSeconds", &T::AliveSeconds, 300, LeastAliveSeconds)),
        LoadOnly(Integer(Section, "KeyTimeoutSeconds", &T::KeyTimeoutSeconds, 10, 1, 120)),
        LoadOnly(Text(Section, "AuthKeyFile", &T::AuthKeyFile, "")),
        LoadOnly(YesNo(Section, "Tls", &T::Tls, false)),
        LoadOnly(Text(Section, "Certificate", &T::Certificate, "")),
        LoadOnly(Text(Section, "PrivateKey", &T::PrivateKey, "")),
        LoadOnly(Text(Section, "CaFile", &T::CaFile, "")),
        LoadOnly(Text(Section, "AllowedClients", &T::AllowedClients, "")),
        LoadOnly(YesNo(Section, "DeclareCardSerial", &T::DeclareCardSerial, true)),
        LoadOnly(YesNo(Section, "DeclareKeyOptions", &T::DeclareKeyOptions, true)),
        LoadOnly(YesNo(Section, "DeclareSuite", &T::DeclareSuite, true)),
    };
}

// Adds at most one problem: the checks on missing names return before the files are tried, and the
// files are tried by making a TFiasTls that is not kept.
void CheckTls(const TFiasFrontEndOption& o, const std::string& home, std::vector<std::string>& problems)
{
    if (!o.Tls)
        return;
    if (o.ServerMode() && (o.Certificate.empty() || o.PrivateKey.empty())) {
        problems.push_back("TLS in server mode needs Certificate and PrivateKey in [FiasFrontEnd]");
        return;
    }
    // Both set or both empty passes; in client mode both may be empty, and then no certificate is
    // given.
    if (o.Certificate.empty() != o.PrivateKey.empty()) {
        problems.push_back("a client certificate needs both Certificate and PrivateKey in [FiasFrontEnd]");
        return;
    }
    TFiasTls::TFiles files;
    if (!o.Certificate.empty()) {
        files.Certificate = PathInHome(home, o.Certificate);
        files.PrivateKey = PathInHome(home, o.PrivateKey);
    }
    if (!o.CaFile.empty())
        files.CaFile = PathInHome(home, o.CaFile);
    std::string why;
    if (!TFiasTls::Make(o.ServerMode(), files, why))
        problems.push_back(why + ": fix the TLS files of [FiasFrontEnd]");
}

} // namespace

const TSettingTable<TFiasFrontEndOption>& FiasFrontEndKeys()
{
    static const TSettingTable<TFiasFrontEndOption> table = MakeTable();
    return table;
}

TFiasFrontEndOption::TFiasFrontEndOption(std::string fileName) : FileName(std::move(fileName))
{
    ApplySettingDefaults(*this, FiasFrontEndKeys());
}

void TFiasFrontEndOption::LoadFromFile()
{
    LoadSettings(*this, FiasFrontEndKeys(), TIniFile(FileName));
    LoadWarnings.clear();
    // The alive check is asked for at most every 5 minutes; the hotel
    // system's answer time has its own bounds.
    const struct {
        const char* Name;
        int32_t TFiasFrontEndOption::*Field;
    } bounded[] = {{"AliveSeconds", &TFiasFrontEndOption::AliveSeconds},
                   {"KeyTimeoutSeconds", &TFiasFrontEndOption::KeyTimeoutSeconds}};
    // For example, AliveSeconds=60 becomes 300 and KeyTimeoutSeconds=500 becomes 120. Both names
    // must be integer keys of MakeTable, as the lookup's result is used without a test.
    for (const auto& b : bounded) {
        const auto& key = std::get<TIntegerKey<TFiasFrontEndOption>>(
            FindSettingKey(FiasFrontEndKeys(), Section, b.Name)->Type);
        // Kept before the field is overwritten, since the warning names both the value read and
        // the one used.
        const int32_t value = this->*b.Field;
        if (key.InRange(value))
            continue;
        this->*b.Field = value < key.Min ? key.Min : key.Max;
        LoadWarnings.push_back(std::string(b.Name) + "=" + std::to_string(value) + " in [" + Section +
                               "] of " + FileName + " is outside " + std::to_string(key.Min) + ".." +
                               std::to_string(key.Max) + "; " + std::to_string(this->*b.Field) +
                               " is used instead");
    }
}

bool TFiasFrontEndOption::ServerMode() const
{
    // Case does not matter, and any other text counts as client mode; FiasSettingsProblems reports
    // a text that is neither.
    return strcasecmp(Mode.c_str(), "server") == 0;
}

std::string FiasAllowedClients(const TFiasFrontEndOption& option, std::vector<std::string>& errors)
{
    if (!option.AllowedClients.empty()) {
        // Parsed for its errors only; the text is returned unchanged even when it has some.
        TClientFilter::Parse(option.AllowedClients, &errors);
        return option.AllowedClients;
    }
    if (option.Host.empty())
        return "127.0.0.1";
    std::string why;
    std::string list;
    // Host may resolve to several addresses, and each goes into the list, joined by commas. They
    // come in host byte order, while inet_ntop wants network order, hence htonl.
    for (uint32_t address : ResolveFiasHost(option.Host, why)) {
        in_addr a{htonl(address)};
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        list += (list.empty() ? "" : ",") + std::string(text);
    }
    if (!why.empty())
        errors.push_back("Host: " + why + ", so no hotel system may connect; set AllowedClients");
    // Nothing resolved: a list that matches no peer, never one that allows all.
    return list.empty() ? "0.0.0.0/32" : list;
}

// Goes on after a problem, so that one call can report several. A Port of 0 is a problem here too,
// so On() has to be asked first where the front end may be off.
std::vector<std::string> FiasSettingsProblems(const TFiasFrontEndOption& o, const std::string& home)
{
    std::vector<std::string> problems;
    if (strcasecmp(o.Mode.c_str(), "client") != 0 && !o.ServerMode())
        problems.push_back("Mode=" + o.Mode +
                           " in [FiasFrontEnd] is neither client nor server: write client "
                           "(lockgate connects to the hotel system's interface) or server");
    if (o.Port < 1 || o.Port > 65535)
        problems.push_back("Port=" + std::to_string(o.Port) + " in [FiasFrontEnd] is no TCP port");
    if (!o.ServerMode() && o.Host.empty())
        problems.push_back("client mode needs Host in [FiasFrontEnd]: the host of the hotel system's FIAS "
                           "interface");
    std::string why;
    if (!FiasCodePageUsable(o.CodePage, why))
        problems.push_back("CodePage=" + o.CodePage + " in [FiasFrontEnd]: " + why);
    // why still holds the code page's reason if that check failed.
    why.clear();
    if (!o.AuthKeyFile.empty() && !ReadFiasAuthKey(PathInHome(home, o.AuthKeyFile), why))
        problems.push_back("AuthKeyFile in [FiasFrontEnd]: " + why);
    CheckTls(o, home, problems);
    // Only the errors are wanted here, so the list itself is dropped. AllowedClients has no part
    // in client mode and is not looked at there.
    if (o.ServerMode()) {
        std::vector<std::string> errors;
        FiasAllowedClients(o, errors);
        for (const std::string& error : errors)
            problems.push_back(error + " ([FiasFrontEnd] AllowedClients)");
    }
    return problems;
}
