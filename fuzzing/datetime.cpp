// The date-time reader. A text it reads, written out and read again, gives
// the same text; what it refuses it refuses with the one error type.
#include "DateTimeUnit.h"
#include "FuzzSupport.h"
#include "LockgateErrorUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TDateTime t;
    try {
        t = StrToDateTime(text);
    } catch (const ELockgateError&) {
        return 0;
    }
    const std::string written = DateTimeToStr(t);
    TDateTime again;
    try {
        again = StrToDateTime(written);
    } catch (const ELockgateError&) {
        FUZZ_CHECK(false); // our own output must read
    }
    FUZZ_CHECK(DateTimeToStr(again) == written);
    const TDateTimeParts parts = DecodeDateTime(again);
    FUZZ_CHECK(parts.Month >= 1 && parts.Month <= 12 && parts.Day >= 1 && parts.Day <= 31);
    FUZZ_CHECK(parts.Hour >= 0 && parts.Hour <= 23 && parts.Minute >= 0 && parts.Minute <= 59);
    return 0;
}
