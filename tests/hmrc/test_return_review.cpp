// The review before the legal declaration: the period and boxes shown, where the figures came
// from, the confirmation asked when they may be for another period, and the refusal of a
// return already filed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "hmrc/receipts.h"
#include "hmrc/return_review.h"
#include "hmrc/vat_return.h"
#include "settings/values_origin.h"

namespace orvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Converts each wide line to UTF-8 with NarrowUtf8, keeping order and count, so the matchers can
// compare review lines with narrow byte-string literals.
std::vector<std::string> Narrow(const std::vector<std::wstring>& lines) {
    std::vector<std::string> out;
    for (const std::wstring& line : lines) out.push_back(orvane::NarrowUtf8(line));
    return out;
}

TEST(ReviewTexts, MoneyAndNetVatInWords) {
    // Each row pairs an amount and the pence flag with the exact text MoneyText must give for
    // them.
    struct Case {
        double amount;
        bool pence;
        const char* text;
    } cases[] = {
        {2450, true,
         "\xC2\xA3"
         "2,450.00"},
        {0, true,
         "\xC2\xA3"
         "0.00"},
        {-5, true,
         "-\xC2\xA3"
         "5.00"},
        {1234567.891, true,
         "\xC2\xA3"
         "1,234,567.89"},
        {12250, false,
         "\xC2\xA3"
         "12,250"},
        {1234.56, false,
         "\xC2\xA3"
         "1,235"},
        {999.5, false,
         "\xC2\xA3"
         "1,000"},
        {-0.001, true,
         "\xC2\xA3"
         "0.00"},
    };
    // With pence the amount is rounded to two places and grouped in thousands, so 1234567.891
    // gives 1,234,567.89. Without pence it is rounded to whole pounds, so 1234.56 gives 1,235 and
    // 999.5 gives 1,000: the half rounds up and carries into a new group. A negative amount keeps
    // its minus sign in front, as -5 does, but -0.001 rounds to zero and is shown with no sign at
    // all.
    for (const Case& c : cases) EXPECT_EQ(orvane::MoneyText(c.amount, c.pence), c.text);
    // NetVatText always shows pence and says which way the money goes. A positive box 5 is to pay.
    // A negative one is shown as its size with "to be repaid". Zero says nothing is to pay.
    EXPECT_EQ(orvane::NetVatText(1619.5),
              "\xC2\xA3"
              "1,619.50 to pay");
    EXPECT_EQ(orvane::NetVatText(-828.5),
              "\xC2\xA3"
              "828.50 to be repaid");
    EXPECT_EQ(orvane::NetVatText(0),
              "\xC2\xA3"
              "0.00, nothing to pay");
    // DateText writes the day without a leading zero, the month as three capitals and the full
    // year.
    EXPECT_EQ(orvane::DateText(MakeDayNumber(2026, 7, 1)), "1-JUL-2026");
}

// One open quarter (25A2, April to June 2025) in the history.
class Review : public OpenQuarterFixture {
protected:
    // The figures as an import for the open quarter would leave them.
    void LoadedFor(DayNumber start, DayNumber end, int source = 3) {
        // Source sets how the review describes where the figures came from. The typed-in tests
        // pass 0; the import test keeps the default 3 and adds a ValuesOrigin.
        settings.Values.Source = source;
        // Date is the day the figures were loaded, and the source line of the review names it.
        settings.Values.Date = MakeDayNumber(2025, 7, 2);
        settings.Values.StartDate = start;
        settings.Values.EndDate = end;
        // The due date lies 38 days after the end; for the open quarter this gives the due date
        // the first review test expects.
        settings.Values.DueDate = end + 38;
    }
    // Lists what reached the returns path of the sandbox's own VRN, so a test can tell whether a
    // return was sent at all.
    std::vector<RecordedRequest> Submissions() {
        return RequestsTo("/organisations/vat/" + sandbox->Vrn() + "/returns");
    }
};

