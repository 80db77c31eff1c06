/*
 * Unit tests for the period and penalty lists held in a Settings record. They cover the sort order
 * and bookkeeping of AddPeriod, the three status filters of RemovePeriods and how the sandbox
 * switch widens its range, and how AddPenalty strips quotes and cuts texts. They also check that
 * the one-line text forms written by FormatPeriodLine and FormatPenaltyLine read back through
 * ReadPeriodLine and ReadPenaltyLine. Helpers walk a list through its Next links and flatten it
 * into a string of kinds or a vector of starts, so one assertion checks both order and length. The
 * last tests cover listing and finding filed obligations, copying a Settings record, and
 * ParseAmount.
 */
#include "settings/periods.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/date.h"
#include "mox/text.h"

namespace {

using orvane::Settings;
using orvane::VatPeriod;

// Builds an entry whose End lies 90 after Start. Status defaults to 0; the tests keep that for
// liabilities and payments and pass 'O' or 'F' for obligations.
VatPeriod Entry(char kind, std::int32_t start, char status = 0) {
    VatPeriod e;
    e.Kind = kind;
    e.Start = start;
    e.End = start + 90;
    e.Status = status;
    return e;
}

// Concatenates each entry's Kind from the head onwards, so "PLO" means a payment, then a
// liability, then an obligation.
std::string Kinds(const Settings& s) {
    std::string out;
    for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) out += p->Kind;
    return out;
}

// Collects each entry's Start in list order. Used with Kinds, it pins down both the ordering and
// how many entries are left.
std::vector<std::int32_t> Starts(const Settings& s) {
    std::vector<std::int32_t> out;
    for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) out.push_back(p->Start);
    return out;
}

// Three entries with the same start go in as O, L, P and come out as P, L, O, so kind decides the
// order within one day. Entries on other days are placed by Start, whatever order they were added
// in.
TEST(AddPeriod, SortsByStartAndOrdersOneDayPaymentsLiabilitiesObligations) {
    Settings s;
    orvane::AddPeriod(Entry('O', 20000, 'O'), s);
    orvane::AddPeriod(Entry('L', 20000), s);
    orvane::AddPeriod(Entry('P', 20000), s);
    EXPECT_EQ(Kinds(s), "PLO");

    orvane::AddPeriod(Entry('O', 19000, 'F'), s);
    orvane::AddPeriod(Entry('O', 21000, 'O'), s);
    orvane::AddPeriod(Entry('1', 0), s);  // the penalties marker always sorts first
    EXPECT_EQ(Kinds(s), "1OPLOO");
    EXPECT_EQ(Starts(s), (std::vector<std::int32_t>{0, 19000, 20000, 20000, 20000, 21000}));

    // AddPeriod tags every stored entry 'V', marks the record changed and sets the periods
    // download date to the day of the call.
    for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) EXPECT_EQ(p->Tag, 'V');
    EXPECT_TRUE(s.Changed);
    EXPECT_EQ(s.PeriodsDownloadDate, Today());
}

// Two obligations with the same kind, status and start keep the order they were added in, so a new
// entry is inserted after its equals.
TEST(AddPeriod, EqualObligationsKeepTheirOrder) {
    Settings s;
    VatPeriod first = Entry('O', 20000, 'O');
    mox_text_copy(first.PeriodKey, "A1");
    VatPeriod second = Entry('O', 20000, 'O');
    mox_text_copy(second.PeriodKey, "A2");
    orvane::AddPeriod(first, s);
    orvane::AddPeriod(second, s);
    ASSERT_NE(s.Periods, nullptr);
    EXPECT_STREQ(s.Periods->PeriodKey, "A1");
    EXPECT_STREQ(s.Periods->Next->PeriodKey, "A2");
}

// After setup the list in start order is: fulfilled 100, liability 200, open 200, fulfilled 300,
// open 900. The liability comes before the obligation of its day. Changed is cleared so each test
// can tell whether RemovePeriods set it.
class RemovePeriodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // UsingSandbox is a global that changes RemovePeriods' range, so setup and teardown force
        // it off to keep the tests independent of each other.
        orvane::UsingSandbox = false;
        orvane::AddPeriod(Entry('O', 100, 'F'), s);
        orvane::AddPeriod(Entry('O', 200, 'O'), s);
        orvane::AddPeriod(Entry('O', 300, 'F'), s);
        orvane::AddPeriod(Entry('O', 900, 'O'), s);
        orvane::AddPeriod(Entry('L', 200), s);
        s.Changed = false;
    }
    void TearDown() override { orvane::UsingSandbox = false; }
    Settings s;
};

