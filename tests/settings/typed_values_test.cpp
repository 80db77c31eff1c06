#include "settings/typed_values.h"

#include <gtest/gtest.h>

#include <string>

#include "mox/date.h"

namespace {

TEST(TypedVatNumber, BlanksAndALeadingGbGoNineDigitsStay) {
    const struct {
        const char* typed;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"123456782", "123456782"},
        {"GB123456782", "123456782"},
        {"gb123456782", "123456782"},
        {"Gb 123 456 782", "123456782"},
        {"GB 123 456 782", "123456782"},
        {"  123456782\t", "123456782"},
        {"G B123456782", "123456782"},  // the blanks go first
        {"", nullptr},
        {"   ", nullptr},
        {"GB", nullptr},
        {"12345678", nullptr},
        {"1234567890", nullptr},
        {"GB12345678", nullptr},
        {"123456782GB", nullptr},
        {"XI123456782", nullptr},
        {"GBGB123456782", nullptr},
        {"123-456-782", nullptr},
        {"12345678O", nullptr},
        {"GB123456782012", nullptr},  // a branch suffix is no part of the number HMRC takes
        {"\xEF\xBC\x91"
         "23456782",
         nullptr},  // a full-width digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string vrn = "left over";
        const bool read = orvane::ReadTypedVatNumber(c.typed, vrn);
        if (c.stored == nullptr) {
            EXPECT_FALSE(read);
            EXPECT_EQ(vrn, "");
        } else {
            EXPECT_TRUE(read);
            EXPECT_EQ(vrn, c.stored);
        }
    }
}

TEST(TypedDate, OnlyAWholeDateDayFirstWithTheMonthByNameIsRead) {
    const DayNumber base = MakeDayNumber(2025, 12, 20);
    const struct {
        const char* typed;
        int year, month, day;  // 0: refused
    } cases[] = {
        {"01-APR-2023", 2023, 4, 1},
        {" 1-APR-2023", 2023, 4, 1},
        {"1 April 2023", 2023, 4, 1},
        {"1 april 2023", 2023, 4, 1},
        {"01APR2023", 2023, 4, 1},
        {"1/Apr/2023", 2023, 4, 1},
        {"1.Apr.2023", 2023, 4, 1},
        {"30 Sept 2025", 2025, 9, 30},
        {"30 September, 2025", 2025, 9, 30},
        {"01-APR-23", 2023, 4, 1},
        {"29-FEB-2024", 2024, 2, 29},
        {"31-DEC-2099", 2099, 12, 31},
        {"1-JAN-1970", 1970, 1, 1},
        {"", 2025, 12, 20},  // nothing typed: the base day
        {"  ", 2025, 12, 20},
        // A bare year, or a date missing a part, is never made whole with the base day's.
        {"2025", 0, 0, 0},
        {"25", 0, 0, 0},
        {"APR 2023", 0, 0, 0},
        {"1 APR", 0, 0, 0},
        {"APR", 0, 0, 0},
        {"1-APR-", 0, 0, 0},
        // The month by number: 01/04/2023 is the 1st of April here but the 4th of January to
        // others, so it is refused rather than guessed.
        {"01/01/2025", 0, 0, 0},
        {"31/12/2026", 0, 0, 0},
        {"2025-01-31", 0, 0, 0},
        {"01012025", 0, 0, 0},
        // Days that do not exist, years outside the calendar kept.
        {"29-FEB-2023", 0, 0, 0},
        {"31-APR-2023", 0, 0, 0},
        {"0-APR-2023", 0, 0, 0},
        {"1-JAN-1969", 0, 0, 0},
        {"1-JAN-2100", 0, 0, 0},
        {"1-APR-202", 0, 0, 0},
        {"1-APR-02023", 0, 0, 0},
        {"001-APR-2023", 0, 0, 0},
        // Month names: only whole names and their abbreviations.
        {"1 Ju 2023", 0, 0, 0},
        {"1 J 2023", 0, 0, 0},
        {"1 Janitor 2023", 0, 0, 0},
        {"APR 1 2023", 0, 0, 0},
        {"1 APR 2023 10:00", 0, 0, 0},
        {"1_APR_2023", 0, 0, 0},
        {"---", 0, 0, 0},
        {"1 \xC2\xA0"
         "APR 2023",
         0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("<") + c.typed + ">");
        DayNumber day = 12345;
        const bool read = orvane::ReadTypedDate(c.typed, &day, base);
        if (c.year == 0) {
            EXPECT_FALSE(read);
            EXPECT_EQ(day, 0);
        } else {
            EXPECT_TRUE(read);
            EXPECT_EQ(day, MakeDayNumber(c.year, c.month, c.day));
        }
    }
}

}  // namespace
