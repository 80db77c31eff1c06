#include "settings/typed_values.h"

#include <array>
#include <string>
#include <vector>

namespace orvane {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameWord(std::string_view typed, std::string_view word) {
    if (typed.size() != word.size()) return false;
    for (std::size_t i = 0; i < typed.size(); ++i)
        if (Upper(typed[i]) != word[i]) return false;
    return true;
}

// The month a word names, 1 to 12, or 0. Only whole names and the usual abbreviations count:
// a prefix such as "Ju" or "Ma" could mean either of two months.
int MonthOfWord(std::string_view word) {
    static constexpr std::array<std::string_view, 12> kNames = {
        "JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
        "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
    for (std::size_t m = 0; m < kNames.size(); ++m) {
        if (SameWord(word, kNames[m]) || SameWord(word, kNames[m].substr(0, 3))) return m + 1;
    }
    return SameWord(word, "SEPT") ? 9 : 0;
}

}  // namespace

bool ReadTypedVatNumber(std::string_view typed, std::string& vrn) {
    vrn.clear();
    std::string packed;
    for (char c : typed)
        if (!IsBlank(c)) packed.push_back(c);
    std::string_view digits(packed);
    if (digits.size() >= 2 && Upper(digits[0]) == 'G' && Upper(digits[1]) == 'B')
        digits.remove_prefix(2);
    if (digits.size() != 9) return false;
    for (char c : digits)
        if (!IsDigit(c)) return false;
    vrn = digits;
    return true;
}

bool ReadTypedDate(std::string_view typed, DayNumber* day, DayNumber base) {
    if (day != nullptr) *day = 0;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < typed.size();) {
        const char c = typed[i];
        if (IsBlank(c) || c == '-' || c == '/' || c == '.' || c == ',') {
            ++i;
            continue;
        }
        const bool digits = IsDigit(c);
        if (!digits && !IsLetter(c)) return false;  // anything else is no part of a date
        std::size_t end = i;
        while (end < typed.size() && (digits ? IsDigit(typed[end]) : IsLetter(typed[end]))) ++end;
        fields.push_back(typed.substr(i, end - i));
        i = end;
    }
    if (typed.find_first_not_of(" \t") == std::string_view::npos) {
        // Nothing typed is the base day, as ParseDate reads empty text.
        DayNumber result = 0;
        if (!ParseDate(&result, "", "DMY", base)) return false;
        if (day != nullptr) *day = result;
        return true;
    }
    if (fields.size() != 3) return false;
    const std::string_view dayText = fields[0], monthText = fields[1], yearText = fields[2];
    if (!IsDigit(dayText[0]) || dayText.size() > 2) return false;
    if (!IsDigit(yearText[0]) || (yearText.size() != 2 && yearText.size() != 4)) return false;
    const int month = MonthOfWord(monthText);
    if (month == 0) return false;
    if (yearText.size() == 4 && yearText > "2099") return false;  // beyond the calendar kept

    // The fields are whole now; ParseDate checks the day against the month and the year.
    static constexpr const char* kAbbreviations[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const std::string whole =
        std::string(dayText) + "-" + kAbbreviations[month - 1] + "-" + std::string(yearText);
    DayNumber result = 0;
    if (!ParseDate(&result, whole.c_str(), "DMY", -1)) return false;
    if (day != nullptr) *day = result;
    return true;
}

}  // namespace orvane
