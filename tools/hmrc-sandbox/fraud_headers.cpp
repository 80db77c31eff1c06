/*
 * Checks the fraud-prevention headers of a request against the rules for the DESKTOP_APP_DIRECT
 * connection method and returns a JSON verdict. ValidateFraudHeaders walks a fixed table of
 * required header names. A missing or empty header, a value with characters outside printable
 * US-ASCII, or a value with a broken percent escape is reported at once. Otherwise the header's
 * own check function is called, with a Check context. All findings go into one shared Report,
 * which groups them by code and message. Lastly, every other gov-client- or gov-vendor- header in
 * the request gets an UNEXPECTED_HEADER warning.
 */
#include "fraud_headers.h"

#include <arpa/inet.h>

#include <functional>
#include <utility>
#include <vector>

#include "util.h"

namespace sandbox {

namespace {

// Written as the specVersion field of every reply.
constexpr const char* kSpecVersion = "3.3";

// Errors and warnings grouped by code and message, each listing its headers in the order met.
class Report {
public:
    // Errors and warnings go into separate lists; any error decides the overall code, even when
    // warnings are present.
    void Error(const std::string& code, const std::string& message, const std::string& header) {
        Add(&m_errors, code, message, header);
    }
    void Warning(const std::string& code, const std::string& message, const std::string& header) {
        Add(&m_warnings, code, message, header);
    }

    // The overall code is the worst finding: any error gives INVALID_HEADERS, otherwise any
    // warning gives POTENTIALLY_INVALID_HEADERS.
    OrderedJson ToJson() const {
        OrderedJson reply;
        reply["specVersion"] = kSpecVersion;
        if (!m_errors.empty()) {
            reply["code"] = "INVALID_HEADERS";
            reply["message"] = "At least 1 header is invalid";
        } else if (!m_warnings.empty()) {
            reply["code"] = "POTENTIALLY_INVALID_HEADERS";
            reply["message"] = "At least 1 header is potentially invalid";
        } else {
            reply["code"] = "VALID_HEADERS";
            reply["message"] = "All headers appear to be valid";
        }
        if (!m_errors.empty()) reply["errors"] = Items(m_errors);
        if (!m_warnings.empty()) reply["warnings"] = Items(m_warnings);
        return reply;
    }

private:
    struct Item {
        std::string code, message;
        std::vector<std::string> headers;
    };

    // A finding whose code and message are already present adds its header to that item, once; for
    // example two missing headers give one MISSING_HEADER item listing both names.
    static void Add(std::vector<Item>* items, const std::string& code, const std::string& message,
                    const std::string& header) {
        for (auto& item : *items) {
            if (item.code == code && item.message == message) {
                for (const auto& known : item.headers) {
                    if (known == header) return;
                }
                item.headers.push_back(header);
                return;
            }
        }
        items->push_back({code, message, {header}});
    }

    static OrderedJson Items(const std::vector<Item>& items) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : items) {
            OrderedJson json;
            json["code"] = item.code;
            json["message"] = item.message;
            json["headers"] = item.headers;
            out.push_back(json);
        }
        return out;
    }

    std::vector<Item> m_errors;
    std::vector<Item> m_warnings;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Always returns at least one part: "" gives [""] and "a,,b" gives three parts with an empty
// middle one, which List relies on to spot empty items.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t next = text.find(separator, pos);
        parts.push_back(
            text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return parts;
}

// True when every character is unreserved or part of a percent escape.
bool Encoded(const std::string& text) {
    // '%' is allowed without checking what follows it; ValidateFraudHeaders checks the escapes
    // before any per-header check runs.
    for (char c : text) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
            c != '~' && c != '%') {
            return false;
        }
    }
    return true;
}

