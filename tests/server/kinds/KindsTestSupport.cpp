#include "KindsTestSupport.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include <expat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "LockgateErrorUnit.h"
#include "ProcessWideUnit.h"

// The order matters: the log keeps its file in the new folder and is given a pointer to the
// options, and the guard clears all process-wide instances before it installs this log.
void KindsTest::SetUp()
{
    Dir.emplace("kinds-test");
    Folder = Dir->Path();
    Options = std::make_unique<TSysOption>((Folder / "Option.ini").string());
    Options->WriteLog = true;
    Log = std::make_unique<TLogFile>((Folder / "test.LOG").string(), Options.get());
    Guard.emplace();
    Guard->InstallNone().Install(Log.get());
}

// Undone from the user to the used: the listener holds a pointer to the log, the guard has the log
// installed process-wide, and the folder contains the log file.
void KindsTest::TearDown()
{
    Listener.reset();
    Guard.reset();
    Log.reset();
    Dir.reset();
}

void KindsTest::StartListener()
{
    Listener.reset();
    Issuer = std::make_unique<TCardIssuer>(TCardRules{}, nullptr, Log.get());
    Doorlock = std::make_unique<TDoorlockContext>(
        TDoorlockContext{*Issuer, DoorlockDevice, &KeepConnection, Log.get()});
    Kinds = TKindContext{Doorlock.get(), HandDevice, MemberDevice, PoliceDevice, Log.get()};
    TListenerConfig config = ListenerConfigForKind(InterfaceKind, *Options, KeepConnection);
    config.Port = 0;
    Listener = std::make_unique<TListener>(Memo, std::move(config),
                                           HandlerFactoryForKind(InterfaceKind, Kinds), *Log);
    Listener->StartListener();
    ASSERT_NE(Listener->Port(), 0);
}

namespace {

// Closes the descriptor on every way out.
struct TSocket {
    // Negative when socket() failed, in which case there is nothing to close.
    int Fd;
    ~TSocket()
    {
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
};

} // namespace

// Needs a started listener. If the connection fails or no end arrives, the test is marked as
// failed and the result comes back with Closed still false and whatever bytes had arrived.
TExchange KindsTest::Exchange(const std::string& bytes) const
{
    TExchange result;
    TSocket sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    EXPECT_GE(sock.Fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Listener->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to port " << Listener->Port();
        return result;
    }
    // The limit applies to each recv, so the 10 seconds start afresh with every chunk received.
    timeval deadline{10, 0};
    ::setsockopt(sock.Fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    // With MSG_NOSIGNAL, a peer that has already closed causes an error return instead of a
    // SIGPIPE that would end the test program. A partial send counts as a failure too.
    EXPECT_EQ(::send(sock.Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(sock.Fd, buffer, sizeof buffer, 0);
        // Zero bytes means the server closed its side in an orderly way, which ends the reply.
        if (n == 0) {
            result.Closed = true;
            return result;
        }
        if (n < 0) {
            ADD_FAILURE() << "no end of the connection within 10 s";
            return result;
        }
        result.Bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// A line with a time stamp opens an entry, and a line without one is joined to the entry before
// it. So "2026-01-02 03:04:05 a", "b" becomes the single entry "a\r\nb". Lines ahead of the first
// stamp are dropped.
std::vector<std::string> KindsTest::LogEntries() const
{
    std::ifstream in(Log->FileName, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string content = buffer.str();
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find("\r\n", start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string line = content.substr(start, end - start);
        if (std::regex_search(line, stamp)) {
            // The stamp takes 20 characters: 10 for the date, a space, 8 for the time and another
            // space.
            entries.push_back(line.substr(20));
        } else if (!entries.empty()) {
            entries.back() += "\r\n" + line;
        }
        // Skips the CR LF. After a last line without one, start lands beyond the end, which also
        // finishes the loop.
        start = end + 2;
    }
    return entries;
}

bool TFakeHand::Record(const char* name)
{
    Calls.emplace_back(name);
    return Answer;
}

bool TFakeHand::Report(const char* name, std::string& HandNo)
{
    // The incoming number is kept before it is overwritten. The new one is set even when Answer is
    // false, so tests can see what callers do with outputs of a failed call.
    HandNoOnEntry.push_back(HandNo);
    HandNo = Number;
    return Record(name);
}

bool TFakeMember::Record(const char* name)
{
    Calls.emplace_back(name);
    return Answer;
}

bool TFakeMember::WriteCardData(const std::string& CardNo, const std::string& Text1, const std::string& Text2,
                                const std::string& Text3, int32_t Channel)
{
    Writes.push_back({CardNo, Text1, Text2, Text3, Channel});
    return Record("WriteCardData");
}

bool TFakeMember::ReadCardData(bool ReadFlag, std::string& CardNo, std::string& Password,
                               std::string& ExpireDate, std::string& GuestName, std::string& Score,
                               int32_t Channel)
{
    const bool empty =
        CardNo.empty() && Password.empty() && ExpireDate.empty() && GuestName.empty() && Score.empty();
    Reads.push_back({ReadFlag, Channel, empty});
    // A device may fill its outputs even when it then reports failure.
    CardNo = "M-77";
    Password = "pw<1>";
    ExpireDate = "2027-01-31";
    GuestName = ReadGuestName;
    Score = "300";
    return Record("ReadCardData");
}

bool TFakeMember::PrintCard(const std::string& CardNo, const std::string& Text)
{
    Prints.push_back({CardNo, Text});
    return Record("PrintCard");
}

std::optional<TPoliceGuest> TFakePolice::CurrentGuest()
{
    // Counts every question, also those answered with no guest.
    ++Asked;
    return Guest;
}

TPoliceGuest SampleGuest()
{
    TPoliceGuest guest;
    guest.RoomNo = "0101";
    guest.EnterTime = "2026-12-18 14:00:00";
    guest.IdCardTypeID = "99";
    guest.IdCardNo = "110101199001011234";
    guest.Name = "李四";
    guest.Nationality = "CHN";
    guest.GenderID = "1";
    guest.SalutationID = "7";
    guest.CountryCode = "156";
    guest.ProvinceCode = "11";
    guest.Address = "北京市东城区";
    guest.Birthday = "1990-01-01";
    return guest;
}

std::string XmlProblem(const std::string& text)
{
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                         XML_ParserFree);
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK)
        return {};
    return std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
           std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser.get()));
}
