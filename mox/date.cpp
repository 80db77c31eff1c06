// Day arithmetic, clock readings and the date and time picture languages.
#include "mox/date.h"

#include <cstdio>
#include <cstring>

#include "mox/timer.h"

// Seconds to add to UTC to get local time. It stays 0, so Today and mox_local_now give UTC, until
// mox_measure_local_offset runs.
std::atomic<std::int32_t> LocalOffset{0};

namespace {

// Added to every reading of mox_clock_ms.
std::atomic<std::int64_t> clock_shift_ms{0};

// Entry 0 is empty so a month number indexes the table directly.
constexpr const char* kMonthAbbreviations[13] = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kMonthNames[13] = {"",        "January",  "February", "March",  "April",
                                         "May",     "June",     "July",     "August", "September",
                                         "October", "November", "December"};

// The month table of one year: entry 0 the year's length, 1 .. 12 the months. Made per call
// rather than shared, so that threads handling different years never see each other's February.
struct MonthTable {
    std::int32_t days[13];

    explicit MonthTable(std::int64_t year) {
        static constexpr std::int32_t kLengths[13] = {365, 31, 28, 31, 30, 31, 30,
                                                      31,  31, 30, 31, 30, 31};
        std::memcpy(days, kLengths, sizeof days);
        // Every year divisible by 4 gets 366 days and a 29-day February; no other year does.
        if (year % 4 == 0) {
            days[0] = 366;
            days[2] = 29;
        }
    }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Case-insensitive equality of whole strings: both must end at the same point, so "MA" equals
// neither MAR nor MAY.
bool SameLetters(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (Upper(*a) != Upper(*b)) return false;
    }
    return *a == *b;
}

// Appends to a fixed output buffer, cutting what does not fit; the text stays terminated.
class Output {
public:
    Output(char* out, std::size_t size) : out_(out), size_(size) {
        if (size_ > 0) out_[0] = '\0';
    }

    // Keeps one byte for the terminator: a buffer of size 5 holds four characters, and a size of 0
    // is never written.
    void Put(char c) {
        if (length_ + 1 < size_) {
            out_[length_++] = c;
            out_[length_] = '\0';
        }
    }

    void Put(const char* text) {
        for (; *text != '\0'; ++text) Put(*text);
    }

    // A number through a printf conversion such as "%2d".
    void Number(const char* format, long value) {
        // 24 bytes hold any long the formats in this file print.
        char digits[24];
        std::snprintf(digits, sizeof digits, format, value);
        Put(digits);
    }

private:
    char* out_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// Case-sensitive, so only upper-case picture letters are tokens; "yyyy" is copied as it stands.
bool StartsWith(const char* text, const char* token) {
    return std::strncmp(text, token, std::strlen(token)) == 0;
}

// Reads up to max_digits digits; false when there were none.
bool ReadNumber(const char*& text, int max_digits, std::int32_t* value) {
    std::int32_t number = 0;
    int count = 0;
    // Stops after max_digits, leaving further digits for the next field. Example: "010203" read
    // with picture DNY gives day 1, month 2 and year 3, which becomes 2003.
    while (count < max_digits && IsDigit(*text)) {
        number = number * 10 + (*text - '0');
        ++text;
        ++count;
    }
    if (count == 0) return false;
    *value = number;
    return true;
}

// Skips anything that is neither digit nor letter, blanks included, so the separators in the text
// need not match the picture.
void SkipSeparators(const char*& text) {
    while (*text != '\0' && !IsDigit(*text) && !IsLetter(*text)) ++text;
}

}  // namespace

// CLOCK_REALTIME in milliseconds since 1970, plus the test shift.
std::int64_t mox_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
           clock_shift_ms.load(std::memory_order_relaxed);
}

void mox_clock_set_shift_for_test(std::int64_t milliseconds) {
    clock_shift_ms.store(milliseconds, std::memory_order_relaxed);
}

// Works on hours and minutes only. When the two readings fall on different calendar days, the
// earlier clock reading gets a day added. Example: local 01:00 the next day against UTC 23:00
// gives 3600 + 86400 - 82800 = 7200. Local 22:00 the day before against UTC 02:00 gives 79200 -
// 93600 = -14400.
std::int32_t mox_local_offset_of(const std::tm& local, const std::tm& utc) {
    std::int32_t a = local.tm_hour * 3600 + local.tm_min * 60;
    std::int32_t b = utc.tm_hour * 3600 + utc.tm_min * 60;
    if (local.tm_yday != utc.tm_yday || local.tm_year != utc.tm_year) {
        if (a < b) {
            a += 86400;
        } else {
            b += 86400;
        }
    }
    return a - b;
}

void mox_measure_local_offset() {
    // Reads the shifted clock, so a test shift also moves the moment the offset is measured at.
    std::time_t now = static_cast<std::time_t>(mox_clock_ms() / 1000);
    std::tm local{};
    std::tm utc{};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    LocalOffset.store(mox_local_offset_of(local, utc));
}

