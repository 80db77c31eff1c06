// The fraud-prevention headers HMRC requires of a desktop application that connects directly:
// device, user, network, screen and vendor, added to every VAT and test request.
#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "hmrc/interface.h"
#include "hmrc/platform_facts.h"
#include "mox/date.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/install.h"

namespace orvane {

namespace {

constexpr char kProductName[] = "Orvane Bridge";
constexpr char kProductVersion[] = "v2.1";
constexpr char kLicenceId[] = "not-applicable";
constexpr char kDefaultDevice[] = "bespoke";
constexpr std::size_t kLineSize = 204;  // one header line: at most 203 characters

// The header line name followed by as many list entries as fit whole, comma-separated.
std::string JoinedHeader(const char* name, const std::vector<std::string>& entries) {
    std::string line = name;
    bool first = true;
    for (const std::string& entry : entries) {
        std::size_t added = entry.size() + (first ? 0 : 1);
        if (line.size() + added > kLineSize - 1) break;
        if (!first) line += ',';
        line += entry;
        first = false;
    }
    return line;
}

// The byte an escape "%XY" at text[at] stands for.
unsigned HexByte(std::string_view text, std::size_t at) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    return static_cast<unsigned>(digit(text[at + 1]) * 16 + digit(text[at + 2]));
}

// The length of encoded cut back to at most keep characters without breaking a "%XX" escape
// or the escapes of one UTF-8 character.
std::size_t WholeCharacters(std::string_view encoded, std::size_t keep) {
    if (keep >= 1 && encoded[keep - 1] == '%') {
        keep -= 1;
    } else if (keep >= 2 && encoded[keep - 2] == '%') {
        keep -= 2;
    }
    // The next byte continues a UTF-8 character: its escaped bytes before the cut go too.
    if (keep + 2 < encoded.size() && encoded[keep] == '%' &&
        (HexByte(encoded, keep) & 0xC0) == 0x80) {
        while (keep >= 3 && encoded[keep - 3] == '%' && (HexByte(encoded, keep - 3) & 0xC0) == 0x80)
            keep -= 3;
        if (keep >= 3 && encoded[keep - 3] == '%' && HexByte(encoded, keep - 3) >= 0xC0) keep -= 3;
    }
    return keep;
}

// The user-agent line: each name followed by its percent-encoded value (or its fallback when
// the value is empty). When the values do not all fit, the longest are cut back first, never
// through a "%XX" triple, so every name still reaches the line however long one value is.
void ComposeUserAgent(char (&line)[kLineSize], const char* const (&names)[4],
                      const std::string (&values)[4], const char* const (&fallbacks)[4]) {
    static constexpr const char kHeader[] = "Gov-Client-User-Agent: ";
    std::size_t room = kLineSize - 1 - (sizeof kHeader - 1);
    std::string encoded[4];
    for (int i = 0; i < 4; ++i) {
        room -= std::strlen(names[i]);
        char text[kLineSize] = {};
        Interface::PercentEncode(text, sizeof text,
                                 values[i].empty() ? fallbacks[i] : values[i].c_str());
        encoded[i] = text;
    }
    auto total = [&](std::size_t cap) {
        std::size_t sum = 0;
        for (const std::string& e : encoded) sum += std::min(e.size(), cap);
        return sum;
    };
    std::size_t cap = kLineSize;
    while (cap > 0 && total(cap) > room) --cap;
    mox_text_copy(line, kHeader);
    for (int i = 0; i < 4; ++i) {
        std::size_t keep = std::min(encoded[i].size(), cap);
        if (keep < encoded[i].size()) keep = WholeCharacters(encoded[i], keep);
        std::size_t used = std::strlen(line);
        used += mox_text_copy(line + used, kLineSize - used, names[i]);
        mox_text_copy(line + used, kLineSize - used, std::string_view(encoded[i]).substr(0, keep));
    }
}

std::tm UtcParts(std::int64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}

}  // namespace

