/*
 * Reports the state of three front ends each time it is asked, combining the ports read from
 * Option.ini once, at construction, with live figures from the running objects. A front end
 * without a running object is still listed, with its configured port and as not accepting. The
 * listener pointer can change at run time and is shared under a mutex; the other two pointers are
 * fixed.
 */
#include "FrontEndWatchUnit.h"

#include <chrono>

#include "FiasFrontEndOptionUnit.h"
#include "FiasServiceUnit.h"
#include "HttpFrontEndOptionUnit.h"
#include "HttpFrontEndUnit.h"
#include "ListenerUnit.h"
#include "SysOptionUnit.h"

namespace {

// A request in its handler for this long is stuck (as the service's watchdog
// takes it): the listener then accepts no more in practice.
constexpr auto StuckAfter = std::chrono::seconds(120);

} // namespace

TFrontEndWatch::TFrontEndWatch(const std::string& home, const THttpFrontEnd* roomKeys,
                               const TFiasService* fias)
    : roomKeys_(roomKeys), fias_(fias)
{
    const std::string ini = home + "/Option.ini";
    TSysOption sys(ini);
    sys.LoadFromFile();
    xmlPort_ = sys.DoorlockPortNo;
    THttpFrontEndOption http(ini);
    http.LoadFromFile();
    httpsPort_ = http.Port;
    TFiasFrontEndOption fiasOption(ini);
    fiasOption.LoadFromFile();
    fiasPort_ = fiasOption.Port;
}

void TFrontEndWatch::SetListener(const TListener* listener)
{
    // Waits while Now is still calling the old listener, so its owner must pass null here before
    // destroying it.
    TMutexLock lock(mutex_);
    listener_ = listener;
}

std::vector<TFrontEndStatus> TFrontEndWatch::Now() const
{
    std::vector<TFrontEndStatus> all;
    {
        TMutexLock lock(mutex_);
        TFrontEndStatus xml{"xml", "XML (TCP)", true, false, xmlPort_, 0, 0};
        if (listener_) {
            xml.Accepting = listener_->Active() && listener_->Responsive(StuckAfter);
            // A listener that reports port 0 is shown with the configured port instead.
            xml.Port = listener_->Port() ? listener_->Port() : xmlPort_;
            xml.Open = listener_->OpenConnections();
            xml.RefusedLastHour = listener_->RefusedLastHour();
        }
        all.push_back(xml);
    }
    TFrontEndStatus https{"https", "HTTPS 房卡", httpsPort_ != 0, false, httpsPort_, 0, 0};
    if (roomKeys_ && roomKeys_->Serving()) {
        https.Accepting = true;
        https.Port = roomKeys_->Port();
        https.Open = roomKeys_->OpenConnections();
        https.RefusedLastHour = roomKeys_->RefusedLastHour();
    }
    all.push_back(https);
    all.push_back({"fias", "FIAS", fiasPort_ != 0, fias_ && fias_->Running(), fiasPort_, 0, 0});
    return all;
}