bool IsDigits(const std::string& text, size_t from, size_t count) {
    // A range past the end fails instead of reading out of bounds.
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Called only on ranges IsDigits has already accepted, so stoi gets plain digits.
int Number(const std::string& text, size_t from, size_t count) {
    return std::stoi(text.substr(from, count));
}

// The precision a UTC timestamp carries: yyyy-MM-ddThh:mmZ, with ":ss" or with ":ss.sss".
enum class Precision { kMinutes, kSeconds, kMillis };

// The length picks the form: 17 for "2024-01-02T03:04Z", 20 with ":05", 24 with ":05.678"; the
// date part is checked by ParseIsoDate.
bool ValidDateTime(const std::string& text, Precision precision) {
    size_t expected = precision == Precision::kMillis    ? 24
                      : precision == Precision::kSeconds ? 20
                                                         : 17;
    if (text.size() != expected || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text.back() != 'Z') {
        return false;
    }
    Day day = 0;
    if (!ParseIsoDate(text.substr(0, 10), &day)) return false;
    if (!IsDigits(text, 11, 2) || !IsDigits(text, 14, 2)) return false;
    if (Number(text, 11, 2) > 23 || Number(text, 14, 2) > 59) return false;
    // For minute precision the character after the minutes is the 'Z' already checked through
    // back().
    if (precision == Precision::kMinutes) return true;
    if (text[16] != ':' || !IsDigits(text, 17, 2) || Number(text, 17, 2) > 59) return false;
    if (precision == Precision::kSeconds) return true;
    return text[19] == '.' && IsDigits(text, 20, 3);
}

// The nine-digit cap keeps stol within range; "0" and "000" pass the digit test but fail the > 0
// test.
bool PositiveWhole(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return std::stol(text) > 0;
}

// Digits with at most one inner dot and at least one non-zero digit: "1.25" passes, while "0.0",
// ".5" and "2." fail.
bool PositiveNumber(const std::string& text) {
    if (text.empty() || text.size() > 12) return false;
    int dots = 0;
    bool nonZero = false;
    for (char c : text) {
        if (c == '.') {
            ++dots;
        } else if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        } else if (c != '0') {
            nonZero = true;
        }
    }
    return dots <= 1 && text.front() != '.' && text.back() != '.' && nonZero;
}

// The 8-4-4-4-12 layout with dashes at fixed positions; hex digits of either case are accepted.
bool IsUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

enum class IpKind { kNotAnAddress, kLocal, kOther };

// Local as HMRC reads it: a private IPv4 network (10/8, 172.16/12, 192.168/16), IPv4 link-local
// (169.254/16), IPv6 unique-local (fc00::/7) or link-local (fe80::/10). Loopback, public and
// every other address are not. An IPv6 link-local address may carry its zone ("fe80::1%eth0").
IpKind ClassifyIp(const std::string& text) {
    unsigned char v4[4];
    // (v4[1] & 0xf0) == 16 covers second octets 16 to 31, which is the 172.16/12 range.
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        bool local = v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
                     (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254);
        return local ? IpKind::kLocal : IpKind::kOther;
    }
    size_t zone = text.find('%');
    unsigned char v6[16];
    // A zone with nothing before it ("%eth0") or nothing after it ("fe80::1%") is rejected; with
    // no '%', substr takes the whole text.
    if (zone == 0 || zone + 1 == text.size() ||
        inet_pton(AF_INET6, text.substr(0, zone).c_str(), v6) != 1) {
        return IpKind::kNotAnAddress;
    }
    bool linkLocal = v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80;
    // Only link-local addresses may carry a zone; "fd00::1%eth0" is not an address here.
    if (zone != std::string::npos && !linkLocal) return IpKind::kNotAnAddress;
    bool uniqueLocal = (v6[0] & 0xfe) == 0xfc;
    return linkLocal || uniqueLocal ? IpKind::kLocal : IpKind::kOther;
}

