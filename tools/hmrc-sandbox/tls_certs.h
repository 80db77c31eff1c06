// The sandbox's TLS identity: a certificate authority of its own and a server certificate
// for 127.0.0.1 and localhost (or the --cert-host name) signed by it, generated once into the
// state folder.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "config.h"

namespace sandbox {

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct TlsIdentity {
    std::unique_ptr<X509, X509Deleter> cert;
    std::unique_ptr<EVP_PKEY, KeyDeleter> key;
    std::string caFile;  // the PEM file a client must trust
};

// Loads or creates the server identity as the configuration says:
//  --cert/--key: served as they are;
//  --ca-cert/--ca-key: a server certificate signed by that CA (kept in the state folder);
//  otherwise the CA and server certificate of the state folder, created when missing,
//  unusable or within 30 days of expiry. The generated server certificate names 127.0.0.1
//  and localhost, or only --cert-host. False with a message in error on failure.
bool PrepareTlsIdentity(const Config& config, TlsIdentity* identity, std::string* error);

// Installs the identity into a server context (TLS 1.2 at least).
bool ConfigureServerContext(SSL_CTX& ctx, const TlsIdentity& identity);

// The state folder to use: the configured one, else $XDG_STATE_HOME/orvane-hmrc-sandbox,
// else ~/.local/state/orvane-hmrc-sandbox.
std::string ResolveStateDir(const Config& config);

}  // namespace sandbox
