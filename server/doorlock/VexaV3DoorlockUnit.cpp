#include "VexaV3DoorlockUnit.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "SerialPortListUnit.h"
#include "SysOptionUnit.h"
#include "vexacard_bind.h"

namespace {

// One lock for the adapter's whole module. OpenPort and ClosePort replace
// and free the handle that a card operation is using, so every use of the
// handle is made under it. The status read after a failed call needs no lock
// of ours: the library keeps the last status per thread. Holding the lock
// costs nothing, since the library runs one card operation per port at a
// time anyway. An adapter of its own encoder has a lock of its own instead
// (Driver::ownMutex). Where it stands among the other locks: the lock order
// in MessageHandlerUnit.h.
std::timed_mutex DriverMutex;
// Made by OpenPort, released by ClosePort; shared by every adapter object.
DriverHandle* TheDriverHandle = nullptr;

std::mutex DialogMutex;
std::function<void()> OptionsDialog;

// The one log call of the server, under the short name this unit uses.
void Log(const std::string& text)
{
    LogLine(text);
}

void LogFailure(const std::string& text)
{
    LogLine(text, TLogLevel::Error);
}

std::string NotAnInteger(const std::string& text)
{
    return "'" + text + "' is not a valid integer value";
}

// Decimal whole number with optional leading blanks and sign; anything else,
// trailing blanks included, or a value out of range raises ELockgateError.
template <typename Int> Int ParseDecimal(const std::string& text)
{
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos)
        throw ELockgateError(NotAnInteger(text));
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+')
        ++i;
    if (i == text.size())
        throw ELockgateError(NotAnInteger(text));
    // Accumulate towards the negative side, which holds one value more.
    constexpr Int kMin = std::numeric_limits<Int>::min();
    Int value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            throw ELockgateError(NotAnInteger(text));
        const Int digit = static_cast<Int>(c - '0');
        if (value < (kMin + digit) / 10)
            throw ELockgateError(NotAnInteger(text));
        value = static_cast<Int>(value * 10 - digit);
    }
    if (!negative && value == kMin)
        throw ELockgateError(NotAnInteger(text));
    return negative ? value : static_cast<Int>(-value);
}

// The card number: the five start parts, each at least two digits, then the
// room part.
int64_t ComposeCardNo(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      const std::string& roomPart)
{
    char datePart[64];
    std::snprintf(datePart, sizeof datePart, "%.2d%.2d%.2d%.2d%.2d", year, month, day, hour, minute);
    return ParseDecimal<int64_t>(datePart + roomPart);
}

std::string OutOfByte(const char* what, const std::string& text, int32_t value)
{
    return std::string(what) + " '" + text + "' (" + std::to_string(value) +
           ") does not fit the card, which keeps it in one byte (0 to 255)";
}

// The card keeps a year as 2000 plus seven bits.
std::string YearRefusal(const char* what, const TDateTimeParts& parts)
{
    if (parts.Year >= 2000 && parts.Year <= 2127)
        return {};
    char text[96];
    std::snprintf(text, sizeof text, "%s %04d-%02d-%02d %02d:%02d", what, parts.Year, parts.Month, parts.Day,
                  parts.Hour, parts.Minute);
    return std::string(text) + " is outside the years the card can hold (2000 to 2127)";
}

// Why an operation did not get the encoder in time.
std::string BusyText(std::chrono::milliseconds waited)
{
    return "the encoder stayed busy with other cards for " + std::to_string(waited.count() / 1000) + "." +
           std::to_string(waited.count() % 1000 / 100) +
           " s (EncoderWaitSeconds); the request is not kept waiting";
}

} // namespace

std::chrono::milliseconds EncoderWait()
{
    return std::chrono::seconds(SysOption ? SysOption->EncoderWaitSeconds : 10);
}

