// The period history (obligations, liabilities, payments and a penalties marker, sorted by
// start day) and the two flattened penalty lists held by Settings, and the text lines in
// which the history and the penalties are kept in the settings file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace orvane {

// Adds a copy of entry to the history, sorted by Start: within one start day a liability
// goes before obligations, a payment before obligations and liabilities, anything else after
// every entry of its day. Sets Tag 'V', stamps PeriodsDownloadDate with today, sets Changed.
void AddPeriod(const VatPeriod& entry, Settings& s = GlobalSettings());

// Removes every entry of the kind whose Start lies in from..to (inclusive) and whose status
// passes the filter: 1 only open ('O'), 2 only fulfilled ('F'), anything else any status.
// Kind 'O' with filter 1, and every kind while UsingSandbox is set, ignore the range.
void RemovePeriods(char kind, std::int32_t from, std::int32_t to, int filter,
                   Settings& s = GlobalSettings());

// Appends one element to Penalties (Tag 'P'): name and value lose one leading double quote
// and are cut at the next one, and cut to 35 characters; a null value is stored empty.
// Raises PenaltyMaxLevel, stamps PenaltiesDownloadDate with today and sets Changed.
void AddPenalty(int level, const char* name, const char* value, bool closes,
                Settings& s = GlobalSettings());

// The same for PenaltyDetails (Tag 'Q', DetailMaxLevel); the detail list is not stored, so
// neither Changed nor a date is touched.
void AddPenaltyDetail(int level, const char* name, const char* value, bool closes,
                      Settings& s = GlobalSettings());

// Empties a list (and resets the matching maximum level).
void ClearPeriods(Settings& s);
void ClearPenalties(Settings& s);
void ClearPenaltyDetails(Settings& s);

// Adds "DD-MMM-YYYY to DD-MMM-YYYY" for every fulfilled obligation, in list order, to texts;
// returns the number added.
int ListFiledPeriods(std::vector<std::string>& texts, const Settings& s = GlobalSettings());

// The fulfilled obligation whose Start is the date before " to " in text (the whole text when
// there is none), or null when the date does not parse or no such obligation exists.
VatPeriod* FindFiledPeriod(const char* text, const Settings& s = GlobalSettings());

// The first open obligation in list order, or null.
VatPeriod* FirstOpenObligation(const Settings& s = GlobalSettings());

// Number of entries of a list.
int CountPeriods(const Settings& s);
int CountPenalties(const Settings& s);

// Settings-file line of a history entry. Text fields that do not apply to the kind are first
// set to the placeholder "?" in the entry itself, so every field is present when read back.
std::string FormatPeriodLine(VatPeriod& entry);

// Reads a history line into entry (zeroed first; missing fields stay zero). Returns the number
// of fields read (0 .. 13); the reader never looks past the end of the line.
int ReadPeriodLine(std::string_view line, VatPeriod& entry);

// Settings-file line of a penalty element: level, quoted name, quoted value, closes (0 or 1).
std::string FormatPenaltyLine(const PenaltyRecord& record);

// Reads a penalty line. False (nothing filled) when the line does not hold four double quotes.
struct PenaltyLine {
    int level = 0;
    std::string name;
    std::string value;
    bool closes = false;
};
bool ReadPenaltyLine(std::string_view line, PenaltyLine& out);

}  // namespace orvane
