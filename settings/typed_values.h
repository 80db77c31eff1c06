// What the user types into the settings rows, read strictly: a VAT number and a calendar date.
// Text that does not say exactly one thing is refused with a message that tells the user what
// is expected, rather than read as something they did not mean.
#pragma once

#include <string>
#include <string_view>

#include "mox/date.h"

namespace orvane {

// The refusal of a typed VAT number.
inline constexpr char kVatNumberHint[] = "A VAT number has 9 digits, for example 123456782";

// The refusal of a typed date: the grid's "Invalid Date Value", then the forms it takes.
inline constexpr char kTypedDateHint[] =
    "Invalid Date Value: type the day, the month's name and the year, for example 01-JAN-2025 "
    "or 1 January 2025";

// The forms of a typed date, for a date row's help text.
inline constexpr char kTypedDateForms[] =
    "day, month's name and year, for example 01-JAN-2025 or 1 January 2025";

// Reads a typed VAT registration number: blanks anywhere and then a leading "GB" (any case) are
// dropped, and exactly nine digits must remain ("GB 123 456 782" gives "123456782"). False,
// and vrn empty, otherwise.
bool ReadTypedVatNumber(std::string_view typed, std::string& vrn);

// Reads a typed date, day first: the day (1 or 2 digits), the month by name (its three-letter
// abbreviation, "Sept" or its full name, any case) and the year (2 or 4 digits, 1970 to 2099;
// two digits read as ParseDate reads them), run together or apart by blanks and "-", "/", ".",
// ",". Blank text is the base day (0: today). Anything else, a bare year, a date without its
// day or month, a month by number, a day the month does not have, is refused: false and 0.
bool ReadTypedDate(std::string_view typed, DayNumber* day, DayNumber base = 0);

}  // namespace orvane
