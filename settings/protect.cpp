/*
 * Seals and opens secret values with a per-user key in protect.key inside the user's configuration
 * folder, using libsodium's XChaCha20-Poly1305 with the value's name as associated data, so a
 * value opens only under its own name. ProtectValue and UnprotectValue take keyMutex and call
 * LoadKey, which reads the key once into a static buffer and creates the file on first use;
 * ForgetProtectionKey wipes it. A sealed value is kProtectedMarker plus base64 of nonce,
 * ciphertext and tag; unmarked text passes through.
 */
#include "settings/protect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace orvane {

namespace {

constexpr const char* kKeyFileName = "protect.key";
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// A stored value larger than this is not a token of ours.
constexpr std::size_t kStoredLimit = 4096;

std::mutex keyMutex;
bool keyLoaded = false;
// Valid only while keyLoaded is true; both change only under keyMutex.
unsigned char key[kKeySize];

// Creates each prefix ending before a '/', then the whole path, with mode 0700; "/a/b" makes "/a"
// then "/a/b". EEXIST is accepted, so the final stat confirms a folder.
bool MakeFolders(const std::string& path) {
    std::size_t pos = 1;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        pos = slash + 1;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Examines the opened descriptor, so the file checked is the one read.
bool ReadKeyFile(int fd, const std::string& path, std::string* why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = "cannot examine " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        *why = path + " is not a file of this user";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *why = path + " is open to other users (it must have mode 0600)";
        return false;
    }
    // Reads exactly kKeySize bytes, retrying on EINTR; a further read must hit end of file, so a
    // shorter or longer file is damaged and the partial key is wiped.
    std::size_t got = 0;
    while (got < kKeySize) {
        ssize_t n = ::read(fd, key + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    char extra;
    if (got != kKeySize || ::read(fd, &extra, 1) != 0) {
        sodium_memzero(key, sizeof key);
        *why = path + " is damaged";
        return false;
    }
    return true;
}

// Writes a fresh key under a private temporary name and links it into place, so another
// process never sees a half-written key; when a key appeared meanwhile, that one wins.
bool CreateKeyFile(const std::string& folder, const std::string& path, std::string* why) {
    unsigned char fresh[kKeySize];
    crypto_aead_xchacha20poly1305_ietf_keygen(fresh);
    // The process id keeps concurrent creators apart; a leftover of that name is removed first,
    // since O_EXCL would refuse it.
    std::string temp = folder + "/." + kKeyFileName + "." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // fsync puts the bytes on disk before the name appears; close runs even after a failed write
    // and its failure counts.
    bool ok =
        ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    sodium_memzero(fresh, sizeof fresh);
    if (!ok) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // link never replaces a name: EEXIST means another process placed its key first, and LoadKey
    // then reads that one.
    int rc = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(temp.c_str());
    if (rc != 0 && rc != EEXIST) {
        *why = "cannot create " + path + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

// Loads the user's key into memory, creating it on first use. Caller holds keyMutex.
bool LoadKey(std::string* why) {
    if (keyLoaded) return true;
    if (sodium_init() < 0) {
        *why = "the cryptography library cannot start";
        return false;
    }
    std::string folder = UserConfigFolder(true);
    if (folder.empty()) {
        *why = "no configuration folder (HOME and XDG_CONFIG_HOME are not set)";
        return false;
    }
    std::string path = folder + "/" + kKeyFileName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = ReadKeyFile(fd, path, why);
            ::close(fd);
            keyLoaded = ok;
            return ok;
        }
        if (errno != ENOENT) {
            *why = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        if (attempt == 0 && !CreateKeyFile(folder, path, why)) return false;
    }
    *why = "cannot open " + path;
    return false;
}

}  // namespace

// The variable counts only when it is an absolute path, then HOME, then the passwd home folder;
// empty when none is absolute. XDG_CONFIG_HOME=/cfg/ gives /cfg/orvane-bridge.
std::string UserXdgFolder(const char* variable, const char* homeFallback, bool create) {
    std::string base;
    const char* xdg = std::getenv(variable);
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* pw = ::getpwuid(::geteuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') return std::string();
        base = std::string(home) + "/" + homeFallback;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/orvane-bridge";
    if (create && !MakeFolders(folder)) return std::string();
    return folder;
}

std::string UserConfigFolder(bool create) {
    return UserXdgFolder("XDG_CONFIG_HOME", ".config", create);
}

bool ProtectValue(std::string_view name, std::string_view plain, std::string* stored,
                  std::string* why) {
    stored->clear();
    if (plain.empty()) return true;
    std::string reason;
    std::lock_guard<std::mutex> lock(keyMutex);
    if (!LoadKey(&reason)) {
        if (why != nullptr) *why = reason;
        return false;
    }
    // Laid out as nonce, then ciphertext and tag; length becomes plain.size() plus kTagSize.
    std::vector<unsigned char> box(kNonceSize + plain.size() + kTagSize);
    randombytes_buf(box.data(), kNonceSize);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        box.data() + kNonceSize, &length, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr,
        box.data(), key);
    std::size_t total = kNonceSize + static_cast<std::size_t>(length);
    // The encoded length counts the terminator, so append stops there.
    std::vector<char> text(sodium_base64_ENCODED_LEN(total, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), box.data(), total, sodium_base64_VARIANT_ORIGINAL);
    stored->assign(kProtectedMarker);
    stored->append(text.data());
    return true;
}

bool UnprotectValue(std::string_view name, std::string_view stored, std::string* plain) {
    plain->clear();
    // Unmarked text is returned as it stands and counts as success.
    if (stored.substr(0, kProtectedMarker.size()) != kProtectedMarker) {
        plain->assign(stored);
        return true;
    }
    std::string_view text = stored.substr(kProtectedMarker.size());
    // The marker alone holds nothing to open (and would hand libsodium an empty buffer).
    if (text.empty() || text.size() > kStoredLimit) return false;

    // Decoded bytes never outnumber base64 characters, so text.size() is room enough.
    std::vector<unsigned char> box(text.size());
    std::size_t length = 0;
    if (sodium_init() < 0 ||
        sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < kNonceSize + kTagSize) {
        return false;
    }
    std::string reason;
    std::lock_guard<std::mutex> lock(keyMutex);
    if (!LoadKey(&reason)) return false;
    // One extra byte keeps the buffer non-empty when the sealed value was empty.
    std::vector<unsigned char> out(length - kNonceSize - kTagSize + 1);
    unsigned long long outLength = 0;
    // Fails for another key, another name or any changed byte.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &outLength, nullptr, box.data() + kNonceSize, length - kNonceSize,
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), box.data(),
            key) != 0) {
        return false;
    }
    plain->assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(outLength));
    sodium_memzero(out.data(), out.size());
    return true;
}

// The next protect or unprotect call reads the key file again.
void ForgetProtectionKey() {
    std::lock_guard<std::mutex> lock(keyMutex);
    sodium_memzero(key, sizeof key);
    keyLoaded = false;
}

}  // namespace orvane
