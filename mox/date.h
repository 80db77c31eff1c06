// Calendar days and times of day, both in local time, and the picture languages that turn
// them into text and back.
//
// A DayNumber counts days since 1 January 1970; 0 means "no date" everywhere. A time of day
// counts hundredths of a second since local midnight (0 .. 8639999); 0 formats as empty text.
// The leap rule is "divisible by 4", right from 1901 to 2099; the supported range is
// 1 January 1970 to 28 February 2100.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

using DayNumber = std::int32_t;

inline constexpr std::int32_t MOX_DAY_HUNDREDTHS = 8640000;  // hundredths in one day

// Seconds to add to UTC to get local time. 0 until the timer set-up measures it (the first
// TimeOfDay call or timer start); never measured again, so a daylight-saving change during a
// run is not seen.
extern std::atomic<std::int32_t> LocalOffset;

// Today's local day number: (UTC seconds + LocalOffset) / 86400. Before the timer set-up has
// run, this is the UTC day.
DayNumber Today();

// Hundredths of a second since local midnight. Sets the timer subsystem up on first use.
std::int32_t TimeOfDay();

// Today and TimeOfDay from one reading of the clock, so that the pair never straddles midnight.
// Does not set the timer subsystem up.
void mox_local_now(DayNumber* day, std::int32_t* hundredths);

// The day number of a date. Years 1970 and later stand as they are, 70 .. 1969 mean
// year + 1900 (so 70 .. 99 are 1970 .. 1999), 0 .. 69 mean 2000 .. 2069. A month of 13 or
// more, or a date before 1970, gives 0. Days and months are not range-checked.
DayNumber MakeDayNumber(std::int32_t year, std::int32_t month, std::int32_t day);

// Year, month, day of month and day of year (1 = 1 January) of a day number; all 0 for day 0.
// Any out-parameter may be null.
void SplitDate(DayNumber day, std::int32_t* year, std::int32_t* month, std::int32_t* day_of_month,
               std::int32_t* day_of_year);

// The length of a month (1 .. 12) of a year under the library's leap rule; 0 for another month.
std::int32_t mox_month_length(std::int32_t year, std::int32_t month);

// Writes a date through a picture: "YYYY" year, "MMM" month abbreviation ("MAR"), "DD" day
// blank-padded (" 5"), "NN" month zero-padded, "YY" year modulo 100; anything else is copied.
// A null or empty picture means "DD-MMM-YY". Day 0 gives empty text. The text is cut to fit
// size - 1 characters and always terminated (nothing is written when size is 0).
void FormatDate(char* out, std::size_t size, DayNumber day, const char* picture);

template <std::size_t N>
inline void FormatDate(char (&out)[N], DayNumber day, const char* picture) {
    FormatDate(out, N, day, picture);
}

// Writes a time of day (hundredths since midnight) through a picture: "HH" hour blank-padded,
// "MM" minutes, "SS" seconds, ".SS" hundredths, ".S" tenths; anything else is copied. A null or
// empty picture means "HH:MM:SS.S". Time 0 gives empty text. Cut to fit like FormatDate.
void FormatTime(char* out, std::size_t size, std::int32_t time, const char* picture);

template <std::size_t N>
inline void FormatTime(char (&out)[N], std::int32_t time, const char* picture) {
    FormatTime(out, N, time, picture);
}

// Reads a date from text through a picture of letters (case-insensitive): D day (1-2 digits),
// N month (1-2 digits), M month name, Y year (1-4 digits; 50 or less means 20xx, 51-69 mean
// 20xx, 70-99 mean 19xx). Characters that are neither letters nor digits are skipped before
// each field and at the end. Missing fields take the base day's values (base 0 = today;
// base -1 = 1970, January and the 1st); a defaulted day beyond the month's end becomes its last
// day. Fails on text left over, letters that name no month, a month or day that does not exist,
// or a four-digit year before 1970. A null or empty picture means "DMY".
// Returns true and the day number, or false and 0 in *result.
bool ParseDate(DayNumber* result, const char* text, const char* picture = nullptr,
               DayNumber base = 0);

// Reads a month name at the start of text: one of the abbreviations JAN .. DEC or, for two or
// more letters, a full name January .. December, any case. Writes the month 1 .. 12, or 0 when
// not recognised, and returns the position after the letters read (at most 19).
const char* MonthFromName(const char* text, std::int32_t* month);

// The local time-zone offset (seconds to add to UTC) of one instant, given its local and its
// UTC broken-down times: hours and minutes only, a day apart when the two dates differ.
std::int32_t mox_local_offset_of(const std::tm& local, const std::tm& utc);

// Measures LocalOffset now (the timer set-up calls this once).
void mox_measure_local_offset();

// The library's clock: UTC time since 1970 in milliseconds, as every reading of the library
// (Today, TimeOfDay, timers, timed waits) sees it.
std::int64_t mox_clock_ms();

// Test seam: shifts every reading of the library's clock by the given milliseconds, so that
// tests can put "now" just before midnight. The program never calls this.
void mox_clock_set_shift_for_test(std::int64_t milliseconds);
