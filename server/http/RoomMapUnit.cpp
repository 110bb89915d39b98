/*
 * Turns the text of the room map into a checked list of rooms and answers lookups from it. The
 * text is cut into lines, each line into trimmed fields, and ReadRoom checks the fields before the
 * room joins the list. The first bad line throws, so a caller gets a complete map or none. Both
 * lookups scan the list in file order and return a copy.
 */
#include "RoomMapUnit.h"

#include <cctype>

#include "FileIoUnit.h"
#include "LockgateErrorUnit.h"
#include "PlainTextUnit.h"

namespace {

std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        // After the last comma, comma is npos and the count runs past the end, which substr cuts
        // to the rest of the line. An empty line still gives one field, which front() in IsHeader
        // relies on.
        fields.push_back(TrimmedLine(line.substr(start, comma - start)));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

bool IsHeader(const std::vector<std::string>& fields)
{
    std::string first = fields.front();
    for (char& c : first)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return first == "roomid";
}

// A card keeps each code in one byte.
bool IsCode(const std::string& code)
{
    // At most three digits, so std::stoi cannot overflow: 007 and 255 pass, 256 fails on its value
    // and 0255 on its length.
    if (code.empty() || code.size() > 3 || code.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::stoi(code) <= 255;
}

TMappedRoom ReadRoom(const std::vector<std::string>& fields, const std::string& where)
{
    if (fields.size() != 4)
        throw ELockgateError(where + ": expected roomId,building,floor,room, found " +
                             std::to_string(fields.size()) + " fields");
    const TMappedRoom room{fields[0], fields[1], fields[2], fields[3]};
    if (room.RoomId.empty())
        throw ELockgateError(where + ": the roomId is empty");
    for (const std::string* code : {&room.BuildingCode, &room.FloorCode, &room.RoomCode})
        if (!IsCode(*code))
            throw ELockgateError(where + ": '" + *code + "' is not a code from 0 to 255");
    // Codes 12, 03 and 117 join to 1203117 and just fit; 100, 10 and 117 make eight digits and are
    // refused.
    if (room.RoomKey().size() > 7)
        throw ELockgateError(where + ": the three codes of room " + room.RoomId +
                             " have more than 7 digits together, too many for a card number");
    return room;
}

} // namespace

TRoomMap TRoomMap::Load(const std::string& path)
{
    std::string text;
    if (!ReadWholeFile(path, text))
        throw ELockgateError("Cannot read the room map " + path);
    return Parse(text, path);
}

TRoomMap TRoomMap::Parse(const std::string& text, const std::string& name)
{
    TRoomMap map;
    // Spreadsheets save CSV as UTF-8 with a byte-order mark before the first line.
    static const std::string kByteOrderMark = "\xEF\xBB\xBF";
    std::size_t start = text.rfind(kByteOrderMark, 0) == 0 ? kByteOrderMark.size() : 0;
    // After a last line without a newline, start becomes size + 1, which ends the loop. Skipped
    // lines are counted too, so the messages match the file.
    for (int lineNo = 1; start <= text.size(); ++lineNo) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = TrimmedLine(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        const std::vector<std::string> fields = SplitFields(line);
        if (map.rooms_.empty() && lineNo == 1 && IsHeader(fields))
            continue;
        const std::string where = name + " line " + std::to_string(lineNo);
        TMappedRoom room = ReadRoom(fields, where);
        if (map.Find(room.RoomId))
            throw ELockgateError(where + ": room " + room.RoomId + " is listed twice");
        map.rooms_.push_back(std::move(room));
    }
    return map;
}

std::optional<TMappedRoom> TRoomMap::Find(const std::string& roomId) const
{
    for (const TMappedRoom& room : rooms_)
        if (room.RoomId == roomId)
            return room;
    return std::nullopt;
}

std::optional<TMappedRoom> TRoomMap::FindByNumbers(int building, int floor, int room) const
{
    // std::stoi cannot throw here, as ReadRoom lets in only codes of one to three digits. Values
    // are compared, so 01 and 1 are the same code and the earlier row wins.
    for (const TMappedRoom& mapped : rooms_)
        if (std::stoi(mapped.BuildingCode) == building && std::stoi(mapped.FloorCode) == floor &&
            std::stoi(mapped.RoomCode) == room)
            return mapped;
    return std::nullopt;
}
