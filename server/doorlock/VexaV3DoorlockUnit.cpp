#include "VexaV3DoorlockUnit.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "SerialPortListUnit.h"
#include "vexacard_bind.h"

namespace {

// An adapter's operation lock: one holder at a time, as a timed mutex, but
// a waiter whose adapter stops (its flag set, then Wake) is sent away at
// once. OpenPort and ClosePort still take it, stopping or not.
class TOperationLock {
public:
    void lock()
    {
        std::unique_lock hold(mutex_);
        freed_.wait(hold, [this] { return !held_; });
        held_ = true;
    }
    // False when the wait ran out or the flag was set.
    bool try_lock_for(std::chrono::milliseconds wait, const std::atomic<bool>& stopping)
    {
        std::unique_lock hold(mutex_);
        if (!freed_.wait_for(hold, wait, [&] { return !held_ || stopping; }) || stopping)
            return false;
        held_ = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard hold(mutex_);
            held_ = false;
        }
        freed_.notify_all();
    }
    void Wake()
    {
        std::lock_guard hold(mutex_);
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

// One lock for the door-lock interface's adapters. OpenPort and ClosePort
// replace and free the handle that a card operation is using, so every use
// of the handle is made under it. The status read after a failed call needs
// no lock of ours: the library keeps the last status per thread. Holding the
// lock costs nothing, since the library runs one card operation per port at
// a time anyway. An adapter of its own encoder has a lock of its own instead
// (Driver::ownMutex). Where it stands among the other locks: the lock order
// in MessageHandlerUnit.h.
TOperationLock DriverMutex;
// Made by OpenPort, released by ClosePort; shared by every adapter object
// without a handle of its own.
DriverHandle* TheDriverHandle = nullptr;

std::mutex DialogMutex;
std::function<void()> OptionsDialog;

const char StoppingText[] = "lockgate is stopping; the card operation was not begun";

// Why an operation did not get the encoder in time.
std::string BusyText(std::chrono::milliseconds waited)
{
    return "the encoder stayed busy with other cards for " + std::to_string(waited.count() / 1000) + "." +
           std::to_string(waited.count() % 1000 / 100) +
           " s (EncoderWaitSeconds); the request is not kept waiting";
}

GuestCardRecord RecordOf(const TGuestCard& card)
{
    const TDateTimeParts start = DecodeDateTime(card.StartTime);
    const TDateTimeParts end = DecodeDateTime(card.EndTime);
    GuestCardRecord record{};
    record.CardType = 0;
    record.StartYear = start.Year;
    record.StartMonth = start.Month;
    record.StartDay = start.Day;
    record.StartHour = start.Hour;
    record.StartMinute = start.Minute;
    record.SequenceInMinute = 0;
    record.BuildingNo = card.Room.BuildingNo;
    record.FloorNo = card.Room.FloorNo;
    record.RoomNo = card.Room.RoomNo;
    record.LostFlag = card.IsCopy ? 0 : 1;
    record.EndYear = end.Year;
    record.EndMonth = end.Month;
    record.EndDay = end.Day;
    record.EndHour = end.Hour;
    record.EndMinute = end.Minute;
    return record;
}

std::optional<TDateTime> CardTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute)
{
    try {
        return EncodeDateTime({year, month, day, hour, minute, 0, 0});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

struct TVexaV3Doorlock::Driver : vexacard::CardFunctions {
    explicit Driver(TAdapterContext c)
        : context(std::move(c)), settings(context.Encoder), encoderWait(context.EncoderWait.count())
    {
    }

    const TAdapterContext context;
    void* library = nullptr;
    // Not one of the seven: a driver without it answers no serial number.
    decltype(&::GetMifareCardPhyID) CardSerial = nullptr;
    std::string loadError;
    // Guarded by Mutex(): the settings of the next OpenPort, and the port
    // the current handle was made for (what a failed open is reported on).
    TEncoderSettings settings;
    std::string handlePort;
    DriverHandle* ownHandle = nullptr;
    TOperationLock ownMutex;

    TOperationLock& Mutex() { return context.OwnHandle ? ownMutex : DriverMutex; }
    std::atomic<bool> stopping{false};
    std::atomic<std::chrono::milliseconds::rep> encoderWait; // context.EncoderWait until set again
    // The operation lock for a card operation, given up after the encoder
    // wait or at a stop; then the lock is not held and busy tells why.
    std::unique_lock<TOperationLock> CardTurn(std::string& busy)
    {
        const std::chrono::milliseconds wait(encoderWait.load());
        std::unique_lock lock(Mutex(), std::defer_lock);
        if (Mutex().try_lock_for(wait, stopping))
            lock = std::unique_lock(Mutex(), std::adopt_lock);
        else
            busy = stopping ? StoppingText : BusyText(wait);
        return lock;
    }
    DriverHandle*& Handle() { return context.OwnHandle ? ownHandle : TheDriverHandle; }

    bool Loaded() const { return loadError.empty(); }
    void Load(const std::vector<std::string>& names);
    // The library's failure for the call that just failed; the caller holds Mutex().
    TDeviceResult Failure() const;
    // The result of a card operation made under the turn lock; logs a failure.
    TDeviceResult Ended(bool turnHeld, const std::string& busy, bool succeeded, const char* failedText) const;
    void Log(const std::string& text, TLogLevel level = TLogLevel::Info) const
    {
        LogTo(context.Log, text, level);
    }
};

void TVexaV3Doorlock::Driver::Load(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library)
            break;
        const char* why = dlerror();
        loadError = why ? why : "cannot load " + name;
    }
    if (!library) {
        if (loadError.empty())
            loadError = "no driver library named";
        return;
    }
    loadError.clear();
    if (const char* missing = vexacard::BindCardFunctions(library, *this))
        loadError = std::string("the driver library has no function ") + missing;
    CardSerial = reinterpret_cast<decltype(&::GetMifareCardPhyID)>(dlsym(library, "GetMifareCardPhyID"));
}

TDeviceResult TVexaV3Doorlock::Driver::Failure() const
{
    if (!Loaded())
        return {TDeviceResult::TKind::Failed, loadError, -1, {}};
    const int32_t code = GetLastErrno();
    char buffer[129] = {};
    StrErrno(code, buffer, 127);
    std::string text(buffer, strnlen(buffer, sizeof buffer));
    // The driver has one status for every failed open; what lies at the
    // port's path tells a missing port from one this user may not open.
    if (code == VEXACARD_OPEN_PORT_FAILURE) {
        const std::string problem = PortProblemText(handlePort, InspectSerialPort(handlePort));
        if (!problem.empty())
            text += " (" + problem + ")";
    }
    return {TDeviceResult::TKind::Failed, text, code, EncoderAdvice(code)};
}

TDeviceResult TVexaV3Doorlock::Driver::Ended(bool turnHeld, const std::string& busy, bool succeeded,
                                             const char* failedText) const
{
    TDeviceResult result = TDeviceResult::Done();
    if (!turnHeld)
        result = {TDeviceResult::TKind::Busy, busy, -1, {}};
    else if (!Loaded())
        result = {TDeviceResult::TKind::Failed, loadError, -1,
                  "the encoder's driver library could not be loaded: reinstall lockgate's libvexacard1"};
    else if (!succeeded)
        result = Failure();
    if (!result.Ok())
        Log(failedText + result.Text, TLogLevel::Error);
    // The driver's words, then the clerk's: what to do about it.
    if (!result.Advice.empty())
        Log("What to do: " + result.Advice, TLogLevel::Error);
    return result;
}

std::vector<std::string> TVexaV3Doorlock::InstalledLibraryNames()
{
    return {"libvexacard.so.1", "libvexacard.so"};
}

TVexaV3Doorlock::TVexaV3Doorlock(TAdapterContext context)
    : driver_(std::make_unique<Driver>(std::move(context)))
{
    driver_->Load(driver_->context.LibraryNames.empty() ? InstalledLibraryNames()
                                                        : driver_->context.LibraryNames);
    if (!driver_->Loaded())
        driver_->Log(driver_->loadError, TLogLevel::Error);
}

// The library stays loaded for the rest of the process: the process-wide
// driver handle, which outlives any one adapter object, was made by it. A
// handle of the object's own is released with it.
TVexaV3Doorlock::~TVexaV3Doorlock()
{
    if (driver_->ownHandle && driver_->Loaded())
        driver_->DriverRefDeallocate(driver_->ownHandle);
}

bool TVexaV3Doorlock::DriverLoaded() const
{
    return driver_->Loaded();
}

void TVexaV3Doorlock::SetEncoderWait(std::chrono::milliseconds wait)
{
    driver_->encoderWait.store(wait.count());
}

void TVexaV3Doorlock::StopWaiting()
{
    driver_->stopping = true;
    driver_->Mutex().Wake();
}

void TVexaV3Doorlock::SetEncoderSettings(const TEncoderSettings& settings)
{
    std::lock_guard lock(driver_->Mutex());
    driver_->settings = settings;
}

TEncoderSettings TVexaV3Doorlock::EncoderSettings() const
{
    std::lock_guard lock(driver_->Mutex());
    return driver_->settings;
}

void SetDoorlockOptionsDialog(std::function<void()> showDialog)
{
    std::lock_guard lock(DialogMutex);
    OptionsDialog = std::move(showDialog);
}

void TVexaV3Doorlock::ShowOptions()
{
    std::function<void()> show;
    {
        std::lock_guard lock(DialogMutex);
        show = OptionsDialog;
    }
    if (show)
        show();
}

bool TVexaV3Doorlock::OpenPort()
{
    std::lock_guard lock(driver_->Mutex());
    const TEncoderSettings& settings = driver_->settings;
    DriverHandle* created =
        driver_->Loaded()
            ? driver_->DriverCreate(settings.PinCode.c_str(), settings.PortName.c_str(), settings.Sector)
            : nullptr;
    // A handle made by an earlier OpenPort would otherwise be lost for good.
    DriverHandle*& handle = driver_->Handle();
    if (handle && driver_->Loaded())
        driver_->DriverRefDeallocate(handle);
    handle = created;
    driver_->handlePort = settings.PortName;
    driver_->Log(created ? "接口加载成功" : "接口加载失败", created ? TLogLevel::Info : TLogLevel::Error);
    return created != nullptr;
}

void TVexaV3Doorlock::Beep() {}

bool TVexaV3Doorlock::ClosePort()
{
    std::lock_guard lock(driver_->Mutex());
    DriverHandle*& handle = driver_->Handle();
    if (!handle || !driver_->Loaded()) {
        driver_->Log("卸载接口失败", TLogLevel::Error);
        return false;
    }
    driver_->DriverRefDeallocate(handle);
    handle = nullptr;
    driver_->Log("卸载接口成功");
    return true;
}

bool TVexaV3Doorlock::WriteCardData(const std::string& RegisterId, const std::string& BuildingCode,
                                    const std::string& FloorCode, const std::string& RoomCode,
                                    const std::string& GuestName, TDateTime StartTime,
                                    TDateTime /*StartTime2*/, TDateTime EndTime, TDateTime /*EndTime2*/,
                                    bool IsCopy, int64_t& CardNo)
{
    const TGuestCard card{RegisterId, GuestName, TCardRoom::Parse(BuildingCode, FloorCode, RoomCode),
                          StartTime,  EndTime,   IsCopy};
    if (const std::string refusal = GuestCardRefusal(card.Room, StartTime, EndTime); !refusal.empty()) {
        driver_->Log("发卡失败：" + refusal, TLogLevel::Error);
        return false;
    }
    return WriteGuestCard(card, CardNo).Ok();
}

TDeviceResult TVexaV3Doorlock::WriteGuestCard(const TGuestCard& card, int64_t& cardNo)
{
    GuestCardRecord record = RecordOf(card);
    std::optional<uint32_t> serial;
    {
        std::string busy;
        const auto lock = driver_->CardTurn(busy);
        const bool written = lock.owns_lock() && driver_->Loaded() &&
                             driver_->CreateGuestCard(driver_->Handle(), &record) == 0;
        if (TDeviceResult result = driver_->Ended(lock.owns_lock(), busy, written, "发卡失败：");
            !result.Ok())
            return result;
        // Still the card just written: nobody else has had the encoder since.
        if (card.ReadSerial && driver_->CardSerial)
            if (const int32_t number = driver_->CardSerial(driver_->Handle()); number != -1)
                serial = static_cast<uint32_t>(number);
    }
    Beep();
    cardNo = ComposeCardNo(record.StartYear, record.StartMonth, record.StartDay, record.StartHour,
                           record.StartMinute, card.Room.Key());
    driver_->Log("发卡成功,卡号为:" + std::to_string(cardNo));
    TDeviceResult done = TDeviceResult::Done();
    done.CardSerial = serial;
    return done;
}

bool TVexaV3Doorlock::ReadCardData(int64_t& CardNo)
{
    GuestCardRecord record{};
    return ReadCardRecord(record, CardNo).Ok();
}

TDeviceResult TVexaV3Doorlock::ReadGuestCard(TCardContents& contents, int64_t& cardNo)
{
    GuestCardRecord r{};
    contents = TCardContents{};
    TDeviceResult result = ReadCardRecord(r, cardNo);
    if (!result.Ok())
        return result;
    contents.CardType = r.CardType;
    contents.StartTime = CardTime(r.StartYear, r.StartMonth, r.StartDay, r.StartHour, r.StartMinute);
    contents.EndTime = CardTime(r.EndYear, r.EndMonth, r.EndDay, r.EndHour, r.EndMinute);
    contents.BuildingNo = r.BuildingNo;
    contents.FloorNo = r.FloorNo;
    contents.RoomNo = r.RoomNo;
    contents.StayKnown = true;
    return result;
}

TDeviceResult TVexaV3Doorlock::ReadCardRecord(GuestCardRecord& record, int64_t& cardNo)
{
    record = GuestCardRecord{};
    {
        std::string busy;
        const auto lock = driver_->CardTurn(busy);
        const bool read =
            lock.owns_lock() && driver_->Loaded() && driver_->ReadCardInfo(driver_->Handle(), &record) == 0;
        if (TDeviceResult result = driver_->Ended(lock.owns_lock(), busy, read, "读卡失败："); !result.Ok())
            return result;
    }
    Beep();
    // The room part of a read has no zero padding, unlike the codes a write is given.
    const std::string roomPart =
        std::to_string(record.BuildingNo) + std::to_string(record.FloorNo) + std::to_string(record.RoomNo);
    cardNo = ComposeCardNo(record.StartYear, record.StartMonth, record.StartDay, record.StartHour,
                           record.StartMinute, roomPart);
    driver_->Log("读卡成功,卡号为:" + std::to_string(cardNo));
    return TDeviceResult::Done();
}

bool TVexaV3Doorlock::EraseCardData()
{
    std::string busy;
    const auto lock = driver_->CardTurn(busy);
    const bool erased =
        lock.owns_lock() && driver_->Loaded() && driver_->DestroyGuestCard(driver_->Handle()) == 0;
    if (!driver_->Ended(lock.owns_lock(), busy, erased, "注销卡失败：").Ok())
        return false;
    driver_->Log("注销卡成功");
    return true;
}