// Filter 2 removes only fulfilled ('F') entries of the given kind inside the range. Of the
// fulfilled obligations at 100 and 300, only the one at 300 lies in 150..400.
TEST_F(RemovePeriodsTest, FilterTwoRemovesFulfilledInRangeOnly) {
    orvane::RemovePeriods('O', 150, 400, 2, s);
    EXPECT_EQ(Starts(s), (std::vector<std::int32_t>{100, 200, 200, 900}));
    EXPECT_EQ(Kinds(s), "OLOO");
    EXPECT_TRUE(s.Changed);
}

// Filter 1 removes open ('O') obligations even outside the range. The one at 200 and the one at
// 900 both go, while the fulfilled obligations and the liability stay.
TEST_F(RemovePeriodsTest, FilterOneRemovesEveryOpenObligationWhateverTheRange) {
    orvane::RemovePeriods('O', 150, 250, 1, s);
    EXPECT_EQ(Starts(s), (std::vector<std::int32_t>{100, 200, 300}));
    EXPECT_EQ(Kinds(s), "OLO");
}

// Filter 0 ignores status. The obligations at 100, 200 and 300 all go, which shows both bounds of
// 100..300 are inclusive; the liability and the obligation at 900 remain.
TEST_F(RemovePeriodsTest, FilterZeroRemovesAnyStatusInRange) {
    orvane::RemovePeriods('O', 100, 300, 0, s);
    EXPECT_EQ(Kinds(s), "LO");
    orvane::RemovePeriods('L', 0, 100, 0, s);  // out of range: nothing
    EXPECT_EQ(Kinds(s), "LO");
}

// Under the sandbox switch the liability at 200 goes even though the range is 0..100. Filter 2
// with the range 0..0 then removes both fulfilled obligations, at 100 and 300.
TEST_F(RemovePeriodsTest, SandboxWidensTheRange) {
    orvane::UsingSandbox = true;
    orvane::RemovePeriods('L', 0, 100, 0, s);
    EXPECT_EQ(Kinds(s), "OOOO");
    orvane::RemovePeriods('O', 0, 0, 2, s);
    EXPECT_EQ(Starts(s), (std::vector<std::int32_t>{200, 900}));
}

// No entry of kind 'P' exists, so even a range covering everything removes nothing, and Changed,
// cleared by the fixture, stays false.
TEST_F(RemovePeriodsTest, NothingRemovedLeavesChangedAlone) {
    orvane::RemovePeriods('P', -1, 999999, 0, s);
    EXPECT_FALSE(s.Changed);
}

// Each case gives the name and value passed in and the stored texts. A leading quote is dropped
// and the text ends at the next quote; a null value stores an empty text; long texts are cut to 35
// characters.
TEST(AddPenalty, QuotesAreStrippedAndTextsCut) {
    struct Case {
        const char* name;
        const char* value;
        const char* storedName;
        const char* storedValue;
    } cases[] = {
        {"\"penaltyCategory\"", "\"LSP\"", "penaltyCategory", "LSP"},
        {"plain", nullptr, "plain", ""},
        {"\"cut\"here\"", "ab\"cd", "cut", "ab"},
        {"\"\"", "\"", "", ""},
        {"a-very-long-element-name-that-goes-on-and-on", "0123456789012345678901234567890123456789",
         "a-very-long-element-name-that-goes-", "01234567890123456789012345678901234"},
    };
    for (const Case& c : cases) {
        Settings s;
        orvane::AddPenalty(2, c.name, c.value, true, s);
        ASSERT_NE(s.Penalties, nullptr);
        EXPECT_STREQ(s.Penalties->Name, c.storedName) << c.name;
        EXPECT_STREQ(s.Penalties->Value, c.storedValue) << c.name;
        // Penalty entries are tagged 'P' and keep the Closes flag they were given.
        EXPECT_EQ(s.Penalties->Tag, 'P');
        EXPECT_TRUE(s.Penalties->Closes);
    }
}

