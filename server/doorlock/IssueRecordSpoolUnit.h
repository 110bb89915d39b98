#pragma once
// Issue records that the record store refused (a full disk, a read-only
// folder, a database that has gone) wait here until it takes them again: one
// line per record in a file in the home, synced to the disk before Add
// answers, so that a card that was made never loses its record. When even
// that file cannot be written, the records wait in memory and go to the file
// at the next chance.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DateTimeUnit.h"

struct TIssueRecord {
    std::string RegisterId, CardNo, RoomNo;
    int32_t CardType = 1;
    TDateTime LastCheckInTime, CheckInTime, CheckOutTime;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime;
};

// One record as its spool line, without the line end: tab-separated fields,
// tab, line ends and backslash escaped, date-times as exact day counts.
std::string IssueRecordLine(const TIssueRecord& record);
// nullopt for a line that is not one of ours, with the reason in *why when
// given: every field is checked against what IssueRecordLine writes (texts
// of UTF-8, a 32-bit card type, date-times of the years 1 to 9999).
std::optional<TIssueRecord> ParseIssueRecordLine(const std::string& line, std::string* why = nullptr);

// Where the spool says, once each, what it cannot do with its file.
using TSpoolReport = std::function<void(const std::string& text)>;

class TIssueRecordSpool {
public:
    // path: the spool file; empty: memory only. Records found in the file
    // are pending from the start (a last line cut short by a crash is
    // dropped). The file is read a buffer at a time; a line that is not a
    // record is moved to BadPath and reported. The spool keeps to a regular
    // file of that name: a symbolic link there (or anything else that is not
    // a regular file) is refused, reported, and left as it is for the rest of
    // the run, the records waiting in memory meanwhile.
    explicit TIssueRecordSpool(std::string path, TSpoolReport report = {});
    TIssueRecordSpool(const TIssueRecordSpool&) = delete;
    TIssueRecordSpool& operator=(const TIssueRecordSpool&) = delete;

    // Keeps the record after those already pending. True when it is on the
    // disk; false (with the reason) when it is kept in memory only.
    bool Add(const TIssueRecord& record, std::string& error);
    bool Empty() const;
    // How many records wait, without copying them.
    std::size_t Size() const;
    // The pending records, oldest first.
    std::vector<TIssueRecord> Pending() const;
    // The oldest count records are in the store now.
    void Remove(std::size_t count);

    const std::string Path;
    // Where damaged lines of the file are set aside: Path + ".bad".
    const std::string BadPath;

private:
    class TBadLines;
    void Load();
    // Keeps the damaged lines in BadPath and the records alone in Path.
    void SetAside(TBadLines& bad);
    // The file is not the spool's to use for the rest of the run; said once,
    // with what would make it usable (by default: a regular file or none).
    void Refuse(const std::string& why, const std::string& fix = {});
    // Brings the file up to the pending records; the caller holds mutex_.
    bool Flush(std::string& error);
    bool Append(std::size_t from, std::string& error);
    bool Rewrite(std::string& error);

    const TSpoolReport report_;
    mutable std::mutex mutex_;
    std::deque<TIssueRecord> pending_;
    std::size_t onDisk_ = 0; // the oldest records that the file holds
    bool fileStale_ = false; // the file holds records that are no longer pending
    std::string refused_;    // why the file is not used, when it is not
};