bool Interface::PercentEncode(char* target, std::size_t size, const char* text) {
    if (target == nullptr || size == 0) return false;
    std::size_t used = strnlen(target, size - 1);
    target[used] = '\0';
    static const char kHex[] = "0123456789ABCDEF";
    // Where the current UTF-8 character began: it is written whole or not at all.
    std::size_t characterStart = used;
    bool inCharacter = false;
    for (const char* p = text ? text : ""; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        const bool continuation = (c & 0xC0) == 0x80;
        if (!continuation) {
            characterStart = used;
            inCharacter = c >= 0xC0;
        }
        // RFC 3986: ASCII letters and digits stay, every other byte (UTF-8 ones included) is
        // escaped. Not isalnum, whose answer for bytes above 0x7F depends on the locale.
        const bool plain =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        std::size_t need = plain ? 1 : 3;
        if (used + need > size - 1) {
            if (continuation && inCharacter) {
                used = characterStart;
                target[used] = '\0';
            }
            return false;
        }
        if (plain) {
            target[used++] = static_cast<char>(c);
        } else {
            target[used++] = '%';
            target[used++] = kHex[c >> 4];
            target[used++] = kHex[c & 0x0F];
        }
        target[used] = '\0';
    }
    return true;
}

std::string ScrambleBytes(std::string_view text, const ScrambleKey& key) {
    std::string out(text);
    unsigned char running = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        running = static_cast<unsigned char>(running ^ key[i % key.size()] ^
                                             static_cast<unsigned char>(out[i]));
        out[i] = static_cast<char>(running);
    }
    return out;
}

std::string UnscrambleBytes(std::string_view scrambled, const ScrambleKey& key) {
    std::string out(scrambled);
    unsigned char previous = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto current = static_cast<unsigned char>(scrambled[i]);
        out[i] = static_cast<char>(current ^ key[i % key.size()] ^ previous);
        previous = current;
    }
    return out;
}

std::string UniqueReference(std::string_view secret, const ScrambleKey& key) {
    std::string scrambled = ScrambleBytes(secret, key);
    scrambled.resize(std::strlen(scrambled.c_str()));
    for (char& c : scrambled) {
        auto b = static_cast<unsigned char>(c);
        if (b < '!' || b > 'z') c = '0';
    }
    // Every byte is now printable ASCII, so the encoded text is at most three times as long.
    std::vector<char> encoded(scrambled.size() * 3 + 1, '\0');
    Interface::PercentEncode(encoded.data(), encoded.size(), scrambled.c_str());
    return encoded.data();
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == '%' ||
                                          std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                              std::tolower(static_cast<unsigned char>(text[t])))) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16): what HMRC counts as local.
static bool IsLocalIpv4(const std::string& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    const std::uint32_t a = ntohl(parsed.s_addr);
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
}

bool GetIPandMACaddresses(std::vector<std::string>& addresses, std::vector<std::string>& hardware) {
    addresses.clear();
    hardware.clear();
    std::vector<NetworkAdapter> adapters;
    int rc = InstalledPlatformFacts().NetworkAdapters(adapters);
    if (rc == ENOMEM) {
        Interface::Report("Error, GetIPandMACaddresses out-of-memory (1)");
        return false;
    }
    if (rc != 0) return true;  // no list: no addresses
    for (const NetworkAdapter& a : adapters) {
        char line[160];
        std::snprintf(line, sizeof line, "Address: %s, mac: %02X:%02X:%02X:%02X:%02X:%02X",
                      a.Ipv4.c_str(), a.Mac[0], a.Mac[1], a.Mac[2], a.Mac[3], a.Mac[4], a.Mac[5]);
        Interface::LogDetail(line);
        if (a.Ipv4.empty() || static_cast<unsigned char>(a.Ipv4[0]) <= '0') {
            Interface::LogDetail(".. skipping duff ipv4 address");
            continue;
        }
        addresses.push_back(a.Ipv4);
        // Tunnel and VPN adapters have no hardware address: all zeros is none, not a MAC.
        if (std::all_of(std::begin(a.Mac), std::end(a.Mac), [](unsigned char b) { return b == 0; }))
            continue;
        char mac[32];
        std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", a.Mac[0], a.Mac[1],
                      a.Mac[2], a.Mac[3], a.Mac[4], a.Mac[5]);
        char encoded[64] = {};
        Interface::PercentEncode(encoded, sizeof encoded, mac);
        hardware.emplace_back(encoded);
    }
    // HMRC refuses the whole list when one address in it is not local (a public or carrier
    // address of a directly connected or VPN adapter), so only local ones are sent; a device
    // with none still sends what it has rather than an empty list.
    if (std::any_of(addresses.begin(), addresses.end(), IsLocalIpv4)) {
        std::erase_if(addresses, [](const std::string& a) {
            if (IsLocalIpv4(a)) return false;
            Interface::LogDetail((".. leaving out non-local ipv4 address " + a).c_str());
            return true;
        });
    }
    return true;
}

