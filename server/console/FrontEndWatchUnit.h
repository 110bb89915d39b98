#pragma once
// What the console shows and measures of the other front ends: the XML
// listener, the room-key front end and the FIAS front end, each as it stands
// when asked. The programs make the front ends; the watch only looks.
#include <cstdint>
#include <string>
#include <vector>

#include "ConsolePagesUnit.h"
#include "MutexUnit.h"

class TFiasService;
class THttpFrontEnd;
class TListener;

class TFrontEndWatch {
public:
    // home: where Option.ini says which front ends are set up; roomKeys,
    // fias: null when the program has none. They must outlive the watch's use.
    TFrontEndWatch(const std::string& home, const THttpFrontEnd* roomKeys, const TFiasService* fias);
    // The listener while it exists (null once it is gone): the window makes
    // and ends its own.
    void SetListener(const TListener* listener);
    std::vector<TFrontEndStatus> Now() const;

private:
    const THttpFrontEnd* const roomKeys_;
    const TFiasService* const fias_;
    int xmlPort_ = 0, httpsPort_ = 0, fiasPort_ = 0;
    mutable TMutex mutex_;
    const TListener* listener_ GUARDED_BY(mutex_) = nullptr;
};
