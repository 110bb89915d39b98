/*
 * Loads the HTTPS front end's settings from the ini file: the fixed keys through a table that is
 * built once, and the encoders by going through the section names. HotelIds and PathInHome then
 * turn raw setting texts into usable values.
 */
#include "HttpFrontEndOptionUnit.h"

#include <cctype>

#include "IniFileUnit.h"

namespace {

const char Section[] = "HttpFrontEnd";
const char EncoderPrefix[] = "Encoder.";

// The casts to unsigned char are needed because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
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
    // Built apart from the list so that its Secret mark can be set before it is copied in.
    auto appKey = LoadOnly(Text(Section, "AppKey", &T::AppKey, ""));
    std::get<TTextKey<T>>(appKey.Type).Secret = true;
    // The first number of each Integer entry repeats the field's initial value in the class, so
    // change both together.
    return {
        LoadOnly(Integer(Section, "Port", &T::Port, 0, 0, 65535)),
        LoadOnly(Text(Section, "Certificate", &T::Certificate, "")),
        LoadOnly(Text(Section, "PrivateKey", &T::PrivateKey, "")),
        LoadOnly(YesNo(Section, "AllowPlainHttp", &T::AllowPlainHttp, false)),
        appKey,
        LoadOnly(Text(Section, "TokenFile", &T::TokenFile, "")),
        LoadOnly(Text(Section, "HotelId", &T::HotelId, "")),
        LoadOnly(Text(Section, "AllowedClients", &T::AllowedClients, "")),
        LoadOnly(Integer(Section, "MaxConnections", &T::MaxConnections, 256, 1, 100000)),
        LoadOnly(Integer(Section, "MaxConnectionsPerClient", &T::MaxConnectionsPerClient, 16, 1, 100000)),
        LoadOnly(Integer(Section, "HandshakeSeconds", &T::HandshakeSeconds, 10, 1, 300)),
        LoadOnly(Integer(Section, "RequestSeconds", &T::RequestSeconds, 10, 1, 300)),
    };
}

} // namespace

const TSettingTable<THttpFrontEndOption>& HttpFrontEndKeys()
{
    // Built on the first call, which C++ makes thread-safe; later calls return the same table.
    static const TSettingTable<THttpFrontEndOption> table = MakeTable();
    return table;
}

void THttpFrontEndOption::LoadFromFile()
{
    const TIniFile ini(FileName);
    LoadSettings(*this, HttpFrontEndKeys(), ini);
    // Emptied first, so that loading again replaces the encoders instead of adding them twice.
    Encoders.clear();
    const std::string prefix = EncoderPrefix;
    for (const std::string& section : ini.ReadSections()) {
        // The prefix matches in any letter case; a section named just "Encoder." has no id and is
        // passed over.
        if (!StartsWithIgnoringCase(section, prefix) || section.size() == prefix.size())
            continue;
        TEncoderOption encoder;
        // The id keeps its spelling: [encoder.Desk1] gives "Desk1".
        encoder.Id = section.substr(prefix.size());
        encoder.Settings.PortName = ini.ReadString(section, "PortName", "COM1");
        encoder.Settings.PinCode = ini.ReadString(section, "PinCode", "");
        encoder.Settings.Sector = ini.ReadInteger(section, "Sector", 0);
        Encoders.push_back(encoder);
    }
}

// Cuts at commas and trims spaces and tabs: "A1, ,B2" gives "A1" and "B2", the blank middle piece
// being dropped. An empty HotelId gives an empty list.
std::vector<std::string> THttpFrontEndOption::HotelIds() const
{
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start <= HotelId.size()) {
        std::size_t comma = HotelId.find(',', start);
        // The last piece has no comma, so the end of the text stands in; start then becomes size +
        // 1, which ends the loop.
        if (comma == std::string::npos)
            comma = HotelId.size();
        const std::string id = HotelId.substr(start, comma - start);
        const std::size_t first = id.find_first_not_of(" \t");
        if (first != std::string::npos)
            ids.push_back(id.substr(first, id.find_last_not_of(" \t") - first + 1));
        start = comma + 1;
    }
    return ids;
}

// An empty name yields home with a slash, not an empty path, so a caller must test for an unset
// setting beforehand.
std::string PathInHome(const std::string& home, const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return name;
    return home + "/" + name;
}
