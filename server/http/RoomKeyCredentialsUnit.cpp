/*
 * Unauthorised checks the application key first and the bearer token second, and gives the text of
 * the first check that fails. A null token ends the checks after the key.
 */
#include "RoomKeyCredentialsUnit.h"

#include <cctype>

#include "HttpsServerUnit.h"
#include "PlainTextUnit.h"
#include "TokenFileUnit.h"

namespace {

// The credentials of "Authorization: Bearer <token>", the scheme's letter
// case aside; empty for any other scheme.
std::string BearerToken(const THttpRequest& request)
{
    const std::string value = TrimmedLine(request.Header("authorization"));
    static const char scheme[] = "bearer ";
    // sizeof counts the closing NUL, so "bearer " gives 8 and 7 characters are compared. A shorter
    // value leaves here, before value[i] could read past its end.
    if (value.size() < sizeof scheme - 1)
        return {};
    for (std::size_t i = 0; i + 1 < sizeof scheme; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i])
            return {};
    return TrimmedLine(value.substr(sizeof scheme - 1));
}

} // namespace

std::string Unauthorised(const THttpRequest& request, const std::string& appKey, TTokenFile* token)
{
    const std::string given = request.Header("x-app-key");
    if (given.empty())
        return "The x-app-key header is missing.";
    if (!SameSecret(given, appKey))
        return "The x-app-key is not the application key this door-lock system accepts.";
    if (!token)
        return {};
    const std::string bearer = BearerToken(request);
    if (bearer.empty())
        return "The authorization header carries no bearer token.";
    if (!token->Accepts(bearer))
        return "The bearer token is not the one this door-lock system accepts.";
    return {};
}
