/*
 * Translates fault options into a FaultConfig and back. ParseFaultOption handles one option and
 * reports how many arguments it used, which is how ParseFaultOptions steps through a whole list.
 * Number and Match check the values and throw with the option's name in the message.
 * DescribeFaults goes the other way, writing the settings that are in effect as options, and
 * shares the table of kind names with the parser.
 */
#include "FaultOptions.h"

#include <stdexcept>

namespace encodersim {

namespace {

// Upper limits for byte counts and for milliseconds. Number accepts at most nine digits, so a
// larger limit than that could never be reached.
constexpr long kMaxCount = 100000;
constexpr long kMaxMs = 60000;

// The number at args[at] (by default the one after the option at args[i]).
long Number(const std::vector<std::string>& args, std::size_t i, long min, long max, std::size_t at = 0)
{
    // Zero can stand for "not given" because a value always follows its option and so never sits
    // at index 0.
    at = at == 0 ? i + 1 : at;
    if (at >= args.size())
        throw std::invalid_argument(args[i] + " needs a value");
    const std::string& text = args[at];
    long value = 0;
    // The order matters: length and digits are checked first, so std::stol sees at most 999999999
    // and cannot throw, and only then is value assigned and compared. Signs, spaces and hex are
    // refused, while leading zeros are accepted.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        (value = std::stol(text)) < min || value > max)
        throw std::invalid_argument(args[i] + " takes a whole number from " + std::to_string(min) + " to " +
                                    std::to_string(max) + ", not \"" + text + "\"");
    return value;
}

using Kind = RequestMatch::Kind;

// One table serves both Match and Describe, so a kind reads and prints under the same name.
struct KindName {
    Kind kind;
    const char* name;
};
constexpr KindName kKinds[] = {{Kind::Any, "any"},
                               {Kind::Read, "read"},
                               {Kind::Write, "write"},
                               {Kind::Signal, "signal"},
                               {Kind::Serial, "serial"}};

// KIND or KIND@SECTOR: which requests a fault applies to.
RequestMatch Match(const std::vector<std::string>& args, std::size_t i)
{
    if (i + 1 >= args.size())
        throw std::invalid_argument(args[i] + " needs the kind of request");
    const std::string& text = args[i + 1];
    const auto at = text.find('@');
    // Without an '@', at is npos and substr returns the whole text.
    const std::string name = text.substr(0, at);
    RequestMatch match;
    for (const KindName& k : kKinds)
        if (name == k.name)
            match.kind = k.kind;
    // This is empty both for "read" and for "read@", so the tests below look at the position of
    // '@' to tell them apart.
    const std::string sector = at == std::string::npos ? "" : text.substr(at + 1);
    const bool sectored = match.kind == Kind::Any || match.kind == Kind::Read || match.kind == Kind::Write;
    // The two-digit cap comes before std::stoi, which therefore cannot overflow. write@2 sets
    // sector 2; read@16, read@ and signal@1 fail a test and lose their kind instead of having the
    // suffix ignored.
    if (at != std::string::npos && sectored && !sector.empty() && sector.size() <= 2 &&
        sector.find_first_not_of("0123456789") == std::string::npos && std::stoi(sector) <= 15)
        match.sector = std::stoi(sector);
    else if (at != std::string::npos)
        match.kind = Kind::None;
    if (!match.Active())
        throw std::invalid_argument(args[i] +
                                    " takes any, read, write, signal or serial (the first three "
                                    "optionally @SECTOR, 0 to 15), not \"" +
                                    text + "\"");
    return match;
}

// A negative sector means none was named. A kind missing from the table gives empty text, so
// DescribeFaults asks Active() first.
std::string Describe(const RequestMatch& match)
{
    std::string text;
    for (const KindName& k : kKinds)
        if (match.kind == k.kind)
            text = k.name;
    return match.sector < 0 ? text : text + "@" + std::to_string(match.sector);
}

} // namespace

// Values are parsed before they are stored, so an option that throws leaves faults as it was. A
// repeated option replaces its earlier value.
std::size_t ParseFaultOption(const std::vector<std::string>& args, std::size_t i, FaultConfig& faults)
{
    const std::string& name = args[i];
    if (name == "--silent")
        faults.silent = true;
    else if (name == "--damaged-trailer")
        faults.damagedTrailer = true;
    else if (name == "--crc")
        faults.crcTrailer = true;
    else if (name == "--wire-speed")
        faults.wirePacing = true;
    else if (name == "--noise")
        faults.noiseBytes = static_cast<std::size_t>(Number(args, i, 0, kMaxCount));
    else if (name == "--split")
        faults.splitPieces = static_cast<std::size_t>(Number(args, i, 1, 1000));
    else if (name == "--split-pause")
        faults.splitPauseMs = static_cast<int>(Number(args, i, 0, kMaxMs));
    else if (name == "--delay")
        faults.delayMs = static_cast<int>(Number(args, i, 0, kMaxMs));
    else if (name == "--extra")
        faults.extraBytes = static_cast<std::size_t>(Number(args, i, 0, kMaxCount));
    else if (name == "--refuse")
        faults.refuse = Match(args, i);
    else if (name == "--remove-after")
        faults.removeAfter = Match(args, i);
    else if (name == "--late") {
        // Takes two values: in "--late read 200" the kind is at i + 1 and the delay at i + 2. Both
        // are read before either is stored, so a bad delay does not leave a half-set fault.
        const RequestMatch match = Match(args, i);
        faults.lateMs = static_cast<int>(Number(args, i, 0, kMaxMs, i + 2));
        faults.lateOn = match;
        return 3;
    } else
        return 0;
    // An option without a value has to be listed here as well as above; otherwise 2 is returned
    // and the argument after it is skipped.
    const bool flag =
        name == "--silent" || name == "--damaged-trailer" || name == "--crc" || name == "--wire-speed";
    return flag ? 1 : 2;
}

// Starts from a default FaultConfig, so options not in the list are reset, not kept from an
// earlier call.
FaultConfig ParseFaultOptions(const std::vector<std::string>& args)
{
    FaultConfig faults;
    // The step is the number of arguments taken: for --crc --delay 50, i goes 0, 1, 3. A result of
    // 0 has to throw, or the loop would never advance.
    for (std::size_t i = 0; i < args.size();) {
        const std::size_t taken = ParseFaultOption(args, i, faults);
        if (taken == 0)
            throw std::invalid_argument("unknown fault option \"" + args[i] + "\"");
        i += taken;
    }
    return faults;
}

// Uses a fixed order, whatever order the options were given in: --delay 50 --crc comes back as
// "--crc --delay 50". Split at the spaces, the text can be parsed again, except for "none", which
// is not an option.
std::string DescribeFaults(const FaultConfig& f)
{
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (f.silent)
        add("--silent");
    if (f.noiseBytes > 0)
        add("--noise " + std::to_string(f.noiseBytes));
    // One piece is an unsplit answer, so it counts as no fault.
    if (f.splitPieces > 1)
        add("--split " + std::to_string(f.splitPieces));
    if (f.splitPauseMs > 0)
        add("--split-pause " + std::to_string(f.splitPauseMs));
    if (f.damagedTrailer)
        add("--damaged-trailer");
    if (f.crcTrailer)
        add("--crc");
    if (f.delayMs > 0)
        add("--delay " + std::to_string(f.delayMs));
    if (f.extraBytes > 0)
        add("--extra " + std::to_string(f.extraBytes));
    if (f.wirePacing)
        add("--wire-speed");
    // Kind first, then delay, in the order the parser expects.
    if (f.lateOn.Active())
        add("--late " + Describe(f.lateOn) + " " + std::to_string(f.lateMs));
    if (f.refuse.Active())
        add("--refuse " + Describe(f.refuse));
    if (f.removeAfter.Active())
        add("--remove-after " + Describe(f.removeAfter));
    return text.empty() ? "none" : text;
}

// Kept by hand: a new option needs a line here, a branch in ParseFaultOption and one in
// DescribeFaults. The pointer is to a string literal and stays valid.
const char* FaultOptionsUsage()
{
    return "  --silent            read requests but never answer\n"
           "  --noise N           N garbage bytes before each answer\n"
           "  --split N           write each answer in N pieces\n"
           "  --split-pause MS    pause between two pieces\n"
           "  --damaged-trailer   answers end in a wrong trailer\n"
           "  --crc               answers end in their CRC-16/MODBUS instead of 55 DD\n"
           "  --delay MS          wait before each answer\n"
           "  --extra N           N garbage bytes after each answer\n"
           "  --wire-speed        pace every byte as 115200 baud 8N1 would\n"
           "  --late KIND MS      answer requests of KIND MS late\n"
           "  --refuse KIND       refuse requests of KIND (block count 255), changing nothing\n"
           "  --remove-after KIND take the card off once a request of KIND is answered\n"
           "  KIND is any, read, write, signal or serial; any, read and write take @SECTOR\n"
           "  to name one sector (write@2: writes to sector 2 only)\n";
}

} // namespace encodersim