TEST_F(Review, ShownBeforeTheDeclarationWithPeriodBoxesAndSource) {
    LoadedFor(MakeDayNumber(2025, 4, 1), MakeDayNumber(2025, 6, 30), 0);
    // The one answer is the declaration's yes. The review itself is answered through
    // ui.reviewAnswer, which this test leaves as the fixture has it.
    ui.answers = {true};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));
    ASSERT_EQ(ui.reviews.size(), 1u);
    const orvane::ReturnReview& r = ui.reviews[0];
    EXPECT_EQ(orvane::NarrowUtf8(r.periodKey), "25A2");
    EXPECT_EQ(orvane::NarrowUtf8(r.start), "1-APR-2025");
    EXPECT_EQ(orvane::NarrowUtf8(r.end), "30-JUN-2025");
    EXPECT_EQ(orvane::NarrowUtf8(r.due), "7-AUG-2025");
    // Boxes come in order 1 to 9: boxes 1 to 5 with pence, boxes 6 to 9 in whole pounds. Box 3 is
    // box 1 plus box 2, 100 + 0 = 100. Box 5 is box 3 less box 4, 100 - 350 = -250, so it reads as
    // 250.00 to be repaid.
    EXPECT_THAT(Narrow(r.boxTexts), ElementsAre("\xC2\xA3"
                                                "100.00",
                                                "\xC2\xA3"
                                                "0.00",
                                                "\xC2\xA3"
                                                "100.00",
                                                "\xC2\xA3"
                                                "350.00",
                                                "\xC2\xA3"
                                                "250.00 to be repaid",
                                                "\xC2\xA3"
                                                "1,235",
                                                "\xC2\xA3"
                                                "500",
                                                "\xC2\xA3"
                                                "0",
                                                "\xC2\xA3"
                                                "0"));
    // Typed-in figures have a single source line, and it names the load day from Values.Date.
    EXPECT_THAT(Narrow(r.sources), ElementsAre("Typed in the values display on 2-JUL-2025"));
    EXPECT_TRUE(r.warnings.empty());
    // The figures' period matches the open quarter and was never sent, so no warning is given and
    // no extra confirmation is asked.
    EXPECT_FALSE(r.needsConfirmation);
    EXPECT_EQ(ui.questions.size(), 1u) << "the declaration follows unchanged";
    EXPECT_EQ(Submissions().size(), 1u);
}

TEST_F(Review, CancelAbandonsAsTheDeclarationsNoDoes) {
    LoadedFor(MakeDayNumber(2025, 4, 1), MakeDayNumber(2025, 6, 30), 0);
    // Answering the review with Cancel must end the submission as a No to the declaration would:
    // nothing is asked after it and nothing is sent.
    ui.reviewAnswer = false;
    ui.answers = {true};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_EQ(ui.reviews.size(), 1u);
    EXPECT_TRUE(ui.questions.empty()) << "no declaration after Cancel";
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Abandoned");
    // Not one request of any kind reaches the sandbox, not only no return.
    EXPECT_TRUE(sandbox->Requests().empty());
    EXPECT_THAT(LogText(), HasSubstr("VAT Submission Abandoned"));
}

TEST_F(Review, AViewedFiledReturnIsRefusedBeforeAnythingIsAsked) {
    // The figures belong to a later quarter, not the open one. SentDate after their end marks them
    // as a return already filed.
    LoadedFor(MakeDayNumber(2026, 7, 1), MakeDayNumber(2026, 9, 30), 1);
    settings.Values.SentDate = MakeDayNumber(2026, 10, 20);
    ui.answers = {true};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    const std::string refusal =
        "These figures are the return already filed for 1-JUL-2026 to 30-SEP-2026; import or "
        "type the new period's figures first";
    // The refusal is both the status text and the one message box. It comes before the review or
    // the declaration is shown.
    EXPECT_EQ(ui.LastStatus(), refusal);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(orvane::NarrowUtf8(ui.boxes[0]), refusal);
    EXPECT_TRUE(ui.reviews.empty());
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_TRUE(sandbox->Requests().empty());
}

struct PeriodCase {
    const char* name;
    int startMonth;  // the figures' period starts on the 1st of this month of 2025; 0: none
    // When set, SentDate is a day after the open quarter ends, so the figures read as already
    // sent.
    bool sent;
    // The warnings expected, in order; an empty list means no confirmation is needed.
    std::vector<std::string> warnings;
};

TEST_F(Review, FiguresForAnotherPeriodNeedTheConfirmation) {
    const std::vector<PeriodCase> cases = {
        {"same period", 4, false, {}},
        {"earlier period",
         1,
         false,
         {"These figures were loaded for 1-JAN-2025 to 31-MAR-2025, not for the period being "
          "filed"}},
        {"no period",
         0,
         false,
         {"These figures were loaded for no period (there was no open obligation then)"}},
        {"already sent", 4, true, {"These figures were already sent to HMRC on 20-JUL-2025"}},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A startMonth of 0 leaves both dates 0, the case of figures loaded for no period.
        const DayNumber start = c.startMonth > 0 ? MakeDayNumber(2025, c.startMonth, 1) : 0;
        // The end is the day before the first day three months on: start month 1 gives the last
        // day of March, and 4 gives the last day of June. The table keeps startMonth at 9 or
        // below, so the month passed stays within 12.
        const DayNumber end = c.startMonth > 0 ? MakeDayNumber(2025, c.startMonth + 3, 1) - 1 : 0;
        LoadedFor(start, end, 0);
        // Reset on every case, since settings carry over from one pass of the loop to the next.
        settings.Values.SentDate = c.sent ? MakeDayNumber(2025, 7, 20) : 0;
        // The review is built directly against the first open obligation, without a submission, so
        // only its warnings and confirmation are checked.
        const orvane::ReturnReview r =
            orvane::MakeReturnReview(settings, "25A2", orvane::FirstOpenObligation(settings));
        EXPECT_EQ(Narrow(r.warnings), c.warnings);
        EXPECT_EQ(r.needsConfirmation, !c.warnings.empty());
        // The confirmation names the period being filed, the open quarter, not the period the
        // figures were loaded for. The already-sent case asks it too, though its period matches.
        EXPECT_EQ(orvane::NarrowUtf8(r.confirmation),
                  c.warnings.empty()
                      ? ""
                      : "I have checked that these figures are for 1-APR-2025 to 30-JUN-2025");
    }
}

