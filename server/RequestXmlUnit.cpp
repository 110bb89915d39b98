/*
 * Turns a request's text into the root's attributes and one string per child element, and builds,
 * escapes and sends the reply. The TRequestXml constructor runs expat once over the whole text;
 * the callbacks fill a separate request, which is moved into the new object only after the parse
 * has succeeded. On the way out, DoorResponseXml joins elements made by XmlElement and XmlEscape,
 * and SendReply writes them to the connection.
 */
#include "RequestXmlUnit.h"

#include <expat.h>

#include <climits>
#include <memory>
#include <string_view>

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "MessageHandlerUnit.h"
#include "Utf8Unit.h"

// The handlers read only the root's attributes and the text content of its
// element children, so that is all the builder keeps: no tree to walk, and
// no recursion however deep the request nests.
struct TRequestXmlBuilder {
    XML_Parser Parser = nullptr;
    TRequestXml Request;
    // Elements open at this point of the parse: 1 inside the root, 2 inside one of its children,
    // more in anything nested deeper.
    int Depth = 0;
    // Tells a stop made by OnDoctype from a syntax error; expat itself would report only that
    // parsing was aborted.
    bool DoctypeSeen = false;

    static void XMLCALL OnStart(void* data, const XML_Char* /*name*/, const XML_Char** attributes)
    {
        auto* self = static_cast<TRequestXmlBuilder*>(data);
        ++self->Depth;
        if (self->Depth == 1) {
            // expat passes names and values in turn and ends the array with a null, so each step
            // takes one pair.
            for (const XML_Char** a = attributes; a[0] != nullptr; a += 2)
                self->Request.attributes_.emplace_back(a[0], a[1]);
        } else if (self->Depth == 2) {
            // Added at the start tag, so that a child without text still takes its position and
            // OnText has a string to append to.
            self->Request.children_.emplace_back();
        }
    }

    static void XMLCALL OnEnd(void* data, const XML_Char* /*name*/)
    {
        --static_cast<TRequestXmlBuilder*>(data)->Depth;
    }

    static void XMLCALL OnText(void* data, const XML_Char* text, int length)
    {
        auto* self = static_cast<TRequestXmlBuilder*>(data);
        // One text may arrive in several pieces, and text of deeper elements goes to the same
        // child: x, a nested element holding y, then z reads as "xyz". Character data directly
        // under the root is dropped.
        if (self->Depth >= 2)
            self->Request.children_.back().append(text, static_cast<std::size_t>(length));
    }

    // Stopped at the declaration's start, before its internal subset is
    // read, so no entity is ever declared.
    static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        auto* self = static_cast<TRequestXmlBuilder*>(data);
        self->DoctypeSeen = true;
        XML_StopParser(self->Parser, XML_FALSE);
    }
};

namespace {

struct TParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

[[noreturn]] void ThrowParseError(XML_Parser parser, bool doctypeSeen)
{
    if (doctypeSeen)
        throw ELockgateError("XML error: a document type declaration is not accepted in a request");
    // expat counts columns from 0, the message from 1.
    throw ELockgateError(std::string("XML error: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                         " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                         std::to_string(XML_GetCurrentColumnNumber(parser) + 1));
}

} // namespace

TRequestXml::TRequestXml(const std::string& text)
{
    // XML_Parse takes the length as an int, so a longer text has to be refused before the cast
    // below.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw ELockgateError("XML error: the request is too long");
    // The listener has already decoded the bytes as UTF-8; an encoding named
    // in the XML declaration is overridden by the one given here.
    std::unique_ptr<XML_ParserStruct, TParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser)
        throw ELockgateError("XML error: out of memory");
    TRequestXmlBuilder builder;
    builder.Parser = parser.get();
    // The callbacks reach builder through this pointer, so it must stay in place until XML_Parse
    // has returned.
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), TRequestXmlBuilder::OnStart, TRequestXmlBuilder::OnEnd);
    XML_SetCharacterDataHandler(parser.get(), TRequestXmlBuilder::OnText);
    XML_SetStartDoctypeDeclHandler(parser.get(), TRequestXmlBuilder::OnDoctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE says that no more text follows, which makes an empty text or an unclosed element an
    // error.
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
        ThrowParseError(parser.get(), builder.DoctypeSeen);
    *this = std::move(builder.Request);
}

