#pragma once
// What the hand-tag, member-card and police handlers share: reading the
// request document, converting its texts to numbers, escaping values that
// come from outside before they go into a reply, and writing a reply with its
// NUL end marker.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <pugixml.hpp>

class TConnection;

// Loads the request text (UTF-8) into doc and returns its root element.
// Throws ELockgateError when the text is not well-formed XML or holds no
// element at all (an empty request, for one).
pugi::xml_node LoadRequestRoot(pugi::xml_document& doc, const std::string& text);

// The root's "type" attribute without leading and trailing bytes up to 32;
// empty when the attribute is missing.
std::string RequestType(pugi::xml_node root);

// The text content of the root's element child at position (0 is the first
// child), entities resolved. Throws ELockgateError when there is no such child.
std::string ChildText(pugi::xml_node root, std::size_t position);
// As ChildText, but nothing when there is no such child.
std::optional<std::string> OptionalChildText(pugi::xml_node root, std::size_t position);

// A 32-bit integer as Option.ini writes them (ParseIniInteger). Throws
// ELockgateError ("'<text>' is not a valid integer value") for anything else.
int32_t StrToInt(const std::string& text);
int32_t StrToIntDef(const std::string& text, int32_t fallback);

// The five characters that can change a document's structure, replaced by
// their predefined entities.
std::string XmlEscape(const std::string& value);

// One log entry through the process-wide log file; nothing when there is none.
void LogKindLine(const std::string& text);

// Writes text plus one NUL byte on the connection in one write. Throws
// ELockgateError as TConnection::Write does.
void WriteReply(TConnection& connection, const std::string& text);
