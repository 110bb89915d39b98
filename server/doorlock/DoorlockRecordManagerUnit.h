#pragma once
// The issued-card record store in Client.db: T_Room keeps the start time of
// each room's current card, so that a copy can be given the same start time
// and number; T_IssueCardRecord receives one row per card issued when the
// settings ask for it. Date-times are kept as REAL day counts (the value of
// TDateTime), which keeps their milliseconds.
//
// Every operation runs alone, from its first statement to its last. An error
// inside one is written to the log with its text alone and answered with the
// failure value (false, or a zero date-time).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "DateTimeUnit.h"

class TDoorlockRecordManager {
public:
    // databasePath: the full path of Client.db. busyTimeoutSeconds: how long a
    // statement waits for a lock held by another connection before it fails.
    explicit TDoorlockRecordManager(std::string databasePath, int busyTimeoutSeconds = 2);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Opens the existing database; never creates it. Throws ELockgateError
    // with the reason; the store then stays unopened and every operation
    // fails with a logged error.
    void Open();
    // Creates the file, when missing, with both tables. Throws ELockgateError.
    static void CreateDatabase(const std::string& path);

    // The room's LastCheckInTime, or 0 when there is no row, no value or an error.
    TDateTime GetLastCheckInTime(const std::string& roomNo);
    // Sets the room's LastCheckInTime, adding the room when it has no row.
    bool UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    // Adds a T_Room row and logs "新建房间<roomNo>".
    bool InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    bool InsertIssueRecord(const std::string& registerId, const std::string& cardNo,
                           const std::string& roomNo, int32_t cardType, TDateTime lastCheckInTime,
                           TDateTime checkInTime, TDateTime checkOutTime, bool isCopy,
                           const std::string& guestName, TDateTime opratingTime);

    // Keeps the steps of one card issue for one room together: while an
    // object exists for a room, a second one for the same room waits. Other
    // rooms are not held up, and the store's operations stay usable.
    class RoomTransaction {
    public:
        RoomTransaction(TDoorlockRecordManager& store, std::string roomNo);
        ~RoomTransaction();
        RoomTransaction(const RoomTransaction&) = delete;
        RoomTransaction& operator=(const RoomTransaction&) = delete;

    private:
        TDoorlockRecordManager& store_;
        std::string roomNo_;
    };

    const std::string DbFileName;

private:
    bool InsertRoomLocked(const std::string& roomNo, TDateTime lastCheckInTime);

    struct Session;
    std::unique_ptr<Session> session_;
    int busyTimeoutSeconds_;
    std::mutex mutex_;

    std::mutex roomsMutex_;
    std::condition_variable roomReleased_;
    std::set<std::string> busyRooms_;
};

// The process-wide store; created and destroyed by start-up code only.
extern TDoorlockRecordManager* DoorlockRecords;