void Interface::CreateDeviceId() {
    if (m_settings.UUID[0] != '\0') return;
    DayNumber today = 0;
    std::int32_t now = 0;
    mox_local_now(&today, &now);
    char date[16] = {};
    FormatDate(date, today, "DDNNYYYY");
    char time[16] = {};
    FormatTime(time, now, "HHMMSS");
    unsigned char seed[16] = {};
    std::memcpy(seed, date, std::min<std::size_t>(8, std::strlen(date)));
    seed[9] = static_cast<unsigned char>(time[0]);
    for (int i = 1; i < 6 && time[i - 1] != '\0'; ++i)
        seed[10 + i] = static_cast<unsigned char>(time[i]);
    // Date and time alone would give two installations set up in the same second the same
    // identifier: random bytes are added to the seed, which keeps its form.
    unsigned char extra[16] = {};
    if (getrandom(extra, sizeof extra, 0) == static_cast<ssize_t>(sizeof extra)) {
        for (std::size_t i = 0; i < sizeof seed; ++i)
            seed[i] = static_cast<unsigned char>(seed[i] + extra[i]);
    }
    char uuid[40];
    std::snprintf(uuid, sizeof uuid,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", seed[0],
                  seed[1], seed[2], seed[3], seed[4], seed[5], seed[6], seed[7], seed[8], seed[9],
                  seed[10], seed[11], seed[12], seed[13], seed[14], seed[15]);
    uuid[14] = '4';
    uuid[19] = 'C';
    mox_text_copy(m_settings.UUID, uuid);
    m_settings.Changed = true;
    if (m_settings.SettingsPath[0] != '\0') {
        BackupSettings(m_settings.SettingsPath);
        SaveSettings(m_settings);
    }
}

