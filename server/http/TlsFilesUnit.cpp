/*
 * Loads a server's PEM certificate and private key into an OpenSSL context, and separately
 * inspects such files to say in words what is wrong with them. Owning pointers release the files
 * and OpenSSL objects on every return path. OpenSSL's error queue outlives a single call, so it is
 * cleared before the loading steps; OpenSslError then reports the reason of that failure and not a
 * leftover.
 */
#include "TlsFilesUnit.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

namespace {

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct TX509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct TKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;
using TX509 = std::unique_ptr<X509, TX509Free>;
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;

// why is written on failure alone. PEM_read_X509 takes the first certificate in the file, which in
// a chain file is the server's own.
TX509 ReadCertificate(const std::string& path, std::string& why)
{
    const TFile file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        why = "the certificate " + path + " cannot be read";
        return nullptr;
    }
    ERR_clear_error();
    TX509 certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        why = "the certificate " + path + " is not a PEM certificate (" + OpenSslError() + ")";
    return certificate;
}

std::string TimeText(const ASN1_TIME* time)
{
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return "an unreadable date";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// An encrypted key is refused at once: without this, OpenSSL would ask for
// its pass phrase on the terminal.
int NoPassPhrase(char*, int, int, void*)
{
    // A length of 0 gives OpenSSL no pass phrase, so reading an encrypted key fails and the caller
    // reports it.
    return 0;
}

std::string SubjectText(X509* certificate)
{
    char text[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

} // namespace

std::shared_ptr<SSL_CTX> MakeServerTls(const std::string& certificate, const std::string& key,
                                       std::string& why)
{
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        why = "TLS cannot be set up: " + OpenSslError();
        return nullptr;
    }
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Set before the key is loaded below, since that load is what would ask for the pass phrase.
    SSL_CTX_set_default_passwd_cb(ctx, NoPassPhrase);
    // No session kept in the server per handshake, which any peer could fill:
    // a client resumes with its stateless ticket instead.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1)
        why = "the certificate " + certificate + " cannot be used: " + OpenSslError();
    else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        why = "the private key " + key + " cannot be used: " + OpenSslError();
    else if (SSL_CTX_check_private_key(ctx) != 1)
        why = "the private key " + key + " does not belong to the certificate " + certificate;
    // An empty why marks success, so the caller must pass it in empty; otherwise even a good
    // context is dropped and null returned.
    return why.empty() ? context : nullptr;
}

TCertificateFacts InspectCertificate(const std::string& path)
{
    TCertificateFacts facts;
    const TX509 certificate = ReadCertificate(path, facts.Problem);
    if (!certificate)
        return facts;
    facts.Subject = SubjectText(certificate.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate.get());
    facts.NotAfter = TimeText(notAfter);
    int days = 0, seconds = 0;
    // The null start means now. The days are whole ones: 36 hours left give 1, and 36 hours past
    // the end give -1. If the difference cannot be worked out, DaysLeft stays 0.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1)
        facts.DaysLeft = days;
    // X509_cmp_current_time answers 0 for a date it cannot read, so both tests count 0 against the
    // certificate.
    if (X509_cmp_current_time(notAfter) <= 0)
        facts.Problem = "the certificate " + path + " expired on " + facts.NotAfter;
    else if (X509_cmp_current_time(notBefore) >= 0)
        facts.Problem = "the certificate " + path + " is valid only from " + TimeText(notBefore);
    return facts;
}

std::string KeyProblem(const std::string& key, const std::string& certificatePath)
{
    const TFile file(std::fopen(key.c_str(), "rb"));
    if (!file)
        return "the private key " + key + " cannot be read";
    ERR_clear_error();
    const TKey privateKey(PEM_read_PrivateKey(file.get(), nullptr, NoPassPhrase, nullptr));
    if (!privateKey)
        return "the private key " + key + " is not an unencrypted PEM key (" + OpenSslError() + ")";
    std::string why;
    const TX509 certificate = ReadCertificate(certificatePath, why);
    // A certificate that cannot be read is no problem of the key and is passed over here;
    // InspectCertificate reports it.
    if (certificate && X509_check_private_key(certificate.get(), privateKey.get()) != 1) {
        // A mismatch leaves an entry in OpenSSL's queue, dropped here because the message does not
        // use it.
        ERR_clear_error();
        return "the private key " + key + " does not belong to the certificate " + certificatePath;
    }
    return {};
}

std::string OpenSslError()
{
    // This takes the oldest entry, the first thing that went wrong since the queue was cleared.
    // The later ones are dropped so that they cannot turn up in another message.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}