// Days since 1 January 1970 in local time, that day being 0. SplitDate and FormatDate treat day 0
// as no date.
DayNumber Today() {
    std::int64_t seconds = mox_clock_ms() / 1000 + LocalOffset.load(std::memory_order_relaxed);
    return static_cast<DayNumber>(seconds / 86400);
}

void mox_local_now(DayNumber* day, std::int32_t* hundredths) {
    std::int64_t ms =
        mox_clock_ms() + std::int64_t{LocalOffset.load(std::memory_order_relaxed)} * 1000;
    // Floor division: 1 ms before midnight of day 0 gives day -1 at hundredth 8639999.
    std::int64_t days = ms / 86400000;
    std::int64_t of_day = ms % 86400000;
    if (of_day < 0) {
        of_day += 86400000;
        --days;
    }
    if (day) *day = static_cast<DayNumber>(days);
    if (hundredths) *hundredths = static_cast<std::int32_t>(of_day / 10);
}

std::int32_t TimeOfDay() {
    mox_timer_setup();
    std::int32_t hundredths = 0;
    mox_local_now(nullptr, &hundredths);
    return hundredths;
}

// Gives 0 for a month outside 1 to 12.
std::int32_t mox_month_length(std::int32_t year, std::int32_t month) {
    if (month < 1 || month > 12) return 0;
    return MonthTable(year).days[month];
}

DayNumber MakeDayNumber(std::int32_t year, std::int32_t month, std::int32_t day) {
    if (month >= 13) return 0;
    MonthTable table(year);
    std::int64_t years = year;
    // Years take three forms. From 1970 on they are as written. From 70 to 1969 they are counted
    // from 70, so 99 is 1999. Below 70 they count as 20xx, so 5 is 2005.
    if (year >= 1970) {
        years = static_cast<std::int64_t>(year) - 1970;
    } else if (year >= 70) {
        years = year - 70;
    } else {
        years = static_cast<std::int64_t>(year) + 30;
    }
    if (years < 0) return 0;
    // (years + 1) / 4 counts the leap years already passed, 1972 being the first. For 1973: 3 *
    // 365 + 1 = 1096, the point SplitDate splits on.
    std::int64_t days = years * 365 + (years + 1) / 4;
    for (std::int32_t m = 1; m < month; ++m) days += table.days[m];
    days += static_cast<std::int64_t>(day) - 1;
    // Far outside the supported range the count no longer fits a day number.
    if (days < INT32_MIN || days > INT32_MAX) return 0;
    return static_cast<DayNumber>(days);
}

void SplitDate(DayNumber day, std::int32_t* year, std::int32_t* month, std::int32_t* day_of_month,
               std::int32_t* day_of_year) {
    std::int32_t y = 0, m = 0, d = 0, yday = 0;
    // Day 0 leaves every output at 0.
    if (day != 0) {
        // Floor division keeps days before 1970 on the same four-year rhythm.
        std::int32_t block = day / 1461;
        std::int32_t r = day % 1461;
        if (r < 0) {
            r += 1461;
            --block;
        }
        y = 1970 + 4 * block;
        if (r >= 1096) {
            y += 3;
            r -= 1096;
        } else if (r >= 730) {
            y += 2;
            r -= 730;
        } else if (r >= 365) {
            y += 1;
            r -= 365;
        }
        MonthTable table(y);
        yday = r + 1;
        m = 1;
        // December takes whatever is left. Example: day 800 is block 0 with r 800, so 1972 with r
        // 70. January takes 31 and the leap February 29, leaving 10, which is 11 March 1972, day
        // 71 of the year.
        while (m < 12 && r >= table.days[m]) {
            r -= table.days[m];
            ++m;
        }
        d = r + 1;
    }
    if (year) *year = y;
    if (month) *month = m;
    if (day_of_month) *day_of_month = d;
    if (day_of_year) *day_of_year = yday;
}

void FormatDate(char* out, std::size_t size, DayNumber day, const char* picture) {
    Output text(out, size);
    // The output is emptied first, so day 0 gives an empty string.
    if (day == 0) return;
    if (picture == nullptr || *picture == '\0') picture = "DD-MMM-YY";
    std::int32_t year, month, day_of_month;
    SplitDate(day, &year, &month, &day_of_month, nullptr);
    for (const char* p = picture; *p != '\0';) {
        // Longer tokens are tried first, YYYY before YY, so a four-digit year is never read as two
        // two-digit ones. DD is padded with a blank and NN with a zero; with the default picture,
        // day 800 prints as 11-MAR-72.
        if (StartsWith(p, "YYYY")) {
            text.Number("%04ld", year);
            p += 4;
        } else if (StartsWith(p, "MMM")) {
            text.Put(kMonthAbbreviations[month]);
            p += 3;
        } else if (StartsWith(p, "DD")) {
            text.Number("%2ld", day_of_month);
            p += 2;
        } else if (StartsWith(p, "NN")) {
            text.Number("%02ld", month);
            p += 2;
        } else if (StartsWith(p, "YY")) {
            text.Number("%02ld", year % 100);
            p += 2;
        } else {
            // Anything that is not a token, such as a lone M or a lower-case letter, is copied as
            // it stands.
            text.Put(*p++);
        }
    }
}

