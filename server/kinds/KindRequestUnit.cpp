/*
 * Turns request text into values and values into reply text. LoadRequestRoot parses into a
 * document the caller owns, the child readers find elements by position and gather their text, and
 * StrToInt or StrToIntDef converts it. For the reply, XmlEscape treats single values and
 * WriteReply adds the end marker.
 */
#include "KindRequestUnit.h"

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"
#include "LogFileUnit.h"
#include "MessageHandlerUnit.h"

// The returned node is only a handle into doc, so doc must outlive it and the nodes reached from
// it.
pugi::xml_node LoadRequestRoot(pugi::xml_document& doc, const std::string& text)
{
    const pugi::xml_parse_result result =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        throw ELockgateError(std::string("XML error: ") + result.description() + " at offset " +
                             std::to_string(result.offset));
    }
    pugi::xml_node root = doc.document_element();
    if (!root) {
        throw ELockgateError("XML error: the request has no root element");
    }
    return root;
}

std::string RequestType(pugi::xml_node root)
{
    // A missing attribute reads as an empty string in pugixml, so both loops below stop at once.
    const std::string value = root.attribute("type").value();
    std::size_t first = 0;
    std::size_t last = value.size();
    // Without the cast, UTF-8 bytes above 127 would be negative where char is signed and would be
    // trimmed as blanks.
    while (first < last && static_cast<unsigned char>(value[first]) <= 32) {
        ++first;
    }
    // For a text of blanks only, first has already reached the end, so this loop does not run and
    // the result is empty. For " ab " first is 1 and last becomes 3, which leaves "ab".
    while (last > first && static_cast<unsigned char>(value[last - 1]) <= 32) {
        --last;
    }
    return value.substr(first, last - first);
}

namespace {

// Walks depth first in document order, so "1", a nested element holding "2", then "3" give "123".
void AppendTextContent(pugi::xml_node node, std::string& out)
{
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += child.value();
        } else if (child.type() == pugi::node_element) {
            AppendTextContent(child, out);
        }
    }
}

pugi::xml_node ElementChild(pugi::xml_node root, std::size_t position)
{
    std::size_t index = 0;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        // Text between elements does not count, so it cannot shift the positions.
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (index == position) {
            return child;
        }
        ++index;
    }
    return {};
}

} // namespace

std::optional<std::string> OptionalChildText(pugi::xml_node root, std::size_t position)
{
    const pugi::xml_node child = ElementChild(root, position);
    if (!child) {
        return std::nullopt;
    }
    // An element that is present but empty gives an empty string, not nullopt, so ChildText
    // accepts it.
    std::string text;
    AppendTextContent(child, text);
    return text;
}

std::string ChildText(pugi::xml_node root, std::size_t position)
{
    std::optional<std::string> text = OptionalChildText(root, position);
    if (!text) {
        throw ELockgateError("XML error: the request has no child element at position " +
                             std::to_string(position));
    }
    return *text;
}

int32_t StrToInt(const std::string& text)
{
    int32_t value = 0;
    if (!ParseIniInteger(text, value)) {
        throw ELockgateError("'" + text + "' is not a valid integer value");
    }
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
    // One pass over the input, so the ampersand of an inserted entity is not escaped again.
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void LogKindLine(const std::string& text)
{
    if (LogFile != nullptr) {
        LogFile->WriteLine(text);
    }
}

void WriteReply(TConnection& connection, const std::string& text)
{
    std::string bytes = text;
    // Becomes part of the string's length, so the write includes it.
    bytes.push_back('\0');
    connection.Write(bytes);
}
