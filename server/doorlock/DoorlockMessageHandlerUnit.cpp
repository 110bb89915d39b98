#include "DoorlockMessageHandlerUnit.h"

#include <pugixml.hpp>

#include <cctype>
#include <optional>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"

namespace {

void Log(const std::string& text)
{
    if (LogFile)
        LogFile->WriteLine(text);
}

// Blanks and control characters; in UTF-8 they are single bytes.
std::string Trim(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number, optionally with blanks around it, a sign, a fraction and
// an exponent. nonZero tells whether any digit of its mantissa is not 0.
bool IsNumber(const std::string& text, bool& nonZero)
{
    const std::string number = Trim(text);
    std::size_t i = 0;
    if (i < number.size() && (number[i] == '+' || number[i] == '-'))
        ++i;
    std::size_t digits = 0;
    nonZero = false;
    bool pointSeen = false;
    for (; i < number.size() && (IsDigit(number[i]) || (number[i] == '.' && !pointSeen)); ++i) {
        if (number[i] == '.') {
            pointSeen = true;
            continue;
        }
        ++digits;
        nonZero = nonZero || number[i] != '0';
    }
    if (digits == 0)
        return false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            ++i;
        const std::size_t exponentStart = i;
        while (i < number.size() && IsDigit(number[i]))
            ++i;
        if (i == exponentStart)
            return false;
    }
    return i == number.size();
}

bool EqualsIgnoringCase(const std::string& text, const char* word)
{
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i == text.size() || std::tolower(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    }
    return i == text.size();
}

// A request's yes/no: a number other than zero, or "True" in any letter
// case, is yes; everything else, the empty text included, is no.
bool StrToBoolValue(const std::string& text)
{
    bool nonZero = false;
    if (IsNumber(text, nonZero))
        return nonZero;
    return EqualsIgnoringCase(text, "true");
}

// The element's text content: every piece of character data inside it, in
// document order, with references already resolved by the parser.
std::string TextContent(const pugi::xml_node& element)
{
    std::string text;
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
            text += node.value();
        else if (node.type() == pugi::node_element)
            text += TextContent(node);
    }
    return text;
}

// Positions count child elements only: comments, processing instructions
// and the text between elements are not children of the request.
std::vector<pugi::xml_node> ChildElements(const pugi::xml_node& root)
{
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element)
            children.push_back(child);
    }
    return children;
}

pugi::xml_node ParseRequest(pugi::xml_document& document, const std::string& text)
{
    const pugi::xml_parse_result result = document.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!result)
        throw ELockgateError("The request is not well-formed XML: " + std::string(result.description()) +
                             " at offset " + std::to_string(result.offset));
    const pugi::xml_node root = document.document_element();
    if (!root)
        throw ELockgateError("The request has no root element");
    return root;
}

struct TStay {
    std::string RegisterId, BuildingCode, FloorCode, RoomCode, GuestName;
    TDateTime CheckInTime, CheckOutTime;
    bool IsCopy = false;
};

TDateTime ReadDateTime(const std::vector<pugi::xml_node>& children, std::size_t datePosition)
{
    return StrToDateTime(TextContent(children[datePosition]) + " " + TextContent(children[datePosition + 1]));
}

TStay ReadStay(const std::vector<pugi::xml_node>& children)
{
    if (children.size() < 11)
        throw ELockgateError("An IssueCard request needs 11 child elements; this one has " +
                             std::to_string(children.size()));
    TStay stay;
    stay.RegisterId = TextContent(children[1]);
    stay.BuildingCode = TextContent(children[2]);
    stay.FloorCode = TextContent(children[3]);
    stay.RoomCode = TextContent(children[4]);
    stay.GuestName = TextContent(children[5]);
    stay.CheckInTime = AddMinutes(ReadDateTime(children, 6), -(SysOption ? SysOption->DelayMinutes : 0));
    stay.CheckOutTime = AddMinutes(ReadDateTime(children, 8), SysOption ? SysOption->DelayMinutes2 : 0);
    stay.IsCopy = StrToBoolValue(TextContent(children[10]));
    return stay;
}

bool UseNativeDoorlockDb()
{
    return SysOption && SysOption->UseNativeDoorlockDb;
}

TDateTime DelayedNow()
{
    return AddMinutes(Now(), -(SysOption ? SysOption->DelayMinutes : 0));
}

