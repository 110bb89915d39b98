/*
 * Reads the front end's settings from an ini file into one option object. LoadFromFile fills the
 * fixed section through a table of keys that is built once, then walks the section names and adds
 * one encoder per matching section. Relative file names stay as written in the settings and are
 * joined to a home folder when a caller asks PathInHome.
 */
#include "HttpFrontEndOptionUnit.h"

#include <cctype>

#include "IniFileUnit.h"

namespace {

const char Section[] = "HttpFrontEnd";
const char EncoderPrefix[] = "Encoder.";

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
    // Checked first, so that the loop never indexes past the end of text.
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

TSettingTable<THttpFrontEndOption> MakeTable()
{
    using T = THttpFrontEndOption;
    auto appKey = LoadOnly(Text(Section, "AppKey", &T::AppKey, ""));
    std::get<TTextKey<T>>(appKey.Type).Secret = true;
    return {
        LoadOnly(Integer(Section, "Port", &T::Port, 0, 0, 65535)),
        LoadOnly(Text(Section, "Certificate", &T::Certificate, "")),
        LoadOnly(Text(Section, "PrivateKey", &T::PrivateKey, "")),
        LoadOnly(YesNo(Section, "AllowPlainHttp", &T::AllowPlainHttp, false)),
        appKey,
        LoadOnly(Text(Section, "TokenFile", &T::TokenFile, "")),
    };
}

} // namespace

const TSettingTable<THttpFrontEndOption>& HttpFrontEndKeys()
{
    static const TSettingTable<THttpFrontEndOption> table = MakeTable();
    return table;
}

void THttpFrontEndOption::LoadFromFile()
{
    const TIniFile ini(FileName);
    LoadSettings(*this, HttpFrontEndKeys(), ini);
    // A second load replaces the list instead of adding to it.
    Encoders.clear();
    const std::string prefix = EncoderPrefix;
    for (const std::string& section : ini.ReadSections()) {
        // A bare "Encoder." carries no id and is skipped; "encoder.Lobby" matches and gives the id
        // "Lobby", its letter case kept.
        if (!StartsWithIgnoringCase(section, prefix) || section.size() == prefix.size())
            continue;
        TEncoderOption encoder;
        encoder.Id = section.substr(prefix.size());
        encoder.Settings.PortName = ini.ReadString(section, "PortName", "COM1");
        encoder.Settings.PinCode = ini.ReadString(section, "PinCode", "");
        encoder.Settings.Sector = ini.ReadInteger(section, "Sector", 0);
        Encoders.push_back(encoder);
    }
}

std::string PathInHome(const std::string& home, const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return name;
    return home + "/" + name;
}
