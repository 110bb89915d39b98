#include "KindsTestSupport.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "LockgateErrorUnit.h"

void TCapturingConnection::Write(const std::string& bytes)
{
    if (failWrites_) {
        throw ELockgateError("Socket Error # 32\r\nBroken pipe");
    }
    Writes.push_back(bytes);
}

void KindsTest::SetUp()
{
    static std::atomic<int> counter{0};
    Folder = std::filesystem::temp_directory_path() /
             ("kinds_tests_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    Options = std::make_unique<TSysOption>((Folder / "Option.ini").string());
    Options->WriteLog = true;
    Log = std::make_unique<TLogFile>((Folder / "test.LOG").string(), Options.get());
    LogFile = Log.get();
    HandDevice = nullptr;
    MemberDevice = nullptr;
    PoliceDevice = nullptr;
}

void KindsTest::TearDown()
{
    HandDevice = nullptr;
    MemberDevice = nullptr;
    PoliceDevice = nullptr;
    LogFile = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
}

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
            entries.push_back(line.substr(20));
        } else if (!entries.empty()) {
            entries.back() += "\r\n" + line;
        }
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
    GuestName = "张三 & Co";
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