// Penalties are appended at the tail, and PenaltyMaxLevel keeps the highest level seen (3, not the
// last level 2). The detail list is tagged 'Q' and tracks its own maximum, but sets neither
// Changed nor the penalties download date.
TEST(AddPenalty, AppendsRaisesLevelAndStampsOnlyThePenaltyList) {
    Settings s;
    orvane::AddPenalty(1, "a", "1", false, s);
    orvane::AddPenalty(3, "b", "2", false, s);
    orvane::AddPenalty(2, "c", "3", true, s);
    EXPECT_EQ(orvane::CountPenalties(s), 3);
    EXPECT_STREQ(s.Penalties->Next->Next->Name, "c");
    EXPECT_EQ(s.PenaltyMaxLevel, 3);
    EXPECT_TRUE(s.Changed);
    EXPECT_EQ(s.PenaltiesDownloadDate, Today());

    Settings d;
    orvane::AddPenaltyDetail(4, "\"x\"", "\"y\"", false, d);
    ASSERT_NE(d.PenaltyDetails, nullptr);
    EXPECT_EQ(d.PenaltyDetails->Tag, 'Q');
    EXPECT_STREQ(d.PenaltyDetails->Name, "x");
    EXPECT_EQ(d.DetailMaxLevel, 4);
    EXPECT_FALSE(d.Changed);
    EXPECT_EQ(d.PenaltiesDownloadDate, 0);
    // ClearPenaltyDetails empties the detail list and resets its maximum level to 0.
    orvane::ClearPenaltyDetails(d);
    EXPECT_EQ(d.PenaltyDetails, nullptr);
    EXPECT_EQ(d.DetailMaxLevel, 0);
}

// FormatPeriodLine writes 13 space-separated fields in this order: key, start, end, kind, due,
// status, received, amount, payment date, original, outstanding, liability due, type. An empty key
// or type and a zero status are written as '?', and amounts get two decimals, so 1234.5 becomes
// 1234.50.
TEST(PeriodLine, PlaceholdersMakeEveryFieldPresent) {
    VatPeriod liability = Entry('L', 20000);
    liability.End = 20089;
    liability.OriginalAmount = 1234.5;
    liability.OutstandingAmount = 10;
    liability.LiabilityDue = 20130;
    mox_text_copy(liability.Type, "VAT Return Debit Charge");
    EXPECT_EQ(orvane::FormatPeriodLine(liability),
              "? 20000 20089 L 0 ? 0 0.00 0 1234.50 10.00 20130 VAT Return Debit Charge");
    // The placeholders stay in the entry.
    EXPECT_STREQ(liability.PeriodKey, "?");
    EXPECT_EQ(liability.Status, '?');

    // End 0 is written as 0, and Amount 99.999 is rounded to two decimals and written as 100.00.
    VatPeriod payment = Entry('P', 20010);
    payment.End = 0;
    payment.Amount = 99.999;
    payment.PaymentDate = 20010;
    EXPECT_EQ(orvane::FormatPeriodLine(payment), "? 20010 0 P 0 ? 0 100.00 20010 0.00 0.00 0 ?");

    // End comes from Entry as Start + 90, giving 20090; the due and received days fill their own
    // columns.
    VatPeriod obligation = Entry('O', 20000, 'F');
    mox_text_copy(obligation.PeriodKey, "18A1");
    obligation.Due = 20120;
    obligation.Received = 20100;
    EXPECT_EQ(orvane::FormatPeriodLine(obligation),
              "18A1 20000 20090 O 20120 F 20100 0.00 0 0.00 0.00 0 ?");
}

// A written line reads back as 13 fields, including a negative amount and a Type that contains
// spaces. The placeholder '?' in PeriodKey comes back as the text "?", not as an empty key.
TEST(PeriodLine, ReadsBackWhatWasWritten) {
    VatPeriod liability = Entry('L', 20000);
    liability.OriginalAmount = -12.25;
    mox_text_copy(liability.Type, "VAT Return Debit Charge");
    std::string line = orvane::FormatPeriodLine(liability);
    VatPeriod back;
    EXPECT_EQ(orvane::ReadPeriodLine(line, back), 13);
    EXPECT_EQ(back.Kind, 'L');
    EXPECT_EQ(back.Start, 20000);
    EXPECT_EQ(back.End, 20090);
    EXPECT_DOUBLE_EQ(back.OriginalAmount, -12.25);
    EXPECT_STREQ(back.Type, "VAT Return Debit Charge");
    EXPECT_STREQ(back.PeriodKey, "?");
}