// A copy starts when the room's current card started, so that it carries the
// same card number; every other card starts now (less the delay) or, without
// the room table, at the requested check-in time.
TDateTime StartTimeFor(const TStay& stay, const std::string& roomKey)
{
    if (!UseNativeDoorlockDb())
        return stay.CheckInTime;
    if (!stay.IsCopy)
        return DelayedNow();
    const TDateTime last = DoorlockRecords ? DoorlockRecords->GetLastCheckInTime(roomKey) : TDateTime{};
    if (last.Value != 0.0)
        return last;
    const TDateTime start = DelayedNow();
    if (DoorlockRecords)
        DoorlockRecords->InsertRoom(roomKey, start);
    return start;
}

void SetResponse(TDoorlockMessageHandler::TResponse& response, bool success, const char* succeeded,
                 const char* failed)
{
    response.ResultCode = success ? "200" : "500";
    response.ResultMessage = success ? succeeded : failed;
}

} // namespace

TDoorlockMessageHandler::TDoorlockMessageHandler(TInfoMemo& memo) : TMessageHandler(memo) {}

bool TDoorlockMessageHandler::IssueCard(const pugi::xml_node& root, int64_t& cardNo)
{
    const std::vector<pugi::xml_node> children = ChildElements(root);
    const TStay stay = ReadStay(children);
    if (children.size() > 11)
        KeepConnection.store(StrToBoolValue(TextContent(children[11])));
    const std::string roomKey = stay.BuildingCode + stay.FloorCode + stay.RoomCode;

    TDateTime startTime;
    bool result = false;
    {
        // Two requests for the same room must not both find it new, nor
        // interleave their card writes with the other's room update.
        std::optional<TDoorlockRecordManager::RoomTransaction> roomHeld;
        if (UseNativeDoorlockDb() && DoorlockRecords)
            roomHeld.emplace(*DoorlockRecords, roomKey);
        startTime = StartTimeFor(stay, roomKey);
        if (DoorlockDevice)
            result = DoorlockDevice->WriteCardData(stay.RegisterId, stay.BuildingCode, stay.FloorCode,
                                                   stay.RoomCode, stay.GuestName, startTime, startTime,
                                                   stay.CheckOutTime, stay.CheckOutTime, stay.IsCopy, cardNo);
        if (result && UseNativeDoorlockDb() && !stay.IsCopy)
            result = DoorlockRecords && DoorlockRecords->UpdateLastCheckInTime(roomKey, startTime);
    }
    if (SysOption && SysOption->SaveDoorlockRecord && DoorlockRecords)
        DoorlockRecords->InsertIssueRecord(stay.RegisterId, std::to_string(cardNo), roomKey, 1, startTime,
                                           stay.CheckInTime, stay.CheckOutTime, stay.IsCopy, stay.GuestName,
                                           Now());
    return result;
}

void TDoorlockMessageHandler::HandleMessage(TConnection& connection, const std::string& text)
{
    Log("收到消息: \r\n" + text);
    TResponse response;
    pugi::xml_document document;
    const pugi::xml_node root = ParseRequest(document, text);
    const std::string type = Trim(root.attribute("type").value());
    Log("执行操作->");
    if (type == "IssueCard") {
        int64_t cardNo = 0;
        const bool issued = IssueCard(root, cardNo);
        SetResponse(response, issued, "发卡成功", "发卡失败");
        response.CardNo = cardNo;
        const std::string room = TextContent(ChildElements(root)[4]);
        Log("房间(" + room + (issued ? ")发卡成功" : ")发卡失败"));
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        int64_t cardNo = 0;
        const bool read = DoorlockDevice && DoorlockDevice->ReadCardData(cardNo);
        SetResponse(response, read, "读卡成功", "读卡失败");
        response.CardNo = read ? cardNo : 0;
        Log(read ? "读卡成功，卡号为：" + std::to_string(cardNo) : std::string("读卡失败"));
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        const bool erased = DoorlockDevice && DoorlockDevice->EraseCardData();
        SetResponse(response, erased, "注销卡成功 ", "注销卡失败 ");
        if (erased)
            Log("成功！");
        Log(erased ? "注销卡成功" : "注销卡失败");
        SendResponse(connection, response);
    }
    Log("返回数据:" + ResponseToXml(response));
    Log("完成一次操作");
}

std::string TDoorlockMessageHandler::ResponseToXml(const TResponse& response)
{
    // The values are our own fixed texts and numbers, so they go in as they are.
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID>" + "<ResultCode>" +
           response.ResultCode + "</ResultCode>" + "<ResultMessage>" + response.ResultMessage +
           "</ResultMessage>" + "<CardNo>" + std::to_string(response.CardNo) + "</CardNo>" +
           "</DoorResponse>";
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response)
{
    std::string bytes = ResponseToXml(response);
    bytes.push_back('\0');
    try {
        connection.Write(bytes);
    } catch (const std::exception& e) {
        Log(e.what());
    }
}