std::string GuestCardRefusal(const std::string& BuildingCode, const std::string& FloorCode,
                             const std::string& RoomCode, TDateTime StartTime, TDateTime EndTime)
{
    const struct {
        const char* what;
        const std::string& text;
    } codes[] = {{"Building code", BuildingCode}, {"Floor code", FloorCode}, {"Room code", RoomCode}};
    int32_t values[3];
    for (int i = 0; i < 3; ++i)
        values[i] = ParseDecimal<int32_t>(codes[i].text);
    for (int i = 0; i < 3; ++i)
        if (values[i] < 0 || values[i] > 255)
            return OutOfByte(codes[i].what, codes[i].text, values[i]);
    const TDateTimeParts start = DecodeDateTime(StartTime);
    const TDateTimeParts end = DecodeDateTime(EndTime);
    for (const std::string& why : {YearRefusal("The start", start), YearRefusal("The end", end)})
        if (!why.empty())
            return why;
    try {
        ComposeCardNo(start.Year, start.Month, start.Day, start.Hour, start.Minute,
                      BuildingCode + FloorCode + RoomCode);
    } catch (const ELockgateError&) {
        return "The card number of building '" + BuildingCode + "', floor '" + FloorCode + "', room '" +
               RoomCode +
               "' is not a number of at most 19 digits: the three codes, as given, may have at most " +
               "seven digits together and no blank or sign";
    }
    return {};
}

struct TVexaV3Doorlock::Driver : vexacard::CardFunctions {
    void* library = nullptr;
    std::string loadError;
    // Set for an adapter of its own encoder; its handle and lock are then
    // these instead of the process-wide ones.
    std::optional<TEncoderSettings> own;
    DriverHandle* ownHandle = nullptr;
    std::timed_mutex ownMutex;

    std::timed_mutex& Mutex() { return own ? ownMutex : DriverMutex; }
    // The operation lock for a card operation, given up after EncoderWait();
    // then the lock is not held and busy tells why.
    std::unique_lock<std::timed_mutex> CardTurn(std::string& busy)
    {
        const std::chrono::milliseconds wait = EncoderWait();
        std::unique_lock lock(Mutex(), wait);
        if (!lock.owns_lock())
            busy = BusyText(wait);
        return lock;
    }
    DriverHandle*& Handle() { return own ? ownHandle : TheDriverHandle; }

    bool Loaded() const { return loadError.empty(); }
    void Load(const std::vector<std::string>& names);
    // The library's text for the status of the call that just failed; the
    // caller holds DriverMutex.
    std::string FailureText() const;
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
}

std::string TVexaV3Doorlock::Driver::FailureText() const
{
    if (!Loaded())
        return loadError;
    const int32_t code = GetLastErrno();
    char buffer[129] = {};
    StrErrno(code, buffer, 127);
    std::string text(buffer, strnlen(buffer, sizeof buffer));
    // The driver has one status for every failed open; what lies at the
    // port's path tells a missing port from one this user may not open.
    if (code == VEXACARD_OPEN_PORT_FAILURE) {
        const std::string port = own ? own->PortName : Option ? Option->PortName : "";
        const std::string problem = PortProblemText(port, InspectSerialPort(port));
        if (!problem.empty())
            text += " (" + problem + ")";
    }
    return text;
}

std::vector<std::string> TVexaV3Doorlock::InstalledLibraryNames()
{
    return {"libvexacard.so.1", "libvexacard.so"};
}

TVexaV3Doorlock::TVexaV3Doorlock() : TVexaV3Doorlock(InstalledLibraryNames()) {}

TVexaV3Doorlock::TVexaV3Doorlock(const std::vector<std::string>& libraryNames)
    : driver_(std::make_unique<Driver>())
{
    driver_->Load(libraryNames);
    if (!driver_->Loaded())
        LogFailure(driver_->loadError);
}

TVexaV3Doorlock::TVexaV3Doorlock(const TEncoderSettings& ownEncoder,
                                 const std::vector<std::string>& libraryNames)
    : TVexaV3Doorlock(libraryNames)
{
    driver_->own = ownEncoder;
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
    TEncoderSettings settings;
    if (driver_->own)
        settings = *driver_->own;
    else if (Option)
        settings = {Option->PinCode, Option->PortName, Option->Sector};

    std::lock_guard lock(driver_->Mutex());
    DriverHandle* created =
        driver_->Loaded()
            ? driver_->DriverCreate(settings.PinCode.c_str(), settings.PortName.c_str(), settings.Sector)
            : nullptr;
    // A handle made by an earlier OpenPort would otherwise be lost for good.
    DriverHandle*& handle = driver_->Handle();
    if (handle && driver_->Loaded())
        driver_->DriverRefDeallocate(handle);
    handle = created;
    LogOutcome(created ? "接口加载成功" : "接口加载失败", !created);
    return created != nullptr;
}

