#pragma once
// What every request handler reads and writes: the request document, the
// texts of its root's children, and the reply with its NUL end marker.
//
// The request is parsed by expat as XML 1.0 and nothing looser: a text that
// is not well-formed (a raw "&", an undefined entity, a second root, text
// outside the root, a duplicate attribute, "<" in an attribute value) is an
// error, and so is any document type declaration, since no request needs
// one and it is the door to entity expansion and external entities. With no
// declaration there is nothing to expand but character references and the
// five predefined entities, which are resolved.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TConnection;
class TLogFile;

class TRequestXml {
public:
    // Throws ELockgateError ("XML error: ...") when text is not a
    // well-formed XML 1.0 document (the empty text included) or holds a
    // document type declaration.
    explicit TRequestXml(const std::string& text);

    // The root's "type" attribute without leading and trailing bytes up to
    // 32; empty when the attribute is missing.
    std::string Type() const;
    std::optional<std::string> Attribute(const std::string& name) const;

    // The root's element children count by position, the first being 0;
    // comments, processing instructions and text between them do not.
    std::size_t ChildCount() const { return children_.size(); }
    // A child's text content: every piece of character data inside it, in
    // document order, references resolved; blanks are kept as they are.
    // Throws ELockgateError when there is no such child.
    std::string ChildText(std::size_t position) const;
    // As ChildText, but nothing when there is no such child.
    std::optional<std::string> OptionalChildText(std::size_t position) const;

private:
    friend struct TRequestXmlBuilder;
    TRequestXml() = default;

    std::vector<std::pair<std::string, std::string>> attributes_;
    std::vector<std::string> children_;
};

// Text without leading and trailing bytes up to 32 (blanks and control
// characters; in UTF-8 they are single bytes).
std::string TrimControls(const std::string& text);

// A 32-bit integer as Option.ini writes them (ParseIniInteger). Throws
// ELockgateError ("'<text>' is not a valid integer value") for anything else.
int32_t StrToInt(const std::string& text);
int32_t StrToIntDef(const std::string& text, int32_t fallback);

// Element content escaped: "&", "<" and ">" become entities; apostrophes and
// quotes need none there and go out as they are (O'Brien stays O'Brien).
// What no XML document can carry (a control character other than tab, line
// feed and carriage return, U+FFFE, U+FFFF, a byte that is not part of
// well-formed UTF-8) goes out as U+FFFD, one for each such character or
// byte, and *replaced, when given, is set.
std::string XmlEscape(const std::string& value, bool* replaced = nullptr);
// "<name>" + the escaped value + "</name>"; the name is added to *replacedIn,
// when given, if the value needed a replacement.
std::string XmlElement(const char* name, const std::string& value,
                       std::vector<std::string>* replacedIn = nullptr);
// The log entry for a reply whose elements named in replacedIn needed a
// replacement.
std::string ReplacedCharactersText(const std::vector<std::string>& replacedIn);

// RequestID, ResultCode and ResultMessage, which every "<DoorResponse>"
// reply opens with. RequestID is never assigned.
struct TReplyResult {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;

    // "200" and the success text, or "500" and the failure text.
    void Set(bool ok, const char* success, const char* failure);
};

// "<DoorResponse>" + the result's three elements + fields (each an escaped
// element, in order) + "</DoorResponse>", without blanks or line breaks.
std::string DoorResponseXml(const TReplyResult& result,
                            const std::vector<std::pair<const char*, std::string>>& fields,
                            std::vector<std::string>* replacedIn = nullptr);

// What a kind does when the reply cannot be written (the peer has gone):
// the door-lock and hand-tag kinds log the error's text, the member-card and
// police kinds say nothing. Either way the handler goes on.
enum class TReplyWriteFailure { Logged, Ignored };

// Writes text plus one NUL byte on the connection in one write; a failed
// write is handled as failure says and never raised.
void SendReply(TConnection& connection, const std::string& text, TReplyWriteFailure failure, TLogFile* log);

// "收到消息: \r\n" + the request text, the first entry of every kind.
void LogReceived(TLogFile* log, const std::string& text);