// Each case pairs a line with the field count ReadPeriodLine returns. Blank lines give 0. Reading
// stops at the first field that fails, so "x" as End gives 2. The 12-field line has no type, and
// an 80-character type still counts as field 13.
TEST(PeriodLine, ShortOrDamagedLinesStopAtTheLine) {
    struct Case {
        std::string line;
        int fields;
    } cases[] = {
        {"", 0},
        {"   ", 0},
        {"18A1", 1},
        {"18A1 20000 20090", 3},
        {"18A1 20000 20090 O", 4},
        {"18A1 20000 x O 1 F", 2},
        {"TOOLONGKEY 20000 20090 O 20120 F 20100 0.00 0 0.00 0.00 0", 12},
        {std::string("18A1 20000 20090 O 20120 F 20100 0.00 0 0.00 0.00 0 ") + std::string(80, 'T'),
         13},
    };
    for (const Case& c : cases) {
        VatPeriod e;
        // Start is preset to 77, so a line yielding fewer than two fields shows the entry was
        // reset to 0 rather than left as it was.
        e.Start = 77;
        // Read from a copy without a terminator behind it, so reading past the end would show
        // under the address sanitizer.
        std::vector<char> exact(c.line.begin(), c.line.end());
        int n = orvane::ReadPeriodLine(std::string_view(exact.data(), exact.size()), e);
        EXPECT_EQ(n, c.fields) << c.line;
        if (n < 2) {
            EXPECT_EQ(e.Start, 0) << c.line;
        }
        // Whatever the input, both texts stay terminated inside their buffers.
        EXPECT_LT(std::strlen(e.PeriodKey), sizeof e.PeriodKey);
        EXPECT_LT(std::strlen(e.Type), sizeof e.Type);
    }
    VatPeriod e;
    // The 10-character key is cut to 5, and reading resumes after the whole word, so Start is
    // still 1.
    orvane::ReadPeriodLine("TOOLONGKEY 1 2 O", e);
    EXPECT_STREQ(e.PeriodKey, "TOOLO");
    EXPECT_EQ(e.Start, 1);
}

// A penalty line holds the level, the quoted name, the quoted value and 1 or 0 for Closes. The
// quotes let the value contain a space, and ReadPenaltyLine returns the texts without them.
TEST(PenaltyLine, WritesAndReadsQuotedTexts) {
    orvane::PenaltyRecord r;
    r.Level = 3;
    mox_text_copy(r.Name, "penaltyChargeReference");
    mox_text_copy(r.Value, "XE123 456");
    r.Closes = true;
    std::string line = orvane::FormatPenaltyLine(r);
    EXPECT_EQ(line, "3 \"penaltyChargeReference\" \"XE123 456\" 1");

    orvane::PenaltyLine back;
    ASSERT_TRUE(orvane::ReadPenaltyLine(line, back));
    EXPECT_EQ(back.level, 3);
    EXPECT_EQ(back.name, "penaltyChargeReference");
    EXPECT_EQ(back.value, "XE123 456");
    EXPECT_TRUE(back.closes);

    // An empty quoted value reads back as empty, and a trailing 0 reads back as Closes false.
    ASSERT_TRUE(orvane::ReadPenaltyLine("0 \"lspDetails\" \"\" 0", back));
    EXPECT_EQ(back.value, "");
    EXPECT_FALSE(back.closes);
}

// Each line has fewer than four quote characters, including the one that opens a value and never
// closes it, and each is refused.
TEST(PenaltyLine, FewerThanFourQuotesIsRefused) {
    for (const char* line : {"", "1", "1 \"name", "1 \"name\" \"value", "1 \"a\" \""}) {
        std::string text(line);
        std::vector<char> exact(text.begin(), text.end());
        orvane::PenaltyLine out;
        EXPECT_FALSE(orvane::ReadPenaltyLine(std::string_view(exact.data(), exact.size()), out))
            << line;
    }
}

