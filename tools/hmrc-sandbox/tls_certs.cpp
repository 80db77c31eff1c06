/*
 * Builds the TLS identity the sandbox serves with. When --cert is given, that certificate and key
 * are loaded and checked to match. Otherwise, under a lock on the state folder, a certificate
 * authority is loaded, or created with a self-signed P-256 key, and then a server certificate
 * signed by it is loaded, or regenerated when it fails any check: key match, expiry margin,
 * signature by the current CA, or host names. Each file is written key first, through a temporary
 * file and a rename. ConfigureServerContext then puts the finished identity into an SSL_CTX.
 */
#include "tls_certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace sandbox {

namespace {

constexpr int kCaDays = 3650;
constexpr int kServerDays = 825;
// Renewal margin: a certificate whose notAfter is less than 30 × 86400 seconds from now counts as
// unusable and is regenerated.
constexpr long kRenewBeforeSeconds = 30L * 86400;

using CertPtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Takes only the earliest queued error and then clears the queue, so later messages do not report
// leftovers.
std::string OpenSslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Never prompt for a pass phrase: the sandbox runs unattended.
int NoPassword(char*, int, int, void*) { return 0; }

// Null both when the file cannot be opened and when it does not parse; callers treat the two cases
// alike and regenerate or fail.
CertPtr ReadCert(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
}

KeyPtr ReadKey(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
}

// The temporary name carries the pid, so concurrent writers never share one. mode applies only
// when the temporary file is created. On every failure path the temporary file is removed, and
// path keeps its old content.
bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode,
                     std::string* error) {
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = "cannot create " + temp + ": " + strerror(errno);
        return false;
    }
    // write may store fewer bytes than asked, so the loop resumes at the offset done. An EINTR
    // retries, and a zero or negative result ends the write.
    size_t done = 0;
    while (done < content.size()) {
        ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            *error = "cannot write " + temp + ": " + strerror(errno);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    // fsync comes before rename so that the renamed file has its data on disk. rename then
    // replaces path in one step, and a reader sees either the old file or the new one whole.
    if (fsync(fd) != 0 || close(fd) != 0) {
        *error = "cannot write " + temp + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temp + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Returns "" on failure, which SaveIdentity treats as an error. The memory BIO owns the PEM text,
// so it is copied into the string before the BIO is freed.
std::string CertPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return "";
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// False when the value string does not parse for nid. The extension is appended at the end (-1)
// and freed here in both cases.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for subjectKey, signed by issuerKey (self-signed when issuer is null).
CertPtr MakeCert(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                 bool isCa, int days, const std::string& altNames = "") {
    // 16 random bytes form the serial. Clearing the top bit of the first byte keeps the encoded
    // integer positive.
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    X509* x = cert.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
    if (!ok) return nullptr;
    // notBefore is set one day in the past, so a client whose clock runs up to a day behind still
    // accepts a fresh certificate.
    if (X509_set_version(x, X509_VERSION_3) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(x), -86400) ||
        !X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(days) * 86400) ||
        X509_set_pubkey(x, subjectKey) != 1) {
        return nullptr;
    }
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Orvane HMRC Sandbox"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate names itself as issuer, since issuer is null for the CA.
    if (X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1) return nullptr;

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context's issuer is the CA, or the certificate itself when self-signed. The subject key
    // identifier is added before the authority key identifier, so keyid:always can find a key id
    // on a self-signed CA.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    // pathlen:0 lets this CA sign only end-entity certificates.
    if (isCa) {
        ok = AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             AddExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             AddExtension(x, &ctx, NID_subject_key_identifier, "hash") &&
             AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    } else {
        ok = AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExtension(x, &ctx, NID_ext_key_usage, "serverAuth") &&
             AddExtension(x, &ctx, NID_subject_alt_name, altNames.c_str()) &&
             AddExtension(x, &ctx, NID_subject_key_identifier, "hash") &&
             AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!ok || X509_sign(x, issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// True only when notAfter lies beyond now plus the margin and notBefore has passed. A certificate
// that expires in 20 days returns false.
bool ValidLongEnough(X509* cert) {
    time_t limit = time(nullptr) + kRenewBeforeSeconds;
    return X509_cmp_time(X509_get0_notAfter(cert), &limit) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

// X509_check_ca returns 1 or more only for a certificate usable as a CA.
bool UsableCa(X509* cert, EVP_PKEY* key) {
    return cert && key && X509_check_private_key(cert, key) == 1 && X509_check_ca(cert) >= 1 &&
           ValidLongEnough(cert);
}

// The 16-byte buffer holds either address family.
bool IsIpAddress(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The subject alternative names of the server certificate: 127.0.0.1 and localhost, or the
// one --cert-host name alone.
std::string AltNames(const std::string& certHost) {
    if (certHost.empty()) return "IP:127.0.0.1,DNS:localhost";
    // For example, "::1" gives "IP:::1" and "example.test" gives "DNS:example.test".
    return (IsIpAddress(certHost) ? "IP:" : "DNS:") + certHost;
}

bool NamesHost(X509* cert, const std::string& host) {
    if (IsIpAddress(host)) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    return X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
}

// Usable when signed by ca, valid long enough and naming exactly the hosts asked for: a
// certificate of an earlier run with other names is replaced.
bool UsableServerCert(X509* cert, EVP_PKEY* key, X509* ca, const std::string& certHost) {
    if (!cert || !key || X509_check_private_key(cert, key) != 1 || !ValidLongEnough(cert)) {
        return false;
    }
    EVP_PKEY* caKey = X509_get0_pubkey(ca);
    // Verifying with the current CA's public key rejects a server certificate signed by any other
    // CA.
    if (!caKey || X509_verify(cert, caKey) != 1) return false;
    bool local = NamesHost(cert, "127.0.0.1") && NamesHost(cert, "localhost");
    if (certHost.empty()) return local;
    return NamesHost(cert, certHost) && !local;
}

// The key is stored 0600 and the certificate 0644. If the certificate write fails after the key is
// written, the new key no longer matches the old certificate, and the next run regenerates both.
bool SaveIdentity(const std::string& certPath, X509* cert, const std::string& keyPath,
                  EVP_PKEY* key, std::string* error) {
    std::string certPem = CertPem(cert);
    std::string keyPem = KeyPem(key);
    if (certPem.empty() || keyPem.empty()) {
        *error = "cannot encode a certificate: " + OpenSslError();
        return false;
    }
    // The key first: a certificate on disk always has its key beside it.
    return WriteFileAtomic(keyPath, keyPem, 0600, error) &&
           WriteFileAtomic(certPath, certPem, 0644, error);
}

// Serialises preparation between sandboxes sharing a state folder.
class FolderLock {
public:
    // If .lock cannot be opened or flock fails other than by EINTR, preparation goes on without
    // the lock.
    explicit FolderLock(const std::string& dir) {
        m_fd = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) close(m_fd);  // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd = -1;
};

// create_directories succeeds when the folder already exists; stat then confirms that the path
// really is a folder.
bool EnsureFolder(const std::string& dir, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create the state folder " + dir + ": " + ec.message();
        return false;
    }
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = "the state folder " + dir + " is not a folder";
        return false;
    }
    return true;
}

}  // namespace

// An environment value is used only when it is absolute. The last fallback is relative to the
// working directory.
std::string ResolveStateDir(const Config& config) {
    if (!config.stateDir.empty()) return config.stateDir;
    const char* state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/orvane-hmrc-sandbox";
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/orvane-hmrc-sandbox";
    return "hmrc-sandbox-state";
}

bool PrepareTlsIdentity(const Config& config, TlsIdentity* identity, std::string* error) {
    if (!config.cert.empty()) {
        identity->cert = ReadCert(config.cert);
        identity->key = ReadKey(config.key);
        if (!identity->cert || !identity->key ||
            X509_check_private_key(identity->cert.get(), identity->key.get()) != 1) {
            *error = "cannot use --cert " + config.cert + " with --key " + config.key + ": " +
                     OpenSslError();
            return false;
        }
        // Without --ca-cert, clients are told to trust the served certificate itself.
        identity->caFile = config.caCert.empty() ? config.cert : config.caCert;
        return true;
    }

    std::string dir = ResolveStateDir(config);
    if (!EnsureFolder(dir, error)) return false;
    // The chmod result is ignored; failing to tighten permissions does not stop preparation.
    chmod(dir.c_str(), 0700);
    // The lock lives until the function returns, so two sandboxes never interleave their reading,
    // checking and writing of the same files.
    FolderLock lock(dir);

    CertPtr ca;
    KeyPtr caKey;
    if (!config.caCert.empty()) {
        ca = ReadCert(config.caCert);
        caKey = ReadKey(config.caKey);
        if (!UsableCa(ca.get(), caKey.get())) {
            *error = "cannot use --ca-cert " + config.caCert + " with --ca-key " + config.caKey +
                     " (not a CA, key mismatch or expiring)";
            return false;
        }
        // A given CA is only read; the folder gets only the server certificate it signs.
        identity->caFile = config.caCert;
    } else {
        identity->caFile = dir + "/ca.pem";
        std::string caKeyFile = dir + "/ca-key.pem";
        ca = ReadCert(identity->caFile);
        caKey = ReadKey(caKeyFile);
        if (!UsableCa(ca.get(), caKey.get())) {
            caKey.reset(EVP_EC_gen("P-256"));
            ca = caKey ? MakeCert(caKey.get(), "Orvane HMRC Sandbox CA", nullptr, caKey.get(), true,
                                  kCaDays)
                       : nullptr;
            if (!ca) {
                *error = "cannot create the sandbox CA: " + OpenSslError();
                return false;
            }
            if (!SaveIdentity(identity->caFile, ca.get(), caKeyFile, caKey.get(), error)) {
                return false;
            }
        }
    }
    // Failed reads of missing files leave errors queued; clearing them keeps OpenSslError from
    // reporting a stale one later.
    ERR_clear_error();

    // The server certificate lives beside the CA that signed it; a different CA (another
    // --ca-cert) makes it unusable and it is replaced.
    std::string certFile = dir + "/server.pem";
    std::string keyFile = dir + "/server-key.pem";
    CertPtr cert = ReadCert(certFile);
    KeyPtr key = ReadKey(keyFile);
    if (!UsableServerCert(cert.get(), key.get(), ca.get(), config.certHost)) {
        // A fresh key is generated on every regeneration; the old key is never reused.
        key.reset(EVP_EC_gen("P-256"));
        const std::string commonName = config.certHost.empty() ? "localhost" : config.certHost;
        cert = key ? MakeCert(key.get(), commonName.c_str(), ca.get(), caKey.get(), false,
                              kServerDays, AltNames(config.certHost))
                   : nullptr;
        if (!cert) {
            *error = "cannot create the server certificate: " + OpenSslError();
            return false;
        }
        if (!SaveIdentity(certFile, cert.get(), keyFile, key.get(), error)) return false;
    }
    ERR_clear_error();
    identity->cert = std::move(cert);
    identity->key = std::move(key);
    return true;
}

bool ConfigureServerContext(SSL_CTX& ctx, const TlsIdentity& identity) {
    // SSL_CTX_check_private_key is a last check that the installed certificate and key belong
    // together.
    return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate(&ctx, identity.cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, identity.key.get()) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
}

}  // namespace sandbox