void TVexaV3Doorlock::Beep() {}

bool TVexaV3Doorlock::ClosePort()
{
    std::lock_guard lock(driver_->Mutex());
    DriverHandle*& handle = driver_->Handle();
    if (!handle || !driver_->Loaded()) {
        LogFailure("卸载接口失败");
        return false;
    }
    driver_->DriverRefDeallocate(handle);
    handle = nullptr;
    Log("卸载接口成功");
    return true;
}

bool TVexaV3Doorlock::WriteCardData(const std::string& /*RegisterId*/, const std::string& BuildingCode,
                                    const std::string& FloorCode, const std::string& RoomCode,
                                    const std::string& /*GuestName*/, TDateTime StartTime,
                                    TDateTime /*StartTime2*/, TDateTime EndTime, TDateTime /*EndTime2*/,
                                    bool IsCopy, int64_t& CardNo)
{
    if (const std::string refusal = GuestCardRefusal(BuildingCode, FloorCode, RoomCode, StartTime, EndTime);
        !refusal.empty()) {
        LogFailure("发卡失败：" + refusal);
        return false;
    }
    const TDateTimeParts start = DecodeDateTime(StartTime);
    const TDateTimeParts end = DecodeDateTime(EndTime);
    GuestCardRecord record{};
    record.BuildingNo = ParseDecimal<int32_t>(BuildingCode);
    record.FloorNo = ParseDecimal<int32_t>(FloorCode);
    record.RoomNo = ParseDecimal<int32_t>(RoomCode);
    const std::string roomDigits = BuildingCode + FloorCode + RoomCode;
    record.CardType = 0;
    record.StartYear = start.Year;
    record.StartMonth = start.Month;
    record.StartDay = start.Day;
    record.StartHour = start.Hour;
    record.StartMinute = start.Minute;
    record.SequenceInMinute = 0;
    record.LostFlag = IsCopy ? 0 : 1;
    record.EndYear = end.Year;
    record.EndMonth = end.Month;
    record.EndDay = end.Day;
    record.EndHour = end.Hour;
    record.EndMinute = end.Minute;
    {
        std::string busy;
        const auto lock = driver_->CardTurn(busy);
        if (!lock.owns_lock() || !driver_->Loaded() ||
            driver_->CreateGuestCard(driver_->Handle(), &record) != 0) {
            LogFailure("发卡失败：" + (busy.empty() ? driver_->FailureText() : busy));
            return false;
        }
    }
    Beep();
    CardNo = ComposeCardNo(start.Year, start.Month, start.Day, start.Hour, start.Minute, roomDigits);
    Log("发卡成功,卡号为:" + std::to_string(CardNo));
    return true;
}

bool TVexaV3Doorlock::ReadCardData(int64_t& CardNo)
{
    GuestCardRecord record{};
    return ReadCardRecord(record, CardNo);
}

bool TVexaV3Doorlock::ReadCardRecord(GuestCardRecord& record, int64_t& CardNo)
{
    record = GuestCardRecord{};
    {
        std::string busy;
        const auto lock = driver_->CardTurn(busy);
        if (!lock.owns_lock() || !driver_->Loaded() ||
            driver_->ReadCardInfo(driver_->Handle(), &record) != 0) {
            LogFailure("读卡失败：" + (busy.empty() ? driver_->FailureText() : busy));
            return false;
        }
    }
    Beep();
    // The room part of a read has no zero padding, unlike the codes a write is given.
    const std::string roomPart =
        std::to_string(record.BuildingNo) + std::to_string(record.FloorNo) + std::to_string(record.RoomNo);
    CardNo = ComposeCardNo(record.StartYear, record.StartMonth, record.StartDay, record.StartHour,
                           record.StartMinute, roomPart);
    Log("读卡成功,卡号为:" + std::to_string(CardNo));
    return true;
}

bool TVexaV3Doorlock::EraseCardData()
{
    std::string busy;
    const auto lock = driver_->CardTurn(busy);
    if (!lock.owns_lock() || !driver_->Loaded() || driver_->DestroyGuestCard(driver_->Handle()) != 0) {
        LogFailure("注销卡失败：" + (busy.empty() ? driver_->FailureText() : busy));
        return false;
    }
    Log("注销卡成功");
    return true;
}
