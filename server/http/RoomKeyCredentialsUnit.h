#pragma once
// Whether a request may order room keys: the hotel system's application key
// (x-app-key) and, when a token file is set, the bearer token in force, each
// compared whole and in constant time. The refusal is our own text and
// quotes nothing of the request, so that no guess at a secret reaches the log.
#include <string>

struct THttpRequest;
class TTokenFile;

// Why the request may not order keys; empty when it may. token: null when
// no bearer token is asked for.
std::string Unauthorised(const THttpRequest& request, const std::string& appKey, TTokenFile* token);