bool IsMacAddress(const std::string& text) {
    // Six hex pairs separated by colons only; hyphen-separated forms fail at the separator
    // positions.
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2 ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Context for one header's checks.
struct Check {
    // The members are references, so a Check may not outlive the header value and the Report it
    // was built from.
    const std::string& name;
    const std::string& value;
    Report& report;

    void Invalid(const std::string& message) const {
        report.Error("INVALID_HEADER", message, name);
    }
    void Doubtful(const std::string& message) const {
        report.Warning("POTENTIALLY_INVALID_HEADER", message, name);
    }

    // "k=v&k2=v2" with keys and values percent-encoded, decoded; false (reported) when malformed.
    bool KeyValues(const std::string& text, Pairs* pairs) const {
        // Stops at the first malformed pair, so one header gets at most one format error from
        // here.
        pairs->clear();
        for (const auto& pair : Split(text, '&')) {
            size_t eq = pair.find('=');
            // A pair without '=' or with an empty key is malformed; an empty value is allowed here
            // and left to the callers to judge.
            if (eq == std::string::npos || eq == 0) {
                Invalid(
                    "Invalid format. Key-value pairs must be separated by '&' and keys from values "
                    "by '='");
                return false;
            }
            std::string key = pair.substr(0, eq);
            std::string val = pair.substr(eq + 1);
            if (!Encoded(key) || !Encoded(val)) {
                Invalid("At least 1 value is not percent encoded");
                return false;
            }
            // Keys and values are compared decoded from here on, so "os%2Dfamily" is found as
            // "os-family".
            pairs->emplace_back(PercentDecode(key, false), PercentDecode(val, false));
        }
        return true;
    }

    // The decoded items of a comma-separated list; false (reported) when malformed.
    bool List(std::vector<std::string>* items) const {
        // Unlike KeyValues this splits the header's own value rather than a given text.
        items->clear();
        for (const auto& item : Split(value, ',')) {
            if (item.empty()) {
                Invalid("At least 1 list value is empty");
                return false;
            }
            if (!Encoded(item)) {
                Invalid("At least 1 value is not percent encoded");
                return false;
            }
            items->push_back(PercentDecode(item, false));
        }
        return true;
    }
};

// Returns the first value for key, or null when absent; pointers stay valid only while pairs is
// unchanged.
const std::string* Find(const Pairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Checks that every key of `keys` is present with a non-empty value.
bool RequireKeys(const Check& check, const Pairs& pairs, std::initializer_list<const char*> keys) {
    // Reports every missing key before returning, so one header can list several missing keys.
    bool ok = true;
    for (const char* key : keys) {
        const std::string* found = Find(pairs, key);
        if (!found || found->empty()) {
            check.Invalid(std::string("At least 1 value for '") + key + "' is missing");
            ok = false;
        }
    }
    return ok;
}

void CheckConnectionMethod(const Check& c) {
    static const char* others[] = {"DESKTOP_APP_VIA_SERVER", "MOBILE_APP_DIRECT",
                                   "MOBILE_APP_VIA_SERVER",  "WEB_APP_VIA_SERVER",
                                   "BATCH_PROCESS_DIRECT",   "OTHER_DIRECT",
                                   "OTHER_VIA_SERVER"};
    // The other valid methods are told apart from unknown words only by the message they get.
    if (c.value == "DESKTOP_APP_DIRECT") return;
    for (const char* other : others) {
        if (c.value == other) {
            c.Invalid(
                "This offline sandbox validates only the DESKTOP_APP_DIRECT connection method");
            return;
        }
    }
    c.Invalid("Value is not a valid connection method");
}

void CheckDeviceId(const Check& c) {
    // Decoded first, so a UUID whose dashes were sent as %2D still passes.
    std::string id = PercentDecode(c.value, false);
    if (!IsUuid(id)) {
        c.Doubtful("Value is not a UUID");
    } else if (id == "00000000-0000-0000-0000-000000000000") {
        c.Doubtful("Value is not a realistic device ID");
    }
}

void CheckUserIds(const Check& c) {
    Pairs pairs;
    if (!c.KeyValues(c.value, &pairs)) return;
    bool any = false;
    // At least one non-empty value is needed; a missing or empty "os" value then gives only a
    // warning.
    for (const auto& [key, value] : pairs) any = any || !value.empty();
    if (!any) {
        c.Invalid("At least 1 user ID is missing");
    } else if (!Find(pairs, "os") || Find(pairs, "os")->empty()) {
        c.Doubtful("Value for 'os' is missing");
    }
}

void CheckTimezone(const Check& c) {
    const std::string& v = c.value;
    // The format alone allows hours up to 99; the range check below limits the offset.
    bool ok = v.size() == 9 && v.compare(0, 3, "UTC") == 0 && (v[3] == '+' || v[3] == '-') &&
              IsDigits(v, 4, 2) && v[6] == ':' && IsDigits(v, 7, 2) && Number(v, 7, 2) <= 59;
    if (!ok) {
        c.Invalid("Value is not in the format UTC±hh:mm");
        return;
    }
    // The offsets in use on Earth run from UTC-12:00 (Baker Island) to UTC+14:00 (Line Islands).
    int minutes = Number(v, 4, 2) * 60 + Number(v, 7, 2);
    // For example UTC+05:30 is 330 minutes and passes, while UTC-13:00 is 780 minutes, more than
    // the 720 allowed west of UTC.
    if (minutes > (v[3] == '+' ? 14 * 60 : 12 * 60)) {
        c.Invalid("Value is not a real time zone offset: it must be from UTC-12:00 to UTC+14:00");
    }
}

void CheckLocalIps(const Check& c) {
    std::vector<std::string> items;
    if (!c.List(&items)) return;
    bool allLocal = true;
    for (const auto& item : items) {
        // The first non-address stops the check; a mix of local and other addresses gets the
        // single message below.
        IpKind kind = ClassifyIp(item);
        if (kind == IpKind::kNotAnAddress) {
            c.Invalid("Value is not an IP address");
            return;
        }
        allLocal = allLocal && kind == IpKind::kLocal;
    }
    // HMRC's own wording for a loopback or public address in the list.
    if (!allLocal) c.Invalid("At least one of the values in the list is not a local IP address");
}

void CheckTimestamp(const Check& c) {
    if (!ValidDateTime(c.value, Precision::kMillis)) {
        c.Invalid("Value is not a timestamp in the format yyyy-MM-ddThh:mm:ss.sssZ");
    }
}

void CheckMacAddresses(const Check& c) {
    std::vector<std::string> items;
    if (!c.List(&items)) return;
    for (const auto& item : items) {
        if (!IsMacAddress(item)) {
            c.Invalid("Value is not a MAC address");
            return;
        }
        // An all-zero address gives a warning but the other items are still checked.
        if (item == "00:00:00:00:00:00") c.Doubtful("Value is not a realistic MAC address");
    }
}

void CheckScreens(const Check& c) {
    // Commas separate screens and '&' separates the fields of one screen, for example
    // "width=1920&height=1080&scaling-factor=1.25&colour-depth=24".
    for (const auto& screen : Split(c.value, ',')) {
        Pairs pairs;
        if (!c.KeyValues(screen, &pairs)) return;
        if (!RequireKeys(c, pairs, {"width", "height", "scaling-factor", "colour-depth"})) return;
        for (const char* key : {"width", "height", "colour-depth"}) {
            // RequireKeys has just confirmed each key, so Find cannot return null here.
            if (!PositiveWhole(*Find(pairs, key))) {
                c.Invalid(std::string("Value for '") + key + "' must be a positive whole number");
            }
        }
        if (!PositiveNumber(*Find(pairs, "scaling-factor"))) {
            c.Invalid("Value for 'scaling-factor' must be a positive number");
        }
    }
}

void CheckWindowSize(const Check& c) {
    Pairs pairs;
    if (!c.KeyValues(c.value, &pairs)) return;
    if (!RequireKeys(c, pairs, {"width", "height"})) return;
    for (const char* key : {"width", "height"}) {
        if (!PositiveWhole(*Find(pairs, key))) {
            c.Invalid(std::string("Value for '") + key + "' must be a positive whole number");
        }
    }
}

void CheckUserAgent(const Check& c) {
    // Only a value with no raw '&' is tested, so an encoded separator inside one field of a
    // well-formed value is allowed; the match is case-sensitive.
    if (c.value.find('&') == std::string::npos &&
        (c.value.find("%26") != std::string::npos || c.value.find("%3D") != std::string::npos)) {
        c.Invalid("At least 1 separator is percent encoded");
        return;
    }
    Pairs pairs;
    if (!c.KeyValues(c.value, &pairs)) return;
    auto missing = [&](const char* key) {
        const std::string* found = Find(pairs, key);
        return !found || found->empty();
    };
    // OS family and version are errors when missing; the device manufacturer and model give only
    // warnings.
    if (missing("os-family")) c.Invalid("At least 1 value for OS family is missing");
    if (missing("os-version")) c.Invalid("At least 1 value for OS version is missing");
    if (missing("device-manufacturer"))
        c.Doubtful("At least 1 value for device manufacturer is missing");
    if (missing("device-model")) c.Doubtful("At least 1 value for device model is missing");
}

void CheckMultiFactor(const Check& c) {
    for (const auto& factor : Split(c.value, ',')) {
        Pairs pairs;
        if (!c.KeyValues(factor, &pairs)) return;
        if (!RequireKeys(c, pairs, {"type", "timestamp", "unique-reference"})) return;
        // Safe to dereference because RequireKeys returned true for this factor.
        const std::string& type = *Find(pairs, "type");
        if (type != "TOTP" && type != "AUTH_CODE" && type != "OTHER") {
            c.Invalid("Value for 'type' must be TOTP, AUTH_CODE or OTHER");
        }
        // The time of the last check, to the minute or finer.
        const std::string& timestamp = *Find(pairs, "timestamp");
        // The value was decoded by KeyValues, so colons sent as %3A are compared as ':'.
        if (!ValidDateTime(timestamp, Precision::kMinutes) &&
            !ValidDateTime(timestamp, Precision::kSeconds) &&
            !ValidDateTime(timestamp, Precision::kMillis)) {
            c.Invalid("Value for 'timestamp' is not in the format yyyy-MM-ddThh:mm[:ss[.sss]]Z");
        }
    }
}

// Each comma-separated item must be key=value pairs with no empty side; the first empty one ends
// the check with a message naming `what`.
void CheckNamedValues(const Check& c, const char* what) {
    for (const auto& item : Split(c.value, ',')) {
        Pairs pairs;
        if (!c.KeyValues(item, &pairs)) return;
        for (const auto& [key, value] : pairs) {
            if (key.empty() || value.empty()) {
                c.Invalid(std::string("At least 1 ") + what + " is missing");
                return;
            }
        }
    }
}

void CheckVendorVersion(const Check& c) { CheckNamedValues(c, "software name or version"); }

void CheckVendorLicenseIds(const Check& c) { CheckNamedValues(c, "licence name or value"); }

void CheckProductName(const Check& c) {
    if (!Encoded(c.value)) {
        c.Invalid("Value is not percent encoded");
    } else if (PercentDecode(c.value, false).empty()) {
        c.Invalid("Value is empty");
    }
}

// The table order is the order in which required headers are checked, and so the order in which
// their findings appear.
struct Rule {
    const char* name;
    std::function<void(const Check&)> check;
};

const std::vector<Rule>& DesktopAppDirectRules() {
    // Built once on the first call; C++ makes that initialisation thread-safe, and later calls
    // share the same vector.
    static const std::vector<Rule> rules = {
        {"gov-client-connection-method", CheckConnectionMethod},
        {"gov-client-device-id", CheckDeviceId},
        {"gov-client-user-ids", CheckUserIds},
        {"gov-client-timezone", CheckTimezone},
        {"gov-client-local-ips", CheckLocalIps},
        {"gov-client-local-ips-timestamp", CheckTimestamp},
        {"gov-client-mac-addresses", CheckMacAddresses},
        {"gov-client-screens", CheckScreens},
        {"gov-client-window-size", CheckWindowSize},
        {"gov-client-user-agent", CheckUserAgent},
        {"gov-client-multi-factor", CheckMultiFactor},
        {"gov-vendor-version", CheckVendorVersion},
        {"gov-vendor-license-ids", CheckVendorLicenseIds},
        {"gov-vendor-product-name", CheckProductName},
    };
    return rules;
}

// Headers of the other connection methods.
constexpr const char* kOtherMethodHeaders[] = {
    "gov-client-public-ip",       "gov-client-public-ip-timestamp",
    "gov-client-public-port",     "gov-client-browser-js-user-agent",
    "gov-client-browser-plugins", "gov-client-browser-do-not-track",
    "gov-vendor-public-ip",       "gov-vendor-forwarded",
};

}  // namespace

// Each required header passes through the checks in order: present, non-empty, printable ASCII,
// valid escapes, then its own check. The first one that fails ends the checks for that header.
OrderedJson ValidateFraudHeaders(const httplib::Headers& headers) {
    Report report;
    for (const auto& rule : DesktopAppDirectRules()) {
        const std::string name = rule.name;
        auto it = headers.find(name);  // the map compares names case-insensitively
        if (it == headers.end()) {
            report.Error("MISSING_HEADER", "Header required", name);
            continue;
        }
        const std::string& value = it->second;
        if (value.empty()) {
            // Only these two headers may be empty, and they get a warning instead of an error.
            if (name == "gov-client-multi-factor") {
                report.Warning("EMPTY_HEADER",
                               "Value is empty. This may be correct for single factor "
                               "authentication, for example username and password. If this is "
                               "the case, you must contact us explaining why you cannot submit "
                               "this header.",
                               name);
            } else if (name == "gov-vendor-license-ids") {
                report.Warning("EMPTY_HEADER",
                               "Value is empty. This may be correct if your software has no "
                               "licence keys. If this is the case, you must contact us "
                               "explaining why you cannot submit this header.",
                               name);
            } else {
                report.Error("EMPTY_HEADER", "Value is empty", name);
            }
            continue;
        }
        bool ascii = true;
        // Bytes 0x20 to 0x7e pass; tabs, other control characters and any byte above 0x7e fail.
        for (unsigned char ch : value) ascii = ascii && ch >= 0x20 && ch < 0x7f;
        if (!ascii) {
            report.Error("INVALID_HEADER", "Value contains characters that are not US-ASCII", name);
            continue;
        }
        bool escapesOk = true;
        // Decoding is done only to learn whether every '%' starts a valid escape; the decoded text
        // is discarded.
        PercentDecode(value, false, &escapesOk);
        if (!escapesOk) {
            report.Error("INVALID_HEADER", "Value is not percent encoded correctly", name);
            continue;
        }
        rule.check(Check{name, value, report});
    }
    for (const auto& [rawName, value] : headers) {
        // Lowercased because the table names are lowercase; a repeated unexpected header is
        // reported once, through Report's grouping.
        std::string name = Lower(rawName);
        if (name.rfind("gov-client-", 0) != 0 && name.rfind("gov-vendor-", 0) != 0) continue;
        bool known = false;
        for (const auto& rule : DesktopAppDirectRules()) known = known || name == rule.name;
        if (known) continue;
        bool otherMethod = false;
        // Headers of other connection methods get a more specific message; both cases stay
        // warnings.
        for (const char* other : kOtherMethodHeaders) otherMethod = otherMethod || name == other;
        report.Warning("UNEXPECTED_HEADER",
                       otherMethod
                           ? "Header is not expected for the DESKTOP_APP_DIRECT connection method"
                           : "Unrecognised header. Check format and spelling",
                       name);
    }
    return report.ToJson();
}

}  // namespace sandbox
