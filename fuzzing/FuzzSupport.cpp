/*
 * Judges a text by a single expat parse, which a document type declaration stops with an error.
 */
#include "FuzzSupport.h"

#include <expat.h>

namespace fuzzing {
namespace {

void XMLCALL RefuseDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    auto* parser = static_cast<XML_Parser>(userData);
    XML_StopParser(parser, XML_FALSE);
}

} // namespace

bool WellFormedXml(std::string_view text)
{
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr)
        return false;
    // The parser is its own user data, because the handler needs it to stop the parse.
    XML_SetUserData(parser, parser);
    XML_SetStartDoctypeDeclHandler(parser, RefuseDoctype);
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

} // namespace fuzzing
