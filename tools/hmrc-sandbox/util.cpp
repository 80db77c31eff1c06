/*
 * Small shared helpers: calendar arithmetic on Day, a count of days where 0 is year 1970, month 1,
 * day 1; ISO date parsing and formatting; a clock that SetToday can pin for tests; random tokens
 * drawn from RAND_bytes that throw when it fails; and escaping, decoding and comparison helpers
 * for strings. ParseIsoDate, FormatIsoDate, AddMonths and Today all work through DayFromCivil and
 * CivilFromDay. SetToday must run before any thread calls Today, because the globals it sets have
 * no synchronisation.
 */
#include "util.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace sandbox {

namespace {

// Set once at start-up, before the server's threads exist.
Day g_fixedToday = 0;
bool g_hasFixedToday = false;

// month must be 1 to 12, since it indexes the table directly. Leap years follow the Gregorian
// rule: 1900 is not one, 2000 is.
int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void RandomBytes(unsigned char* out, size_t count) {
    // A sandbox that cannot get randomness must not hand out guessable tokens.
    if (RAND_bytes(out, static_cast<int>(count)) != 1)
        throw std::runtime_error("RAND_bytes failed");
}

// Seconds and milliseconds both come from one clock reading, so they always agree. For example,
// 1234 ms past a second boundary prints that second with ".234".
std::string FormatUtc(bool millis) {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    if (millis) {
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                 parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                 static_cast<int>(ms % 1000));
    } else {
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                 parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    return text;
}

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days.
Day DayFromCivil(int year, int month, int day) {
    // Traced for year 1970, month 1, day 1: y = 1969, era = 4, yoe = 369, mp = 10, doy = 306 and
    // doe = 135080. 4 × 146097 + 135080 − 719468 = 0.
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned mp = static_cast<unsigned>(month > 2 ? month - 3 : month + 9);
    unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<Day>(era) * 146097 + static_cast<Day>(doe) - 719468;
}

void CivilFromDay(Day day, int* year, int* month, int* dayOfMonth) {
    day += 719468;
    Day era = (day >= 0 ? day : day - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(day - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    Day y = static_cast<Day>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(y + (m <= 2 ? 1 : 0));
    *month = static_cast<int>(m);
    *dayOfMonth = static_cast<int>(d);
}

// Accepts only the exact form YYYY-MM-DD with digits in each field. Year 0, month 13 and a 29th of
// February in a non-leap year are all rejected before conversion.
bool ParseIsoDate(std::string_view text, Day* day) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    int values[3] = {0, 0, 0};
    const int starts[3] = {0, 5, 8};
    const int lengths[3] = {4, 2, 2};
    for (int part = 0; part < 3; ++part) {
        for (int i = 0; i < lengths[part]; ++i) {
            char c = text[static_cast<size_t>(starts[part] + i)];
            if (c < '0' || c > '9') return false;
            values[part] = values[part] * 10 + (c - '0');
        }
    }
    if (values[0] < 1 || values[1] < 1 || values[1] > 12 || values[2] < 1 ||
        values[2] > DaysInMonth(values[0], values[1])) {
        return false;
    }
    *day = DayFromCivil(values[0], values[1], values[2]);
    return true;
}

std::string FormatIsoDate(Day day) {
    int y, m, d;
    CivilFromDay(day, &y, &m, &d);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

// The month index counts months from year 0, so whole years carry over. The day is clamped to the
// target month: day 31 of month 1 plus one month becomes day 29 of month 2 in a leap year, or day
// 28 otherwise.
Day AddMonths(Day day, int months) {
    int y, m, d;
    CivilFromDay(day, &y, &m, &d);
    int index = y * 12 + (m - 1) + months;
    int year = index / 12;
    int month = index % 12 + 1;
    int clamped = d > DaysInMonth(year, month) ? DaysInMonth(year, month) : d;
    return DayFromCivil(year, month, clamped);
}

Day Today() {
    // A date pinned by SetToday takes precedence over the clock; otherwise the current UTC
    // calendar day is used.
    if (g_hasFixedToday) return g_fixedToday;
    time_t now = time(nullptr);
    tm parts{};
    gmtime_r(&now, &parts);
    return DayFromCivil(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

void SetToday(Day day) {
    g_fixedToday = day;
    g_hasFixedToday = true;
}

std::string NowIsoMillis() { return FormatUtc(true); }

std::string NowIsoSeconds() { return FormatUtc(false); }

// Returns 2 × bytes lowercase characters, high nibble first; a byte 0xa7 becomes "a7".
std::string RandomHex(size_t bytes) {
    static const char* hex = "0123456789abcdef";
    std::string raw(bytes, '\0');
    RandomBytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string RandomUuid() {
    unsigned char b[16];
    RandomBytes(b, sizeof b);
    // Forces the version nibble to 4 and the top two bits of byte 8 to binary 10, the layout of a
    // random UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[40];
    snprintf(text, sizeof text,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return text;
}

std::string RandomDigits(size_t count) {
    std::string raw(count, '\0');
    RandomBytes(reinterpret_cast<unsigned char*>(raw.data()), count);
    // Each random byte maps to a digit by its remainder mod 10.
    for (char& c : raw) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
    return raw;
}

std::string RandomAlphanumeric(size_t count) {
    static const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string raw(count, '\0');
    RandomBytes(reinterpret_cast<unsigned char*>(raw.data()), count);
    for (char& c : raw) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
    return raw;
}

// A '%' without two hex digits after it is copied as it is, and ok turns false. For example, a
// trailing "%4" yields "%4". '+' becomes a space only when plusIsSpace is set.
std::string PercentDecode(std::string_view text, bool plusIsSpace, bool* ok) {
    if (ok) *ok = true;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
                out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
                i += 2;
                continue;
            }
            if (ok) *ok = false;
            out += c;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Only letters, digits and "-._~" pass through unchanged. Every other byte, including space,
// becomes %XX in uppercase hex.
std::string UrlEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Unequal lengths return at once. Equal-length inputs are compared with CRYPTO_memcmp, whose time
// does not depend on where the bytes differ.
bool SecretEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sandbox