bool Interface::SetScrambleKey(std::string_view key) {
    if (key.size() != m_scrambleKey.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        m_scrambleKey[i] = static_cast<unsigned char>(key[i]);
    return true;
}

bool Interface::AddFraudHeaders() {
    PlatformFacts& facts = InstalledPlatformFacts();
    char line[kLineSize];

    if (!AddHeader("\tConnection Method =", "Gov-Client-Connection-Method: DESKTOP_APP_DIRECT"))
        return false;

    CreateDeviceId();
    std::snprintf(line, sizeof line, "Gov-Client-Device-ID: %s", m_settings.UUID);
    if (!AddHeader("\tDevice ID = ", line)) return false;

    std::string user;
    if (!facts.UserName(user)) {
        Report("Error cannot get <USERNAME>");
        CloseRequest();
        return false;
    }
    if (user.size() > 201) user.resize(201);
    mox_text_copy(line, "Gov-Client-User-IDs: os=");
    PercentEncode(line, sizeof line, user.c_str());
    if (!AddHeader("\tUser Name = ", line)) return false;

    // Hours and minutes: a zone such as India's (+05:30) or Newfoundland's (-03:30) is not a
    // whole number of hours, and HMRC checks the offset against the other headers.
    std::int32_t offset = facts.UtcOffsetSeconds();
    const int minutes = static_cast<int>(std::abs(offset) / 60);
    std::snprintf(line, sizeof line, "Gov-Client-Timezone: UTC%c%02d:%02d", offset >= 0 ? '+' : '-',
                  minutes / 60, minutes % 60);
    if (!AddHeader("\tTime Zone = ", line)) return false;

    std::vector<std::string> addresses;
    std::vector<std::string> hardware;
    if (!GetIPandMACaddresses(addresses, hardware)) {
        Report("Error cannot get <IP Address>");
        CloseRequest();
        return false;
    }
    std::string ipLine = JoinedHeader("Gov-Client-Local-IPs: ", addresses);
    if (!WildcardMatch("Gov-Client-Local-IPs: 192.168.*", ipLine) &&
        !WildcardMatch("Gov-Client-Local-IPs: 10.*", ipLine) && !m_settings.BypassE19210) {
        // Shown, not logged.
        ShowMessage("Error 19210, Contact " + Installation().SupportContact, true);
        CloseRequest();
        return false;
    }
    if (!AddHeader("\tIp Address = ", ipLine.c_str())) return false;

    // One reading of the clock for both timestamps.
    std::int64_t nowMs = facts.UtcNowMs();
    std::tm utc = UtcParts(nowMs);
    if (m_settings.V3AntiFraud) {
        std::snprintf(line, sizeof line,
                      "Gov-Client-Local-IPs-Timestamp: %04d-%02d-%02dT%02d:%02d:%02d.%d00Z",
                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                      utc.tm_sec, static_cast<int>((nowMs % 1000) / 100));
        if (!AddHeader("\tIp TimeStamp = ", line)) return false;
    }

    std::string macLine = JoinedHeader("Gov-Client-MAC-Addresses: ", hardware);
    if (!AddHeader("\tMAC Address = ", macLine.c_str())) return false;

    ScreenFacts screen = facts.Screen();
    std::snprintf(line, sizeof line,
                  "Gov-Client-Screens: width=%d&height=%d&scaling-factor=1&colour-depth=%d",
                  screen.Width, screen.Height, screen.ColourDepth);
    if (!AddHeader("\tScreen Size = ", line)) return false;

    std::snprintf(line, sizeof line, "Gov-Client-Window-Size: width=%d&height=%d",
                  static_cast<int>(m_settings.Width), static_cast<int>(m_settings.Height));
    if (!AddHeader("\tWindow Size = ", line)) return false;

    ComposeUserAgent(
        line, {"os-family=", "&os-version=", "&device-manufacturer=", "&device-model="},
        {facts.OsFamily(), facts.OsVersion(), facts.DeviceManufacturer(), facts.DeviceModel()},
        {"Linux", "", kDefaultDevice, kDefaultDevice});
    if (!AddHeader("\tOp Sys = ", line)) return false;

    char day[48];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d", utc.tm_hour, utc.tm_min);
    std::string reference = UniqueReference(m_settings.ClientSecret, m_scrambleKey);
    mox_text_copy(line, "Gov-Client-Multi-Factor: type=OTHER&timestamp=");
    PercentEncode(line, sizeof line, day);
    std::size_t used = std::strlen(line);
    mox_text_copy(line + used, sizeof line - used, "T");
    PercentEncode(line, sizeof line, clock);
    used = std::strlen(line);
    mox_text_copy(line + used, sizeof line - used, "Z&unique-reference=");
    std::string shown = std::string(line) + MaskSecret(reference);
    used = std::strlen(line);
    mox_text_copy(line + used, sizeof line - used, reference);
    // The reference is derived from the client secret: the log shows it masked.
    if (!AddHeaderShown("\tMFA = ", line, shown)) return false;

    if (m_settings.V3AntiFraud) {
        mox_text_copy(line, "Gov-Vendor-Version: ");
        PercentEncode(line, sizeof line, kProductName);
        used = std::strlen(line);
        mox_text_copy(line + used, sizeof line - used, "=");
        PercentEncode(line, sizeof line, kProductVersion);
        if (!AddHeader("\tMy Version = ", line)) return false;
    }

    mox_text_copy(line, "Gov-Vendor-Product-Name: ");
    PercentEncode(line, sizeof line, kProductName);
    if (!AddHeader("\tMy Name = ", line)) return false;

    mox_text_copy(line, "Gov-Vendor-License-IDs: ");
    PercentEncode(line, sizeof line, kProductName);
    used = std::strlen(line);
    mox_text_copy(line + used, sizeof line - used, "=");
    PercentEncode(line, sizeof line, kLicenceId);
    return AddHeader("\tMy License = ", line);
}

}  // namespace orvane
