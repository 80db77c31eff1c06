// Fuzz target: the date reader ParseDate with every picture in use and with pictures taken from
// the input, MonthFromName, the date and time pictures, and the amount reader ParseAmount.
// Input: the first byte chooses a base day, the rest is the text (and, after a line feed, a
// picture of its own).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "mox/date.h"
#include "settings/settings.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

// Base days: "no base" (1970), a fixed day in 2026 (not today: the run must not depend on the
// clock), the first day, the last supported day and values far outside the range.
constexpr DayNumber kBases[] = {-1, 20517, 1, 47541, 2147483647, -2147483647 - 1, 19782, 11016};

void CheckParsed(const char* text, const char* picture, DayNumber base) {
    DayNumber day = 12345;
    bool ok = ParseDate(&day, text, picture, base);
    if (!ok) {
        Expect(day == 0, "a failed parse leaves a day number");
        return;
    }
    std::int32_t year = 0, month = 0, dom = 0, yday = 0;
    SplitDate(day, &year, &month, &dom, &yday);
    if (day != 0) Expect(month >= 1 && month <= 12 && dom >= 1 && dom <= 31, "split out of range");
    char shown[40];
    FormatDate(shown, day, "DD-MMM-YYYY");
    // A date between 1970 and 2099 reads back from its display form.
    if (day > 0 && year >= 1970 && year <= 2099) {
        DayNumber back = 0;
        Expect(ParseDate(&back, shown, "DMY", -1) && back == day,
               "a formatted date does not parse back");
    }
}

// ParseAmount's rules written out plainly: a blank is a byte of 32 or less or of 128 and more.
double ModelAmount(const char* text) {
    auto blank = [](char c) {
        return static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 128;
    };
    while (*text != 0 && blank(*text)) ++text;
    bool minus = *text == '-';
    if (minus) ++text;
    if (*text == 0 || blank(*text)) return 0;
    double amount = 0;
    int places = 0;
    bool point = false;
    for (; *text != 0 && !blank(*text); ++text) {
        if (*text >= '0' && *text <= '9') {
            amount = amount * 10 + (*text - '0');
            if (point) ++places;
        } else if (*text == '.') {
            point = true;
        }
    }
    for (; places > 0; --places) amount /= 10;
    return minus ? -amount : amount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const DayNumber base = kBases[data[0] % (sizeof kBases / sizeof kBases[0])];
    std::string text = orvane_fuzz::AsText(data + 1, size - 1);
    std::string picture;
    if (std::size_t feed = text.find('\n'); feed != std::string::npos) {
        picture = text.substr(feed + 1);
        text.resize(feed);
    }

    for (const char* fixed : {"YND", "DMY", "MY", "", "D", "NDY"})
        CheckParsed(text.c_str(), fixed, base);
    if (!picture.empty()) CheckParsed(text.c_str(), picture.c_str(), base);
    CheckParsed(text.c_str(), nullptr, base);

    std::int32_t month = -1;
    const char* after = MonthFromName(text.c_str(), &month);
    Expect(month >= 0 && month <= 12, "MonthFromName out of range");
    Expect(after >= text.c_str() && after <= text.c_str() + std::strlen(text.c_str()),
           "MonthFromName went past the text");

    // The pictures in use, and the input's picture, over day numbers and times taken from it.
    std::int32_t number = 0;
    std::memcpy(&number, data, size < sizeof number ? size : sizeof number);
    char out[64];
    for (const char* dates :
         {"DD-MMM-YYYY", "DD-MMM-YY", "YYYY-NN-DD", "_YYYY-NN-DD", "DDNNYYYY"}) {
        FormatDate(out, number, dates);
        Expect(std::strlen(out) < sizeof out, "date text not terminated");
    }
    FormatDate(out, 8, number, picture.c_str());
    Expect(std::strlen(out) < 8, "cut date text too long");
    for (const char* times : {"HH:MM:SS", "HH:MM", "HH:MM:SS.S", "HH:MM:SS.SS ", "HHMMSS"}) {
        FormatTime(out, number, times);
    }
    FormatTime(out, 8, number, picture.c_str());
    Expect(std::strlen(out) < 8, "cut time text too long");
    MakeDayNumber(number, data[0] % 16, number >> 8);

    const double amount = ParseAmount(text.c_str());
    Expect(!std::isnan(amount), "ParseAmount gave no number");
    const double model = ModelAmount(text.c_str());
    Expect(amount == model || (std::isnan(amount) && std::isnan(model)),
           "ParseAmount differs from its rules");
    return 0;
}
