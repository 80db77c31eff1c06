// Protection of the stored tokens ("AccessCode", "AccessToken", "RefreshToken"): each value
// is encrypted and authenticated (XChaCha20-Poly1305) under a random key of the user, kept in
// "protect.key" of the user's configuration folder, with the settings key's name as associated
// data, so a value moved to another key or to another user does not decrypt.
// Stored form: "ENC1:" followed by the Base64 of nonce and ciphertext.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view kProtectedMarker = "ENC1:";

// The program's folder under one of the user's base folders: $variable/orvane-bridge, or
// ~/homeFallback/orvane-bridge (homeFallback such as ".config"). Empty when neither gives an
// absolute folder. With create, the folder is made (mode 0700, parents too) when missing, and
// the result is empty when that fails.
std::string UserXdgFolder(const char* variable, const char* homeFallback, bool create);

// The user's configuration folder of the program: $XDG_CONFIG_HOME/orvane-bridge, or
// ~/.config/orvane-bridge (see UserXdgFolder).
std::string UserConfigFolder(bool create);

// The stored form of plain for the settings key name. Empty plain stays empty. False when the
// user's key cannot be created or read (the reason in *why when not null); *stored is then
// empty, so the token is not written in the clear.
bool ProtectValue(std::string_view name, std::string_view plain, std::string* stored,
                  std::string* why = nullptr);

// The plain value of a stored value of key name. A value without the marker is the plain
// token itself. A protected value that cannot be opened (key lost, another user's file,
// damage) gives false and empty text.
bool UnprotectValue(std::string_view name, std::string_view stored, std::string* plain);

// Forgets the key read into memory, so the next use reads the key file again (tests).
void ForgetProtectionKey();

}  // namespace orvane
