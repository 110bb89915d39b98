#include "RecordImportUnit.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <filesystem>
#include <vector>

#include "DoorlockRecordManagerUnit.h"
#include "LockgateErrorUnit.h"

namespace {

struct TRoomRow {
    std::string RoomNo;
    double LastCheckInTime = 0;
    soci::indicator Time = soci::i_ok;
};

// One T_IssueCardRecord row: its ten columns, each with its null indicator.
struct TRecordRow {
    std::string RegisterId, CardNo, RoomNo, GuestName;
    int CardType = 0, IsCopy = 0;
    double LastCheckInTime = 0, CheckInTime = 0, CheckOutTime = 0, OpratingTime = 0;
    soci::indicator Ind[10] = {};
};

// Statements built step by step, as the store builds its own (see there why).
template <typename... Exchanges>
soci::statement Prepared(soci::session& sql, const std::string& text, const Exchanges&... exchanges)
{
    soci::statement statement(sql);
    (statement.exchange(exchanges), ...);
    statement.alloc();
    statement.prepare(text);
    statement.define_and_bind();
    return statement;
}

std::vector<TRoomRow> ReadRooms(soci::session& source)
{
    std::vector<TRoomRow> rooms;
    TRoomRow row;
    soci::indicator roomIndicator = soci::i_ok;
    soci::statement select =
        Prepared(source, "select RoomNo, LastCheckInTime from T_Room order by rowid",
                 soci::into(row.RoomNo, roomIndicator), soci::into(row.LastCheckInTime, row.Time));
    if (select.execute(true)) {
        do {
            if (roomIndicator == soci::i_ok)
                rooms.push_back(row);
        } while (select.fetch());
    }
    return rooms;
}

std::vector<TRecordRow> ReadRecords(soci::session& source)
{
    std::vector<TRecordRow> records;
    TRecordRow r;
    soci::statement select = Prepared(
        source,
        "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, "
        "GuestName, OpratingTime from T_IssueCardRecord order by rowid",
        soci::into(r.RegisterId, r.Ind[0]), soci::into(r.CardNo, r.Ind[1]), soci::into(r.RoomNo, r.Ind[2]),
        soci::into(r.CardType, r.Ind[3]), soci::into(r.LastCheckInTime, r.Ind[4]),
        soci::into(r.CheckInTime, r.Ind[5]), soci::into(r.CheckOutTime, r.Ind[6]),
        soci::into(r.IsCopy, r.Ind[7]), soci::into(r.GuestName, r.Ind[8]),
        soci::into(r.OpratingTime, r.Ind[9]));
    if (select.execute(true)) {
        do {
            records.push_back(r);
        } while (select.fetch());
    }
    return records;
}

void MergeRoom(soci::session& target, TRoomRow room, TImportCounts& counts)
{
    if (room.Time != soci::i_ok) {
        ++counts.RoomsSkipped;
        return;
    }
    double stored = 0;
    soci::indicator storedTime = soci::i_ok;
    soci::statement select = Prepared(target, "select LastCheckInTime from T_Room where RoomNo=:RoomNo",
                                      soci::use(room.RoomNo, "RoomNo"), soci::into(stored, storedTime));
    select.execute(true);
    if (!select.got_data()) {
        Prepared(target, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)",
                 soci::use(room.RoomNo, "RoomNo"), soci::use(room.LastCheckInTime, "LastCheckInTime"))
            .execute(true);
        ++counts.RoomsAdded;
    } else if (storedTime != soci::i_ok || room.LastCheckInTime > stored) {
        Prepared(target, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo",
                 soci::use(room.LastCheckInTime, "LastCheckInTime"), soci::use(room.RoomNo, "RoomNo"))
            .execute(true);
        ++counts.RoomsUpdated;
    } else {
        ++counts.RoomsSkipped;
    }
}

const char* const kSameRecord =
    "select count(*) from T_IssueCardRecord where RegisterId is not distinct from :RegisterId"
    " and CardNo is not distinct from :CardNo and RoomNo is not distinct from :RoomNo"
    " and CardType is not distinct from :CardType and LastCheckInTime is not distinct from :LastCheckInTime"
    " and CheckInTime is not distinct from :CheckInTime and CheckOutTime is not distinct from :CheckOutTime"
    " and IsCopy is not distinct from :IsCopy and GuestName is not distinct from :GuestName"
    " and OpratingTime is not distinct from :OpratingTime";

const char* const kInsertRecord =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
    " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
    ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)";

// The ten values of a record bound by name, in the order of its columns.
template <typename... Into>
soci::statement WithRecord(soci::session& sql, const char* text, TRecordRow& r, const Into&... into)
{
    return Prepared(sql, text, soci::use(r.RegisterId, r.Ind[0], "RegisterId"),
                    soci::use(r.CardNo, r.Ind[1], "CardNo"), soci::use(r.RoomNo, r.Ind[2], "RoomNo"),
                    soci::use(r.CardType, r.Ind[3], "CardType"),
                    soci::use(r.LastCheckInTime, r.Ind[4], "LastCheckInTime"),
                    soci::use(r.CheckInTime, r.Ind[5], "CheckInTime"),
                    soci::use(r.CheckOutTime, r.Ind[6], "CheckOutTime"),
                    soci::use(r.IsCopy, r.Ind[7], "IsCopy"), soci::use(r.GuestName, r.Ind[8], "GuestName"),
                    soci::use(r.OpratingTime, r.Ind[9], "OpratingTime"), into...);
}

void MergeRecord(soci::session& target, TRecordRow record, TImportCounts& counts)
{
    long long same = 0;
    WithRecord(target, kSameRecord, record, soci::into(same)).execute(true);
    if (same > 0) {
        ++counts.RecordsSkipped;
        return;
    }
    WithRecord(target, kInsertRecord, record).execute(true);
    ++counts.RecordsAdded;
}

} // namespace

TImportCounts ImportRecords(TDoorlockRecordManager& store, const std::string& clientDbFile)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(clientDbFile, error))
        throw ELockgateError("Could not find file '" + clientDbFile + "'.");
    if (clientDbFile.find('"') != std::string::npos)
        throw ELockgateError("The database path '" + clientDbFile + "' holds a double quote");
    std::vector<TRoomRow> rooms;
    std::vector<TRecordRow> records;
    try {
        soci::session source(soci::sqlite3, "db=\"" + clientDbFile + "\" timeout=2");
        rooms = ReadRooms(source);
        records = ReadRecords(source);
    } catch (const std::exception& e) {
        throw ELockgateError(clientDbFile + ": " + e.what());
    }
    TImportCounts counts;
    store.RunInTransaction([&](soci::session& target) {
        counts = TImportCounts{};
        for (const TRoomRow& room : rooms)
            MergeRoom(target, room, counts);
        for (const TRecordRow& record : records)
            MergeRecord(target, record, counts);
    });
    return counts;
}
