// lockgate-send: sends one request to a lockgate listener, as the hotel
// system does, and prints the answer. For installers checking a PMS link.
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "lockgate_version.h"

namespace {

const char Usage[] = "Usage: lockgate-send [--host H] [--port P] [--today] FILE|-\n"
                     "   or: lockgate-send --version | --help\n"
                     "Sends the bytes of FILE (or of standard input for -) and one NUL to a\n"
                     "server, prints the answer up to its NUL.\n"
                     "  --host H   the server's address (default 127.0.0.1)\n"
                     "  --port P   its TCP port (default 8886)\n"
                     "  --today    stamps an IssueCard request with a stay from today before\n"
                     "             sending it: its CheckInDate becomes today's date and its\n"
                     "             CheckOutDate as many days later as in the file (the times\n"
                     "             stay as they are), so that a saved request still makes a card\n"
                     "             once its own dates are past; a request without both dates as\n"
                     "             yyyy-mm-dd is not sent\n"
                     "  --version  print the version and exit\n"
                     "  --help     print this text and exit\n";

struct TArguments {
    std::string Host = "127.0.0.1";
    std::string Port = "8886";
    std::string File;
    bool Today = false;
};

bool ParseArguments(int argc, char** argv, TArguments& args)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--host" || arg == "--port") && i + 1 < argc)
            (arg == "--host" ? args.Host : args.Port) = argv[++i];
        else if (arg == "--today")
            args.Today = true;
        else if (args.File.empty() && (arg == "-" || arg.rfind("--", 0) != 0))
            args.File = arg;
        else
            return false;
    }
    return !args.File.empty();
}

// Empty input is no failure: the request is then empty and main sends the NUL alone.
bool ReadRequest(const std::string& file, std::string& request)
{
    std::ostringstream bytes;
    if (file == "-") {
        bytes << std::cin.rdbuf();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return false;
        bytes << in.rdbuf();
    }
    request = bytes.str();
    return true;
}

using std::chrono::sys_days;

// Where the text of an element's first occurrence lies in the request; npos
// in At when it has none.
struct TElementText {
    std::size_t At = std::string::npos, Size = 0;
};

TElementText FindElementText(const std::string& request, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const std::size_t at = request.find(open);
    if (at == std::string::npos)
        return {};
    const std::size_t end = request.find("</" + name + ">", at + open.size());
    if (end == std::string::npos)
        return {};
    return {at + open.size(), end - at - open.size()};
}

// A date written yyyy-mm-dd, and nothing else.
bool ParseDate(const std::string& text, sys_days& date)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    const std::chrono::year_month_day ymd{
        std::chrono::year{std::stoi(text.substr(0, 4))},
        std::chrono::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
        std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
    if (!ymd.ok())
        return false;
    date = sys_days(ymd);
    return true;
}

std::string DateText(sys_days date)
{
    const std::chrono::year_month_day ymd(date);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

sys_days LocalToday()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return sys_days(std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday);
}

// Moves the request's stay to start today, keeping its length in days.
// Empty when it is stamped, else why it cannot be.
std::string StampToday(std::string& request)
{
    const TElementText in = FindElementText(request, "CheckInDate");
    const TElementText out = FindElementText(request, "CheckOutDate");
    sys_days checkIn, checkOut;
    if (in.At == std::string::npos || out.At == std::string::npos)
        return "the request has no <CheckInDate> and <CheckOutDate> to stamp";
    if (!ParseDate(request.substr(in.At, in.Size), checkIn) ||
        !ParseDate(request.substr(out.At, out.Size), checkOut))
        return "the request's <CheckInDate> and <CheckOutDate> are not both dates written yyyy-mm-dd";
    const sys_days today = LocalToday();
    struct TStamp {
        TElementText Place;
        std::string Date;
    } stamps[] = {{in, DateText(today)}, {out, DateText(today + (checkOut - checkIn))}};
    // The later one first, so that the earlier one's place still holds.
    if (stamps[0].Place.At < stamps[1].Place.At)
        std::swap(stamps[0], stamps[1]);
    for (const TStamp& stamp : stamps)
        request.replace(stamp.Place.At, stamp.Place.Size, stamp.Date);
    return {};
}

// The answer up to its NUL, or everything until the server closes.
std::string ReadAnswer(asio::ip::tcp::socket& socket, bool& any)
{
    std::string answer;
    char buffer[4096];
    any = false;
    // Answers may arrive in pieces: "AB" followed by "C", NUL, "D" gives "ABC", and the "D" is
    // dropped.
    for (;;) {
        asio::error_code ec;
        size_t n = socket.read_some(asio::buffer(buffer), ec);
        // The NUL itself counts, so main can tell an empty answer from a connection closed without
        // a byte.
        if (n > 0)
            any = true;
        std::string chunk(buffer, n);
        size_t nul = chunk.find('\0');
        if (nul != std::string::npos)
            return answer + chunk.substr(0, nul);
        answer += chunk;
        // Looked at only after the chunk is appended, so bytes read before the end are kept. Any
        // read error ends the answer just as a close does.
        if (ec)
            return answer;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "lockgate-send " LOCKGATE_VERSION "\n";
        return 0;
    }
    TArguments args;
    if (!ParseArguments(argc, argv, args)) {
        std::cerr << Usage;
        return 2;
    }
    std::string request;
    if (!ReadRequest(args.File, request)) {
        std::cerr << "lockgate-send: cannot read " << args.File << "\n";
        return 1;
    }
    if (args.Today) {
        if (const std::string why = StampToday(request); !why.empty()) {
            std::cerr << "lockgate-send: --today: " << why << " in " << args.File << "; nothing was sent\n";
            return 1;
        }
    }
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::connect(socket, asio::ip::tcp::resolver(io).resolve(args.Host, args.Port));
        request.push_back('\0');
        asio::write(socket, asio::buffer(request));
        bool any = false;
        std::string answer = ReadAnswer(socket, any);
        if (!any) {
            std::cerr << "lockgate-send: no answer from " << args.Host << ":" << args.Port << "\n";
            return 1;
        }
        std::cout << answer << std::endl;
        return 0;
    } catch (const std::system_error& e) {
        std::cerr << "lockgate-send: " << args.Host << ":" << args.Port << ": " << e.code().message() << "\n";
        return 1;
    }
}
