// The issue-record spool reading a file of the input's bytes. Every complete
// line ends up either as a pending record or, byte for byte and in order,
// in the .bad file beside the spool; every record read writes back as a line
// that reads as the same record; and no field is read by undefined means.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "IssueRecordSpoolUnit.h"

namespace {

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Same(const TIssueRecord& a, const TIssueRecord& b)
{
    return a.RegisterId == b.RegisterId && a.CardNo == b.CardNo && a.RoomNo == b.RoomNo &&
           a.CardType == b.CardType && a.LastCheckInTime.Value == b.LastCheckInTime.Value &&
           a.CheckInTime.Value == b.CheckInTime.Value && a.CheckOutTime.Value == b.CheckOutTime.Value &&
           a.IsCopy == b.IsCopy && a.GuestName == b.GuestName && a.OpratingTime.Value == b.OpratingTime.Value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = [] {
        const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string path = std::string(shm) + "/lockgate-fuzz-spool-" + std::to_string(::getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    const std::string path = folder + "/IssueRecords.spool";
    std::filesystem::remove(path + ".bad");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    std::string expectedBad;
    std::size_t records = 0;
    for (std::size_t start = 0, end = bytes.find('\n'); end != std::string::npos;
         start = end + 1, end = bytes.find('\n', start)) {
        const std::string line = bytes.substr(start, end - start);
        if (ParseIssueRecordLine(line))
            ++records;
        else
            expectedBad += line + "\n";
    }
    int reports = 0;
    TIssueRecordSpool spool(path, [&](const std::string&) { ++reports; });
    const std::vector<TIssueRecord> pending = spool.Pending();
    FUZZ_CHECK(pending.size() == records);
    FUZZ_CHECK(FileBytes(path + ".bad") == expectedBad);
    FUZZ_CHECK(reports == (expectedBad.empty() ? 0 : 1));
    for (const TIssueRecord& record : pending) {
        const auto back = ParseIssueRecordLine(IssueRecordLine(record));
        FUZZ_CHECK(back && Same(*back, record));
    }
    std::filesystem::remove(path);
    return 0;
}
