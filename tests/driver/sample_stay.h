#pragma once
// The stay the driver tests write: 2016-03-23 22:00 to 2016-03-24 12:00,
// building 1, floor 1, room 1, sequence 0, not lost.
#include "vexacard.h"

inline GuestCardRecord SampleStay()
{
    GuestCardRecord r{};
    r.StartYear = 2016;
    r.StartMonth = 3;
    r.StartDay = 23;
    r.StartHour = 22;
    r.BuildingNo = 1;
    r.FloorNo = 1;
    r.RoomNo = 1;
    r.EndYear = 2016;
    r.EndMonth = 3;
    r.EndDay = 24;
    r.EndHour = 12;
    return r;
}
