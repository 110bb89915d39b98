/*
 * Builds the report lines of a configuration check for the FIAS front end, each a pass or fail
 * flag with a text that tells the operator what to change. CheckFiasFrontEnd goes from cheap to
 * dependent: a front end that is off gives one line, faulty settings give only their problems, and
 * just a clean set goes on to the port, room map and encoder checks. Each of those yields one
 * line, and a failure in its line does not stop the next.
 */
#include "FiasCheckUnit.h"

#include <cerrno>

#include "FiasStreamUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "RoomMapUnit.h"

namespace {

std::string Summary(const TFiasFrontEndOption& o)
{
    std::string text = "FIAS front end: " + std::string(o.ServerMode() ? "server" : "client") +
                       " mode, code page " + o.CodePage + (o.Lrc ? ", LRC" : ", no LRC") +
                       (o.Acknowledge ? ", acknowledgement" : ", no acknowledgement") +
                       (o.Tls ? ", TLS" : "");
    if (!o.AuthKeyFile.empty())
        text += ", connection authentication";
    return text;
}

// Tries the link the way the mode will use it: server mode listens on the port, client mode
// connects to the host with a limit of 3 seconds. Only success matters, and neither result is
// kept.
TCheckLine CheckPeer(const TFiasFrontEndOption& o, const std::string& listenAddress)
{
    const auto port = static_cast<uint16_t>(o.Port);
    std::string why;
    if (o.ServerMode()) {
        const std::string key = "FIAS port " + std::to_string(port) + " ([FiasFrontEnd] Port)";
        if (ListenFias(listenAddress, port, why))
            return {true, key + " is free"};
        return {false, key + ": " + why +
                           "; another program (a lockgate already running?) holds it: stop it, "
                           "or choose another Port"};
    }
    std::string peer;
    const std::string name = "FIAS interface " + o.Host + ":" + std::to_string(port);
    if (ConnectFias(o.Host, port, std::chrono::milliseconds(3000), peer, why))
        return {true, name + " (" + peer + ") takes connections"};
    return {false, name + " cannot be reached (" + why +
                       "): check Host and Port in [FiasFrontEnd] and that the hotel system's interface runs"};
}

TCheckLine CheckRooms(const std::string& home)
{
    const std::string path = home + "/RoomMap.csv";
    // A map that fails to load arrives as an exception; it becomes a failed line here, so the
    // encoder check still runs.
    try {
        const TRoomMap map = TRoomMap::Load(path);
        return {true, "room map " + path + ": " + std::to_string(map.Size()) + " room(s)"};
    } catch (const std::exception& e) {
        return {false,
                std::string(e.what()) +
                    ": the FIAS front end turns the hotel system's room numbers (RN) into card codes with "
                    "it; write one line roomId,building,floor,room per room"};
    }
}

TCheckLine CheckEncoders(const std::string& home)
{
    // The encoders come from the HTTP front end's option class, so both front ends name the same
    // [Encoder.<id>] sections.
    THttpFrontEndOption encoders(home + "/Option.ini");
    encoders.LoadFromFile();
    if (encoders.Encoders.empty())
        return {false, "no [Encoder.<id>] section in " + home +
                           "/Option.ini: add one per encoder the hotel system names in KC, with PortName, "
                           "PinCode and Sector"};
    std::string ids;
    for (const TEncoderOption& encoder : encoders.Encoders)
        ids += (ids.empty() ? "" : ", ") + encoder.Id;
    return {true, "FIAS encoders (KC): " + ids};
}

} // namespace

std::vector<TCheckLine> CheckFiasFrontEnd(const TFiasFrontEndOption& o, const std::string& home,
                                          const std::string& listenAddress, bool network)
{
    if (!o.On())
        return {{true, "FIAS front end: off ([FiasFrontEnd] has no Port)"}};
    std::vector<TCheckLine> lines;
    const std::vector<std::string> problems = FiasSettingsProblems(o, home);
    for (const std::string& problem : problems)
        lines.push_back({false, "FIAS front end: " + problem});
    // The checks below use these settings, so their results would mean little while one is known
    // to be wrong.
    if (!problems.empty())
        return lines;
    lines.push_back({true, Summary(o)});
    // The key file is not opened here: the line rests on FiasSettingsProblems having reported
    // nothing above.
    if (!o.AuthKeyFile.empty())
        lines.push_back({true, "FIAS key file " + PathInHome(home, o.AuthKeyFile) +
                                   ": a key of 16 bytes, readable by its owner only"});
    // Without network the report is made from settings and files alone, with no port opened and no
    // connection tried.
    if (network)
        lines.push_back(CheckPeer(o, listenAddress));
    lines.push_back(CheckRooms(home));
    lines.push_back(CheckEncoders(home));
    return lines;
}
