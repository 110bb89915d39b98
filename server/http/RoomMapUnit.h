#pragma once
// The hotel system's room numbers and the codes a card carries: RoomMap.csv
// in the home, one room a line as "roomId,building,floor,room", read once at
// start. The codes are kept as written, leading zeros included, because the
// room key of the record store is made of them as the XML front end makes it.
#include <optional>
#include <string>
#include <vector>

struct TMappedRoom {
    std::string RoomId;
    std::string BuildingCode, FloorCode, RoomCode;

    // The record store's room key: the three codes joined as texts.
    std::string RoomKey() const { return BuildingCode + FloorCode + RoomCode; }
};

class TRoomMap {
public:
    // Reads the file. A UTF-8 byte-order mark at its start, a first line
    // "roomId,building,floor,room" (any letter case), blank lines and lines
    // starting with "#" are skipped. Throws
    // ELockgateError naming the file and line for a line that is not four
    // fields, a code that is not a whole number from 0 to 255, codes longer
    // than seven digits together (the card number would not fit), or a
    // roomId given twice; and when the file cannot be read.
    static TRoomMap Load(const std::string& path);
    // The same from the file's text; name is used in the messages.
    static TRoomMap Parse(const std::string& text, const std::string& name);

    std::optional<TMappedRoom> Find(const std::string& roomId) const;
    // The first room whose codes have these values, as a card holds them.
    std::optional<TMappedRoom> FindByNumbers(int building, int floor, int room) const;
    std::size_t Size() const { return rooms_.size(); }

private:
    std::vector<TMappedRoom> rooms_;
};
