/*
 * Runs the FIAS front end according to Option.ini and RoomMap.csv. Start reads the settings,
 * builds the issuer desk and then the front end that works on it; Stop takes them down in the
 * opposite order. The settings last read stay in lastRead_, against which Reload compares a fresh
 * reading. Reload only reports differences and leaves a running front end as it is.
 */
#include "FiasServiceUnit.h"

#include <ostream>

#include "CardIssuerUnit.h"
#include "FiasFrontEndUnit.h"
#include "FiasIssuerDeskUnit.h"
#include "IniFileUnit.h"
#include "LogFileUnit.h"
#include "RoomMapUnit.h"
#include "lockgate_version.h"

namespace {

// Only these four values count as a change for Reload; a further encoder setting has to be
// compared here to be reported.
bool SameEncoder(const TEncoderOption& a, const TEncoderOption& b)
{
    return a.Id == b.Id && a.Settings.PortName == b.Settings.PortName &&
           a.Settings.PinCode == b.Settings.PinCode && a.Settings.Sector == b.Settings.Sector;
}

// Compares by position, so the same encoders in another order count as changed.
bool SameEncoders(const std::vector<TEncoderOption>& a, const std::vector<TEncoderOption>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameEncoder(a[i], b[i]))
            return false;
    return true;
}

} // namespace

TFiasService::TFiasService(std::string home, std::string listenAddress, const TCardIssuer& issuer)
    : home_(std::move(home)), listenAddress_(std::move(listenAddress)), issuer_(issuer)
{
}

TFiasService::~TFiasService()
{
    Stop();
}

TFiasService::TRead TFiasService::ReadSettings() const
{
    TRead read{TFiasFrontEndOption(home_ + "/Option.ini"), {}};
    read.Section.LoadFromFile();
    // Reads the same file a second time through the HTTP front end's option, of which only the
    // encoder list is kept.
    THttpFrontEndOption sections(home_ + "/Option.ini");
    sections.LoadFromFile();
    read.Encoders = sections.Encoders;
    return read;
}

void TFiasService::Start(std::ostream& out, std::ostream& err)
{
    // A repeated Start must take down the old front end before the desk it uses is replaced below.
    Stop();
    // Stored before the On check, so Reload has something to compare with even when the front end
    // is switched off.
    lastRead_ = ReadSettings();
    const TRead& read = *lastRead_;
    if (!read.Section.On())
        return;
    std::string why;
    TRoomMap rooms;
    try {
        rooms = TRoomMap::Load(home_ + "/RoomMap.csv");
    } catch (const std::exception& e) {
        why = std::string(e.what()) + ": the hotel system's room numbers (RN) are found in it";
    }
    // Checked only when the room map loaded, so the first reason found is the one reported.
    if (why.empty() && read.Encoders.empty())
        why = "no [Encoder.<id>] section in " + home_ +
              "/Option.ini: add one per encoder the hotel system names in KC, with PortName, PinCode and "
              "Sector";
    if (!why.empty()) {
        LogTo(issuer_.Log(), "FIAS: the FIAS front end is not started: " + why, TLogLevel::Error);
        err << "lockgate: FIAS key link not started: " << why << std::endl;
        return;
    }
    desk_ = std::make_unique<TFiasIssuerDesk>(issuer_, std::move(rooms), read.Encoders,
                                              VexaEncoderDevices(issuer_), read.Section.DeclareCardSerial);
    TFiasFrontEndSettings settings =
        FiasFrontEndSettings(read.Section, home_, listenAddress_, LOCKGATE_VERSION);
    // Holds out by reference: the stream must live as long as the front end may call this.
    settings.Started = [&out](const std::string& line) { out << line << std::endl; };
    frontEnd_ = std::make_unique<TFiasFrontEnd>(std::move(settings), issuer_.Log(), *desk_);
    StartFiasFrontEnd(*frontEnd_, err);
    // An empty Why() means the start succeeded. Otherwise both objects go, the front end first
    // because it was given the desk by reference.
    if (frontEnd_->Why().empty())
        return;
    frontEnd_.reset();
    desk_.reset();
}

// The front end is stopped and destroyed before the desk is closed, so it never outlives the desk
// it refers to. The null checks allow calls before Start and repeated ones, as from the
// destructor.
void TFiasService::Stop()
{
    if (frontEnd_)
        frontEnd_->Stop();
    frontEnd_.reset();
    if (desk_)
        desk_->Close();
    desk_.reset();
}

std::vector<std::string> TFiasService::Reload()
{
    // Without an earlier Start there is nothing to compare with.
    if (!lastRead_)
        return {};
    TRead fresh = ReadSettings();
    const TIniFile ini(fresh.Section.FileName);
    const auto was = ReportSettings(lastRead_->Section, FiasFrontEndKeys(), ini);
    const auto now = ReportSettings(fresh.Section, FiasFrontEndKeys(), ini);
    std::vector<std::string> lines;
    // Both lists come from the same keys, so equal positions mean the same setting.
    for (std::size_t i = 0; i < was.size() && i < now.size(); ++i)
        if (was[i].Value != now[i].Value)
            lines.push_back("[FiasFrontEnd] " + was[i].Name + " " + was[i].Value + " -> " + now[i].Value +
                            ": needs a restart of lockgate");
    if (!SameEncoders(lastRead_->Encoders, fresh.Encoders))
        lines.push_back(
            "the [Encoder.<id>] sections changed: the FIAS front end needs a restart of lockgate");
    for (const std::string& line : lines)
        LogTo(issuer_.Log(), "FIAS: " + line, TLogLevel::Warning);
    // The fresh reading becomes the new basis, so the next Reload reports a change only once; from
    // then on lastRead_ may differ from what the front end was started with.
    lastRead_ = std::move(fresh);
    return lines;
}