void FormatTime(char* out, std::size_t size, std::int32_t time, const char* picture) {
    Output text(out, size);
    if (time == 0) return;
    if (picture == nullptr || *picture == '\0') picture = "HH:MM:SS.S";
    // time counts hundredths of a second since midnight. Example: 4523456 is 12 hours, 33 minutes,
    // 54 seconds and 56 hundredths, which the default picture prints as 12:33:54.5.
    std::int32_t hours = time / 360000;
    std::int32_t minutes = time / 6000 - hours * 60;
    std::int32_t seconds = time / 100 - (time / 6000) * 60;
    std::int32_t hundredths = time % 100;
    for (const char* p = picture; *p != '\0';) {
        // .SS is tested before .S, so the two-digit form is not read as .S followed by a literal
        // S.
        if (StartsWith(p, ".SS")) {
            text.Put('.');
            text.Number("%02ld", hundredths);
            p += 3;
        } else if (StartsWith(p, ".S")) {
            text.Put('.');
            text.Number("%ld", hundredths / 10);
            p += 2;
        } else if (StartsWith(p, "HH")) {
            text.Number("%2ld", hours);
            p += 2;
        } else if (StartsWith(p, "MM")) {
            text.Number("%02ld", minutes);
            p += 2;
        } else if (StartsWith(p, "SS")) {
            text.Number("%02ld", seconds);
            p += 2;
        } else {
            text.Put(*p++);
        }
    }
}

// Takes at most 19 letters and always moves text past those it took, match or not. Only a whole
// three-letter abbreviation or a whole month name, in any case, matches: "mar" and "March" give 3,
// "Marc" gives 0.
const char* MonthFromName(const char* text, std::int32_t* month) {
    char letters[20];
    int count = 0;
    if (text == nullptr) text = "";
    while (count < 19 && IsLetter(*text)) letters[count++] = Upper(*text++);
    letters[count] = '\0';
    std::int32_t found = 0;
    for (int m = 1; m <= 12 && found == 0; ++m) {
        if (SameLetters(letters, kMonthAbbreviations[m])) found = m;
    }
    if (found == 0 && count >= 2) {
        for (int m = 1; m <= 12 && found == 0; ++m) {
            if (SameLetters(letters, kMonthNames[m])) found = m;
        }
    }
    if (month) *month = found;
    return text;
}

// base -1 sets the defaults to January 1970 with day 0; base 0 takes them from Today; any other
// value takes them from that day. Each picture letter first skips separators in the text; letters
// other than D, N, M and Y read nothing.
bool ParseDate(DayNumber* result, const char* text, const char* picture, DayNumber base) {
    if (result) *result = 0;
    if (text == nullptr) text = "";
    if (picture == nullptr || *picture == '\0') picture = "DMY";

    std::int32_t default_year = 1970, default_month = 1, default_day = 0;
    if (base != -1) {
        SplitDate(base == 0 ? Today() : base, &default_year, &default_month, &default_day, nullptr);
    }

    std::int32_t year = 0, month = 0, day = 0;
    bool year_given = false, month_given = false, day_given = false, unknown_name = false;
    for (const char* p = picture; *p != '\0'; ++p) {
        if (!IsLetter(*p)) continue;
        SkipSeparators(text);
        switch (Upper(*p)) {
            case 'D':
                day_given = ReadNumber(text, 2, &day);
                break;
            case 'N':
                month_given = ReadNumber(text, 2, &month);
                break;
            case 'M': {
                std::int32_t named = 0;
                const char* after = MonthFromName(text, &named);
                // Letters that name no month are a mistyped month, not a missing one: taking
                // the base day's month instead would give a date the user never meant.
                if (after != text && named == 0) unknown_name = true;
                text = after;
                month_given = named != 0;
                if (month_given) month = named;
                break;
            }
            case 'Y':
                year_given = ReadNumber(text, 4, &year);
                break;
            default:
                break;
        }
    }

    if (year_given) {
        // Years up to 50 become 2000 to 2050. Years 51 to 99 stay as written, which
        // mox_month_length and MakeDayNumber treat like 1951 to 1999.
        if (year <= 50) year += 2000;
        // Four-digit years before 1970 would count from a calendar the library does not keep.
        if (year >= 100 && year < 1970) return false;
    } else {
        year = default_year;
    }
    if (!month_given) month = default_month;
    if (!day_given) day = default_day;

    SkipSeparators(text);
    // Any text left after the last field, such as a trailing word, fails the parse.
    if (*text != '\0' || unknown_name) return false;

    // Month 0 and day 0 are not dates: MakeDayNumber would quietly turn them into a day of
    // the previous month or a day of the year.
    if (month > 12 || month < 1) return false;
    std::int32_t length = mox_month_length(year, month);
    // A missing day is moved into the month instead. With base -1 it is 0 and becomes 1. With a
    // base of 31 January and only FEB given, it becomes the last day of February.
    if (day < 1 || day > length) {
        if (day_given) return false;
        day = day < 1 ? 1 : length;
    }
    if (result) *result = MakeDayNumber(year, month, day);
    return true;
}
