// Small helpers shared by the sandbox: calendar dates, random identifiers, URL and HTML text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sandbox {

// A calendar date as a count of days since 1970-01-01 (proleptic Gregorian calendar).
using Day = int64_t;

Day DayFromCivil(int year, int month, int day);
void CivilFromDay(Day day, int* year, int* month, int* dayOfMonth);
// Strict "yyyy-MM-dd" with a real calendar date; false for anything else.
bool ParseIsoDate(std::string_view text, Day* day);
std::string FormatIsoDate(Day day);
// Adds months as java.time does: the day of month is clamped to the target month's length.
Day AddMonths(Day day, int months);
// Today's date in UTC, or the fixed date installed by SetToday (for reproducible tests).
Day Today();
void SetToday(Day day);

// The current UTC time as "2018-12-17T23:53:48.361Z" and as "2018-02-14T09:32:15Z".
std::string NowIsoMillis();
std::string NowIsoSeconds();

// Random values from the operating system's generator (OpenSSL RAND_bytes).
std::string RandomHex(size_t bytes);
std::string RandomUuid();
std::string RandomDigits(size_t count);
std::string RandomAlphanumeric(size_t count);

// Percent-decoding; ok (when given) is false for a '%' not followed by two hex digits, which
// is then kept as it stands. plusIsSpace decodes '+' as a blank (form and query text).
std::string PercentDecode(std::string_view text, bool plusIsSpace, bool* ok = nullptr);
// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string UrlEncode(std::string_view text);
std::string HtmlEscape(std::string_view text);
std::string Lower(std::string_view text);
// Comparison whose time does not depend on where the texts differ (for secrets).
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace sandbox
