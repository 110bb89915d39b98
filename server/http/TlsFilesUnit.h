#pragma once
// The certificate and private key of a front end that serves TLS: the
// server's TLS context made from their PEM files, and what `--check` tells
// of them.
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// OpenSSL's reason for the last failure of this thread, taken off its queue
// ("no reason given" when there is none).
std::string OpenSslError();

// A server context of TLS 1.2 or later, without compression or
// renegotiation, holding the certificate chain and its key. Null, with why
// naming the file and the reason, when one cannot be used or the key is not
// the certificate's.
std::shared_ptr<SSL_CTX> MakeServerTls(const std::string& certificate, const std::string& key,
                                       std::string& why);

struct TCertificateFacts {
    std::string Problem; // why it cannot serve (unreadable, not PEM, expired, not yet valid); empty if it can
    std::string Subject; // e.g. "CN=frontdesk.hotel.example"
    std::string NotAfter; // e.g. "2027-03-01 12:00:00 UTC"
    long DaysLeft = 0;
};
TCertificateFacts InspectCertificate(const std::string& certificate);

// Why the key cannot serve the certificate (unreadable, not a PEM key, not
// the certificate's key); empty when it can.
std::string KeyProblem(const std::string& key, const std::string& certificate);