TEST_F(Review, ImportedFiguresNameTheirFileCellsAndDoubts) {
    LoadedFor(MakeDayNumber(2025, 4, 1), MakeDayNumber(2025, 6, 30), 3);
    // LatestValuesOrigin hands back a shared origin. It is reset first so that nothing an earlier
    // test left shows up in the sources.
    orvane::ValuesOrigin& origin = orvane::LatestValuesOrigin();
    origin = orvane::ValuesOrigin{};
    // The origin's copy of the values equals the current figures. This match is what lets the
    // review describe them as that import.
    origin.values = settings.Values;
    origin.valid = true;
    origin.file = "/home/a/export.csv";
    // Cells are keyed by box number, so entries 1 and 4 become the lines for box 1 and box 4.
    origin.cells[1] = "C2 = 2";
    origin.cells[4] = "C5 = 830.50";
    origin.doubts = {"box 1: split"};
    orvane::ReturnReview r =
        orvane::MakeReturnReview(settings, "25A2", orvane::FirstOpenObligation(settings));
    // After the file and the cells comes a line saying boxes 3 and 5 were worked out. Each doubt
    // of the import becomes a warning.
    EXPECT_THAT(Narrow(r.sources), ElementsAre("Imported from /home/a/export.csv on 2-JUL-2025",
                                               "box 1 from C2 = 2", "box 4 from C5 = 830.50",
                                               "boxes 3 and 5 worked out from boxes 1, 2 and 4"));
    EXPECT_THAT(Narrow(r.warnings), ElementsAre("box 1: split"));

    // Figures changed since (typed over) are no longer described by that import.
    settings.Values.Value[5] = 99;
    // With one value changed, the review still opens with an import line, but the import's doubts
    // no longer appear as warnings.
    r = orvane::MakeReturnReview(settings, "25A2", orvane::FirstOpenObligation(settings));
    EXPECT_THAT(Narrow(r.sources)[0], HasSubstr("Imported from "));
    EXPECT_TRUE(r.warnings.empty());
}

TEST_F(Review, BoxFiveChangingSignAgainstThePreviousReturnIsSaid) {
    LoadedFor(MakeDayNumber(2025, 4, 1), MakeDayNumber(2025, 6, 30), 0);
    // A receipt for the quarter before, for the same VAT number and the same sandbox setting, so
    // that it reads as the previous return.
    orvane::Receipt previous;
    previous.VatNumber = settings.VatNumber;
    previous.Sandbox = orvane::UsingSandbox;
    previous.PeriodKey = "25A1";
    previous.Start = "2025-01-01";
    previous.End = "2025-03-31";
    // Boxes is indexed from 0, so entry 2 is box 3 and entry 3 is box 4. 2450 - 830.5 gives a box
    // 5 of 1,619.50 to pay.
    previous.Boxes[2] = 2450;   // box 3
    previous.Boxes[3] = 830.5;  // box 4: 1,619.50 to pay
    std::string path;
    // WriteReceipt returns 0 once the receipt is written into the receipts folder beside the
    // settings, where Box5SignDoubt finds the previous return.
    ASSERT_EQ(orvane::WriteReceipt(orvane::ReceiptsFolder(settings.SettingsPath), previous, &path),
              0);
    // Box 5 of the prepared figures is -250: a repayment after a payment.
    EXPECT_EQ(orvane::Box5SignDoubt(settings, settings.Values),
              "box 5 is \xC2\xA3"
              "250.00 to be repaid, but the previous return (1-JAN-2025 to "
              "31-MAR-2025) had \xC2\xA3"
              "1,619.50 to pay");
    settings.Values.Value[9] = 10;  // to pay, as before
    // With box 5 to pay like the previous return's, the sign has not changed and no doubt is
    // given.
    EXPECT_EQ(orvane::Box5SignDoubt(settings, settings.Values), "");
}

}  // namespace
}  // namespace orvane_test
