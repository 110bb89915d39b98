#include "RequestXmlUnit.h"

#include <expat.h>

#include <climits>
#include <memory>

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "MessageHandlerUnit.h"

// The handlers read only the root's attributes and the text content of its
// element children, so that is all the builder keeps: no tree to walk, and
// no recursion however deep the request nests.
struct TRequestXmlBuilder {
    XML_Parser Parser = nullptr;
    TRequestXml Request;
    int Depth = 0;
    bool DoctypeSeen = false;

    static void XMLCALL OnStart(void* data, const XML_Char* /*name*/, const XML_Char** attributes)
    {
        auto* self = static_cast<TRequestXmlBuilder*>(data);
        ++self->Depth;
        if (self->Depth == 1) {
            for (const XML_Char** a = attributes; a[0] != nullptr; a += 2)
                self->Request.attributes_.emplace_back(a[0], a[1]);
        } else if (self->Depth == 2) {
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
    throw ELockgateError(std::string("XML error: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                         " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                         std::to_string(XML_GetCurrentColumnNumber(parser) + 1));
}

} // namespace

TRequestXml::TRequestXml(const std::string& text)
{
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw ELockgateError("XML error: the request is too long");
    // The listener has already decoded the bytes as UTF-8; an encoding named
    // in the XML declaration is overridden by the one given here.
    std::unique_ptr<XML_ParserStruct, TParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser)
        throw ELockgateError("XML error: out of memory");
    TRequestXmlBuilder builder;
    builder.Parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), TRequestXmlBuilder::OnStart, TRequestXmlBuilder::OnEnd);
    XML_SetCharacterDataHandler(parser.get(), TRequestXmlBuilder::OnText);
    XML_SetStartDoctypeDeclHandler(parser.get(), TRequestXmlBuilder::OnDoctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
        ThrowParseError(parser.get(), builder.DoctypeSeen);
    *this = std::move(builder.Request);
}

std::string TrimControls(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

std::optional<std::string> TRequestXml::Attribute(const std::string& name) const
{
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

int32_t StrToIntDef(const std::string& text, int32_t fallback)
{
    int32_t value = 0;
    return ParseIniInteger(text, value) ? value : fallback;
}

std::string XmlEscape(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::string XmlElement(const char* name, const std::string& value)
{
    return std::string("<") + name + ">" + XmlEscape(value) + "</" + name + ">";
}

void TReplyResult::Set(bool ok, const char* success, const char* failure)
{
    ResultCode = ok ? "200" : "500";
    ResultMessage = ok ? success : failure;
}

std::string DoorResponseXml(const TReplyResult& result,
                            const std::vector<std::pair<const char*, std::string>>& fields)
{
    std::string xml = "<DoorResponse>" + XmlElement("RequestID", result.RequestID) +
                      XmlElement("ResultCode", result.ResultCode) +
                      XmlElement("ResultMessage", result.ResultMessage);
    for (const auto& [name, value] : fields)
        xml += XmlElement(name, value);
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