std::string TrimControls(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    // The cast matters where char is signed: bytes above 127, as in Chinese text, would compare as
    // negative and be cut. Text of nothing but blanks ends with first equal to last and gives an
    // empty string.
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

std::optional<std::string> TRequestXml::Attribute(const std::string& name) const
{
    // Names are compared exactly, case included. expat refuses a repeated attribute, so the first
    // match is the only one.
    for (const auto& [key, value] : attributes_)
        if (key == name)
            return value;
    return std::nullopt;
}

std::string TRequestXml::Type() const
{
    return TrimControls(Attribute("type").value_or(std::string()));
}

std::optional<std::string> TRequestXml::OptionalChildText(std::size_t position) const
{
    if (position >= children_.size())
        return std::nullopt;
    return children_[position];
}

std::string TRequestXml::ChildText(std::size_t position) const
{
    if (position >= children_.size())
        throw ELockgateError("XML error: the request has no child element at position " +
                             std::to_string(position));
    return children_[position];
}

int32_t StrToInt(const std::string& text)
{
    int32_t value = 0;
    if (!ParseIniInteger(text, value))
        throw ELockgateError("'" + text + "' is not a valid integer value");
    return value;
}

// The fallback cannot be told from the same number written in the text; a caller that needs the
// difference uses StrToInt.
int32_t StrToIntDef(const std::string& text, int32_t fallback)
{
    int32_t value = 0;
    return ParseIniInteger(text, value) ? value : fallback;
}

namespace {

// The characters of XML 1.0 that UTF-8 can hold besides the control
// characters: neither surrogates (not UTF-8) nor U+FFFE and U+FFFF.
bool IsXmlCharacter(char32_t c)
{
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

} // namespace

// Goes through the value one UTF-8 sequence at a time. *replaced is set to true but never cleared,
// so the caller starts it as false. A U+FFFD already in the value is an ordinary character and
// does not set it.
std::string XmlEscape(const std::string& value, bool* replaced)
{
    std::string out;
    out.reserve(value.size());
    std::string_view rest(value);
    while (!rest.empty()) {
        char32_t c = 0;
        std::size_t length = Utf8SequenceAt(rest, c);
        if (length == 0 || !IsXmlCharacter(c)) {
            out += "\xEF\xBF\xBD";
            if (replaced)
                *replaced = true;
            // Length 0 means that no valid sequence starts here. Skipping one byte keeps the loop
            // moving and lets the next byte start a sequence of its own.
            rest.remove_prefix(length == 0 ? 1 : length);
            continue;
        }
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.append(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return out;
}

// Only the value is escaped; name goes out as it is and has to be a valid element name.
std::string XmlElement(const char* name, const std::string& value, std::vector<std::string>* replacedIn)
{
    bool replaced = false;
    std::string text = std::string("<") + name + ">" + XmlEscape(value, &replaced) + "</" + name + ">";
    if (replaced && replacedIn)
        replacedIn->push_back(name);
    return text;
}

std::string ReplacedCharactersText(const std::vector<std::string>& replacedIn)
{
    std::string names;
    for (const std::string& name : replacedIn)
        names += (names.empty() ? "" : ", ") + name;
    return "The reply's " + names +
           " held characters that XML cannot carry (control characters or bytes that are not UTF-8); "
           "each was sent as U+FFFD";
}

void TReplyResult::Set(bool ok, const char* success, const char* failure)
{
    ResultCode = ok ? "200" : "500";
    ResultMessage = ok ? success : failure;
}

std::string DoorResponseXml(const TReplyResult& result,
                            const std::vector<std::pair<const char*, std::string>>& fields,
                            std::vector<std::string>* replacedIn)
{
    std::string xml = "<DoorResponse>" + XmlElement("RequestID", result.RequestID, replacedIn) +
                      XmlElement("ResultCode", result.ResultCode, replacedIn) +
                      XmlElement("ResultMessage", result.ResultMessage, replacedIn);
    for (const auto& [name, value] : fields)
        xml += XmlElement(name, value, replacedIn);
    return xml + "</DoorResponse>";
}

void SendReply(TConnection& connection, const std::string& text, TReplyWriteFailure failure, TLogFile* log)
{
    std::string bytes = text;
    bytes.push_back('\0');
    try {
        connection.Write(bytes);
    } catch (const std::exception& error) {
        if (failure == TReplyWriteFailure::Logged)
            LogTo(log, error.what());
    }
}

void LogReceived(TLogFile* log, const std::string& text)
{
    LogTo(log, "收到消息: \r\n" + text);
}
