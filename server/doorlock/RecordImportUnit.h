#pragma once
// lockgate --import-records: the rooms and issue records of one desk's own
// Client.db copied into the configured record store, for a hotel that grows
// from one front desk to several. Importing the same file again adds nothing.
#include <string>

class TDoorlockRecordManager;

struct TImportCounts {
    int RoomsAdded = 0;
    int RoomsUpdated = 0; // the file's LastCheckInTime was the later one
    int RoomsSkipped = 0; // the store's was as late or later, or the file's was empty
    int RecordsAdded = 0;
    int RecordsSkipped = 0; // the store holds the same record already
};

// Copies in one transaction of the store: nothing is changed when it fails.
// A record counts as the same when all ten of its columns are equal (empty
// values included), so a record is added once however often its file is
// imported. Throws ELockgateError with the reason.
TImportCounts ImportRecords(TDoorlockRecordManager& store, const std::string& clientDbFile);
