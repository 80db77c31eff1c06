// Day numbers, the date and time pictures, the date parser and the clock readings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "mox/date.h"

namespace {

// FormatDate fills this 64-byte array and, as CutsToFit shows, stays within the array it is given.
std::string Date(DayNumber day, const char* picture) {
    char text[64];
    FormatDate(text, day, picture);
    return text;
}

std::string Time(std::int32_t time, const char* picture) {
    char text[64];
    FormatTime(text, time, picture);
    return text;
}

// Times are hundredths of a second since midnight: 360000 per hour, 6000 per minute and 100 per
// second. So kTime(9, 5, 3, 27) is 3240000 + 30000 + 300 + 27 = 3270327.
constexpr std::int32_t kTime(int h, int m, int s, int hundredths) {
    return h * 360000 + m * 6000 + s * 100 + hundredths;
}

// MakeDayNumber(1970, 1, 1) is 0 and the next day is 1. Zero is also what an invalid input such as
// month 13 or year -31 gives. Years below 100 are read as two-digit years: 26 and 0 land in this
// century, 99 in the last.
TEST(MakeDayNumber, KnownDatesAndYearForms) {
    struct Case {
        int year, month, day;
        DayNumber expected;
    } cases[] = {
        {2026, 3, 5, 20517},   {26, 3, 5, 20517},    {99, 12, 31, 10956}, {1999, 12, 31, 10956},
        {2022, 12, 31, 19357}, {1970, 1, 2, 1},      {1970, 1, 1, 0},     {2024, 3, 1, 19783},
        {2024, 2, 29, 19782},  {2000, 1, 1, 10957},  {0, 1, 1, 10957},    {2026, 13, 1, 0},
        {-31, 1, 1, 0},        {2100, 2, 28, 47540},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeDayNumber(c.year, c.month, c.day), c.expected)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

// Zero splits into all-zero fields rather than the fields of its own starting day, so it reads as
// no date at all.
TEST(SplitDate, ZeroSplitsIntoZeros) {
    std::int32_t y = 9, m = 9, d = 9, yd = 9;
    SplitDate(0, &y, &m, &d, &yd);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(yd, 0);
}

// Every day of the supported range splits into the date that makes it again, and the dates of
// consecutive days follow each other through month and year ends and leap days.
TEST(SplitDate, RoundTripsEveryDayOfTheSupportedRange) {
    // The previous fields start at the day before day 1, with day of year 1, so day 1 is checked
    // as the day after it.
    std::int32_t py = 1970, pm = 1, pd = 1, pyd = 1;
    for (DayNumber n = 1; n <= MakeDayNumber(2100, 2, 28); ++n) {
        std::int32_t y, m, d, yd;
        SplitDate(n, &y, &m, &d, &yd);
        ASSERT_EQ(MakeDayNumber(y, m, d), n) << y << "-" << m << "-" << d;
        if (d == 1) {
            ASSERT_EQ(pd, mox_month_length(py, pm)) << n;
            // On the first of a month, the day of year must restart at 1 in January and must
            // follow the previous day's value in any other month.
            ASSERT_EQ(m == 1 ? 1 : yd, m == 1 ? yd : pyd + 1) << n;
        } else {
            ASSERT_EQ(d, pd + 1) << n;
            ASSERT_EQ(yd, pyd + 1) << n;
        }
        py = y, pm = m, pd = d, pyd = yd;
    }
}

TEST(SplitDate, LeapDayAndDayOfYear) {
    std::int32_t y, m, d, yd;
    // 20517 is day 64 of its year: 31 days for January, 28 for February, then 5.
    SplitDate(20517, &y, &m, &d, &yd);
    EXPECT_EQ(y, 2026);
    EXPECT_EQ(m, 3);
    EXPECT_EQ(d, 5);
    EXPECT_EQ(yd, 64);
    SplitDate(MakeDayNumber(2024, 2, 29), &y, &m, &d, &yd);
    EXPECT_EQ(y, 2024);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(d, 29);
    EXPECT_EQ(yd, 60);
    // Null pointers are accepted for the fields not wanted.
    SplitDate(MakeDayNumber(2024, 12, 31), nullptr, nullptr, nullptr, &yd);
    EXPECT_EQ(yd, 366);
}

// In a picture, DD is the day padded with a blank, NN the month padded with a zero, MMM the
// upper-case month abbreviation, and YYYY or YY the year. Single letters are copied as text, and a
// null or empty picture means "DD-MMM-YY". Day 0, which MakeDayNumber(1970, 1, 1) also gives,
// formats as empty.
TEST(FormatDate, Pictures) {
    DayNumber fifth = MakeDayNumber(2026, 3, 5);
    struct Case {
        DayNumber day;
        const char* picture;
        const char* expected;
    } cases[] = {
        {fifth, "DD-MMM-YYYY", " 5-MAR-2026"},
        {fifth, "DD-MMM-YY", " 5-MAR-26"},
        {fifth, "YYYY-NN-DD", "2026-03- 5"},
        {fifth, "_YYYY-NN-DD", "_2026-03- 5"},
        {fifth, "DDNNYYYY", " 5032026"},
        {fifth, nullptr, " 5-MAR-26"},
        {fifth, "", " 5-MAR-26"},
        {MakeDayNumber(2026, 3, 15), "DD-MMM-YYYY", "15-MAR-2026"},
        {MakeDayNumber(2005, 11, 30), "DD-MMM-YY", "30-NOV-05"},
        {MakeDayNumber(2024, 2, 29), "DD-MMM-YYYY", "29-FEB-2024"},
        {fifth, "D M Y", "D M Y"},
        {0, "DD-MMM-YYYY", ""},
        {MakeDayNumber(1970, 1, 1), "DD-MMM-YYYY", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Date(c.day, c.picture), c.expected) << (c.picture ? c.picture : "(null)");
    }
}

TEST(FormatDate, CutsToFit) {
    char small[5];
    FormatDate(small, MakeDayNumber(2026, 3, 5), "DD-MMM-YYYY");
    // Five bytes hold four characters and the terminator; a one-byte array gets only the
    // terminator.
    EXPECT_STREQ(small, " 5-M");
    char none[1] = {'x'};
    FormatDate(none, MakeDayNumber(2026, 3, 5), "DD-MMM-YYYY");
    EXPECT_EQ(none[0], '\0');
}

// HH is padded with a blank, MM and SS with a zero. S gives tenths, cut rather than rounded (27
// hundredths give 2), and SS gives hundredths. A null picture means "HH:MM:SS.S". Time 0 formats
// as empty, while 1 hundredth still prints as midnight.
TEST(FormatTime, Pictures) {
    std::int32_t morning = kTime(9, 5, 3, 27);
    struct Case {
        std::int32_t time;
        const char* picture;
        const char* expected;
    } cases[] = {
        {morning, "HH:MM:SS", " 9:05:03"},
        {morning, "HH:MM:SS.S", " 9:05:03.2"},
        {morning, "HH:MM:SS.SS ", " 9:05:03.27 "},
        {morning, "HHMMSS", " 90503"},
        {morning, "HH:MM", " 9:05"},
        {morning, nullptr, " 9:05:03.2"},
        {morning, "H-M-S", "H-M-S"},
        {kTime(14, 5, 3, 0), "HH:MM:SS", "14:05:03"},
        {kTime(23, 59, 59, 99), "HH:MM:SS.SS", "23:59:59.99"},
        {kTime(0, 0, 0, 7), "HH:MM:SS.SS", " 0:00:00.07"},
        {1, "HH:MM:SS", " 0:00:00"},
        {0, "HH:MM:SS", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Time(c.time, c.picture), c.expected) << (c.picture ? c.picture : "(null)");
    }
}

// Picture letters give the field order: Y for year, N for month number, D for day, M for month
// name, in either case. Trailing blanks are allowed but trailing words fail, and fields missing
// from the text come from base.
TEST(ParseDate, PicturesAndFailures) {
    const DayNumber base = MakeDayNumber(2025, 7, 20);
    struct Case {
        const char* text;
        const char* picture;
        bool ok;
        DayNumber expected;
    } cases[] = {
        // The ISO dates of the HMRC replies, also with one-digit fields.
        {"2026-03-31", "YND", true, MakeDayNumber(2026, 3, 31)},
        {"2026-3-5", "YND", true, 20517},
        {"2024-02-29", "YND", true, MakeDayNumber(2024, 2, 29)},
        {"2023-02-29", "YND", false, 0},
        {"2026-13-01", "YND", false, 0},
        // Typed dates and constants.
        {"31DEC2022", "DMY", true, 19357},
        {"31dec2022", "dmy", true, 19357},
        {" 5-MAR-2026", "DMY", true, 20517},
        {"05-MAR-2026   ", "DMY", true, 20517},
        {"05-MAR-2026 today", "DMY", false, 0},
        {"5 march 2026", "DMY", true, 20517},
        {"29-FEB-2024", "DMY", true, MakeDayNumber(2024, 2, 29)},
        {"29-FEB-2023", "DMY", false, 0},
        {"31-APR-2026", "DMY", false, 0},
        {"31/12/2026", "DMY", false, 0},
        {"5-Sept-2026", "DMY", false, 0},  // a mistyped month is not the base month
        {"5 xyz 2026", "DMY", false, 0},
        // Two-digit years: up to 50 in this century, 51 to 69 too, 70 to 99 in the last.
        {"5-MAR-26", "DMY", true, 20517},
        {"5-MAR-50", "DMY", true, MakeDayNumber(2050, 3, 5)},
        {"5-MAR-51", "DMY", true, MakeDayNumber(2051, 3, 5)},
        {"5-MAR-99", "DMY", true, MakeDayNumber(1999, 3, 5)},
        // Not dates at all: no month 0, no day 0, no year the calendar does not keep.
        {"2026-00-10", "YND", false, 0},
        {"00-MAR-2026", "DMY", false, 0},
        {"5-MAR-1850", "DMY", false, 0},
        // Missing fields come from the base day.
        {"5 mar", "DMY", true, MakeDayNumber(2025, 3, 5)},
        {"MAR", "DMY", true, MakeDayNumber(2025, 3, 20)},
        {"", "DMY", true, base},
        {"12", "DMY", true, MakeDayNumber(2025, 7, 12)},
    };
    for (const Case& c : cases) {
        // The -7 start shows that a failed parse writes 0 and a good one writes the day.
        DayNumber day = -7;
        EXPECT_EQ(ParseDate(&day, c.text, c.picture, base), c.ok) << c.text;
        EXPECT_EQ(day, c.expected) << c.text;
    }
}

TEST(ParseDate, DefaultedDayIsCutToTheMonth) {
    DayNumber day = 0;
    // The 31st of January as base: February has no 31st, so its last day is taken.
    ASSERT_TRUE(ParseDate(&day, "feb 2026", "MY", MakeDayNumber(2025, 1, 31)));
    EXPECT_EQ(day, MakeDayNumber(2026, 2, 28));
    ASSERT_TRUE(ParseDate(&day, "feb 2024", "MY", MakeDayNumber(2025, 1, 31)));
    EXPECT_EQ(day, MakeDayNumber(2024, 2, 29));
    // A base day that every month has is kept unchanged.
    ASSERT_TRUE(ParseDate(&day, "feb 2026", "MY", MakeDayNumber(2025, 1, 12)));
    EXPECT_EQ(day, MakeDayNumber(2026, 2, 12));
}

TEST(ParseDate, BaseZeroIsTodayAndMinusOneIsNoDefault) {
    std::int32_t year, month, dom;
    SplitDate(Today(), &year, &month, &dom, nullptr);
    DayNumber day = 0;
    // Base 0 stands for today, so the missing year is the current one. Base -1 gives no default,
    // and a missing day then becomes 1.
    ASSERT_TRUE(ParseDate(&day, "5 mar", nullptr, 0));
    EXPECT_EQ(day, MakeDayNumber(year, 3, 5));
    ASSERT_TRUE(ParseDate(&day, "01-APR-2023", "DMY", -1));
    EXPECT_EQ(day, MakeDayNumber(2023, 4, 1));
    ASSERT_TRUE(ParseDate(&day, "APR-2023", "DMY", -1));
    EXPECT_EQ(day, MakeDayNumber(2023, 4, 1));
}

TEST(ParseDate, FormattedDatesReadBack) {
    for (DayNumber n : {MakeDayNumber(2024, 2, 29), MakeDayNumber(2026, 3, 5),
                        MakeDayNumber(1999, 12, 31), MakeDayNumber(2099, 12, 31)}) {
        DayNumber back = 0;
        // Both pictures read back through ParseDate to the same day, blank-padded day included.
        ASSERT_TRUE(ParseDate(&back, Date(n, "DD-MMM-YYYY").c_str(), "DMY", -1));
        EXPECT_EQ(back, n);
        ASSERT_TRUE(ParseDate(&back, Date(n, "YYYY-NN-DD").c_str(), "YND", -1));
        EXPECT_EQ(back, n);
    }
}

TEST(MonthFromName, AbbreviationsAndFullNames) {
    struct Case {
        const char* text;
        std::int32_t month;
        int consumed;
    } cases[] = {
        {"Mar", 3, 3}, {"MAR-2026", 3, 3}, {"march", 3, 5},  {"December2026", 12, 8},
        {"sep", 9, 3}, {"Sept", 0, 4},     {"M", 0, 1},      {"Ma", 0, 2},
        {"12", 0, 0},  {"", 0, 0},         {"jUnE 1", 6, 4}, {"Januaryxxxxxxxxxxxxxxxxxx", 0, 19},
    };
    for (const Case& c : cases) {
        std::int32_t month = -1;
        // The returned pointer shows how far letters were read even when no month is found. "Sept"
        // reads 4 letters and gives 0, a digit reads none, and a long run stops after 19.
        const char* rest = MonthFromName(c.text, &month);
        EXPECT_EQ(month, c.month) << c.text;
        EXPECT_EQ(rest - c.text, c.consumed) << c.text;
    }
}

std::tm Broken(int year, int yday, int hour, int minute) {
    // Only the year, day of year, hour and minute are set; every other field is zero.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_yday = yday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

TEST(LocalOffset, FromLocalAndUniversalTimes) {
    struct Case {
        std::tm local, utc;
        std::int32_t expected;
    } cases[] = {
        {Broken(2026, 100, 13, 0), Broken(2026, 100, 12, 0), 3600},
        {Broken(2026, 100, 0, 30), Broken(2026, 99, 23, 30), 3600},    // local past midnight
        {Broken(2026, 100, 23, 0), Broken(2026, 101, 1, 0), -7200},    // UTC past midnight
        {Broken(2027, 0, 1, 0), Broken(2026, 364, 12, 0), 46800},      // across the year end
        {Broken(2026, 100, 17, 30), Broken(2026, 100, 12, 0), 19800},  // half hours
        {Broken(2026, 100, 12, 0), Broken(2026, 100, 12, 0), 0},
    };
    // The offset is local time minus UTC in seconds, counted across day and year ends. For
    // example, local hour 1 on day 0 of the next year against UTC hour 12 on day 364 is 13 hours,
    // which is 46800.
    for (const Case& c : cases) EXPECT_EQ(mox_local_offset_of(c.local, c.utc), c.expected);
}

// LocalOffset stays 0 (day numbers are UTC days) until the first time-of-day reading sets the
// timer subsystem up and measures it.
TEST(LocalOffset, MeasuredByTheFirstTimeOfDay) {
    // Under POSIX TZ rules, "-5:30" puts local time 5 hours 30 minutes ahead of UTC, which is
    // 19800 seconds.
    setenv("TZ", "XST-5:30", 1);
    tzset();
    EXPECT_EQ(LocalOffset.load(), 0);
    std::int64_t before = mox_clock_ms();
    // Today is the UTC day: clock milliseconds divided by 86400000, the number of milliseconds in
    // a day.
    EXPECT_EQ(Today(), before / 86400000);
    TimeOfDay();
    EXPECT_EQ(LocalOffset.load(), 19800);
    std::int64_t local_ms = mox_clock_ms() + 19800 * 1000;
    DayNumber day;
    std::int32_t hundredths;
    mox_local_now(&day, &hundredths);
    EXPECT_EQ(day, local_ms / 86400000);
    // The clock is read twice, a moment apart, so up to 100 hundredths (one second) of difference
    // is allowed.
    EXPECT_NEAR(hundredths, (local_ms % 86400000) / 10, 100);
}

TEST(Clock, TestShiftMovesEveryReading) {
    setenv("TZ", "UTC0", 1);
    tzset();
    TimeOfDay();
    DayNumber today = Today();
    // A shift of one day's milliseconds moves Today forward by exactly one.
    mox_clock_set_shift_for_test(86400000);
    EXPECT_EQ(Today(), today + 1);
    std::int64_t now = mox_clock_ms() - 86400000;
    // Here now is the clock without the day shift. Replacing the shift with minus now's part of
    // the day plus 1000 ms puts the shifted clock just past a UTC day boundary. The range of 100
    // to 300 hundredths leaves room for the time spent.
    mox_clock_set_shift_for_test(-(now % 86400000) + 1000);  // one second past midnight
    std::int32_t time = TimeOfDay();
    EXPECT_GE(time, 100);
    EXPECT_LT(time, 300);
    // The shift goes back to 0 so that later readings are real.
    mox_clock_set_shift_for_test(0);
}

}  // namespace