// Filed obligations are listed oldest first as "D-MMM-YYYY to D-MMM-YYYY", with a one-digit day
// padded by a space. FindFiledPeriod accepts a listed text or just the start date with a leading
// zero. It returns null for an open obligation, for text that is not a date, and for a null
// pointer.
TEST(FiledPeriods, ListedTextsFindTheirObligation) {
    Settings s;
    DayNumber start = MakeDayNumber(2026, 1, 5);
    DayNumber end = MakeDayNumber(2026, 3, 31);
    VatPeriod filed = Entry('O', start, 'F');
    filed.End = end;
    orvane::AddPeriod(filed, s);
    orvane::AddPeriod(Entry('O', MakeDayNumber(2026, 4, 1), 'O'), s);
    VatPeriod later = Entry('O', MakeDayNumber(2025, 10, 15), 'F');
    later.End = MakeDayNumber(2025, 12, 31);
    orvane::AddPeriod(later, s);

    std::vector<std::string> texts;
    // Only the two 'F' obligations are listed; the open one is left out.
    ASSERT_EQ(orvane::ListFiledPeriods(texts, s), 2);
    EXPECT_EQ(texts[0], "15-OCT-2025 to 31-DEC-2025");
    EXPECT_EQ(texts[1], " 5-JAN-2026 to 31-MAR-2026");

    // The filed period added first sorts second, behind the earlier-starting one added later, so
    // it is s.Periods->Next.
    EXPECT_EQ(orvane::FindFiledPeriod(texts[1].c_str(), s), s.Periods->Next);
    EXPECT_EQ(orvane::FindFiledPeriod("05-JAN-2026", s), s.Periods->Next);
    EXPECT_EQ(orvane::FindFiledPeriod(texts[0].c_str(), s), s.Periods);
    EXPECT_EQ(orvane::FindFiledPeriod("1-APR-2026 to 30-JUN-2026", s), nullptr);  // open
    EXPECT_EQ(orvane::FindFiledPeriod("not a date", s), nullptr);
    EXPECT_EQ(orvane::FindFiledPeriod(nullptr, s), nullptr);

    // FirstOpenObligation finds the single 'O' obligation even though it was added between two
    // filed ones.
    VatPeriod* open = orvane::FirstOpenObligation(s);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->Start, MakeDayNumber(2026, 4, 1));
}

// Copying a Settings record builds separate lists instead of sharing nodes. Clearing the source's
// periods leaves the copy's entry in place, and assigning back replaces the copy's lists with the
// source's current ones: no periods and one penalty.
TEST(SettingsRecord, CopyingCopiesTheLists) {
    Settings a;
    orvane::AddPeriod(Entry('O', 5, 'O'), a);
    orvane::AddPenalty(1, "n", "v", false, a);
    Settings b = a;
    ASSERT_NE(b.Periods, nullptr);
    EXPECT_NE(b.Periods, a.Periods);
    EXPECT_EQ(b.Periods->Start, 5);
    orvane::ClearPeriods(a);
    EXPECT_EQ(orvane::CountPeriods(b), 1);
    b = a;
    EXPECT_EQ(orvane::CountPeriods(b), 0);
    EXPECT_EQ(orvane::CountPenalties(b), 1);
}

// ParseAmount keeps the digits and the first decimal point and drops other characters. Commas,
// parentheses and later points vanish, so "12.3.4" gives 12.34 and "1-2" gives 12. Leading blanks
// are skipped, but a blank after a sign or a figure ends the number, so "- 5" gives 0 and "100
// 200" gives 100.
TEST(ParseAmount, ReadsTheFiguresOfEveryKindOfText) {
    struct Case {
        const char* text;
        double amount;
    } cases[] = {
        {"1,234.56", 1234.56},
        {"-12", -12},
        {"12.3.4", 12.34},
        {"(5.00)", 5},
        {"  \t 7.5", 7.5},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"\xA3"
         "12.50",
         12.50},  // a pound sign in an 8-bit character set is a blank
        {"12.50\xA3"
         "99",
         12.50},
        {"1-2", 12},
        {"abc", 0},
        {"0.005", 0.005},
        {"100 200", 100},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(orvane::ParseAmount(c.text), c.amount) << c.text;
    }
    EXPECT_EQ(orvane::ParseAmount(nullptr), 0);
}

}  // namespace
