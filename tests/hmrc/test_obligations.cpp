// The period downloads against the offline sandbox: the query each dialog setting sends, which
// entries of the history a reply replaces, how the records fill the entries, and the replies
// that must leave the history as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "mox/date.h"
#include "settings/periods.h"

namespace orvane_test {
namespace {

using orvane::DialogControl;
using orvane::VatPeriod;
using ::testing::HasSubstr;

// Shorthand so the case tables below can write calendar dates as year, month, day.
DayNumber Day(int y, int m, int d) { return MakeDayNumber(y, m, d); }

// "YYYY-MM-DD", as queries write dates.
std::string Iso(DayNumber day) {
    std::int32_t y = 0, m = 0, d = 0;
    SplitDate(day, &y, &m, &d, nullptr);
    // Sixteen bytes hold the ten characters of a four-digit-year date plus the terminator, with
    // spare room. snprintf cuts off any longer text rather than overrunning.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

// The test business: one filed quarter and two open ones, registered at the first.
class Downloads : public SandboxFixture {
protected:
    // Each obligation is given as key, start, end, due and an optional received date. Only 25A1
    // has the fifth field, and the tests read it back as the filed quarter with status F and
    // received 2025-05-02. The other two come back open.
    std::vector<std::string> SandboxArgs() const override {
        return {"--auto-grant",
                "--registration-date",
                "2025-01-01",
                "--obligation",
                "25A1,2025-01-01,2025-03-31,2025-05-07,2025-05-02",
                "--obligation",
                "25A2,2025-04-01,2025-06-30,2025-08-07",
                "--obligation",
                "25A3,2025-07-01,2025-09-30,2025-11-07"};
    }

    void SetUp() override {
        SandboxFixture::SetUp();
        // A fatal assertion inside the base SetUp only leaves that function, so these checks stop
        // setup from running on a broken fixture.
        if (HasFatalFailure()) return;
        UseSandboxTokens();
        if (HasFatalFailure()) return;
        // Matches the sandbox's own registration date, so the automatic range starts where the
        // sandbox's history does.
        settings.VatRegistration = Day(2025, 1, 1);
        // Drops the requests made while getting tokens, so each test's RequestsTo counts only the
        // calls it makes itself.
        ASSERT_TRUE(sandbox->ClearRequests());
    }

    // Builds a history entry by hand. Status and due default to zero, meaning unset.
    void Add(char kind, const char* key, DayNumber start, char status = 0, DayNumber due = 0) {
        VatPeriod entry;
        entry.Kind = kind;
        mox_text_copy(entry.PeriodKey, key);
        entry.Start = start;
        // Every hand-made entry spans 90 days, start included, which is enough to place it inside
        // or outside a download's range.
        entry.End = start + 89;
        entry.Status = status;
        entry.Due = due;
        orvane::AddPeriod(entry, settings);
    }

    // The history in list order, one "<kind> <key> <status> <start>" item per entry.
    std::vector<std::string> History() const {
        std::vector<std::string> out;
        for (const VatPeriod* p = settings.Periods; p != nullptr; p = p->Next) {
            // Saving writes "?" into the text fields a kind does not use: only obligations
            // show theirs.
            const bool obligation = p->Kind == 'O';
            std::string item(1, p->Kind);
            // Other kinds show an empty key and '-', so a liability from 2024-10-01 reads "L  -
            // 2024-10-01", with two spaces.
            item += std::string(" ") + (obligation ? p->PeriodKey : "") + " " +
                    (obligation ? p->Status : '-') + " " + Iso(p->Start);
            out.push_back(item);
        }
        return out;
    }

    // Keeps list order, so index 0 is the first entry of that kind in the history.
    std::vector<const VatPeriod*> OfKind(char kind) const {
        std::vector<const VatPeriod*> out;
        for (const VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            if (p->Kind == kind) out.push_back(p);
        return out;
    }

    std::string VatPath(const char* what) const {
        return "/organisations/vat/" + sandbox->Vrn() + "/" + what;
    }
};

TEST_F(Downloads, AutomaticRangeEndsTodayAndStartsAtTheLaterOfRegistrationAndAYearAgo) {
    const DayNumber today = Today();
    struct Case {
        DayNumber registration;
        // Registration dates and the expected from-date of the query. A year back is 364 days, so
        // the range covers 365 days including today.
        DayNumber expectedFrom;
    } cases[] = {
        {today - 100, today - 100},   // registered recently: the registration date wins
        {today - 1000, today - 364},  // registered long ago: a year back
        {0, today - 364},             // no registration date
    };
    for (const Case& c : cases) {
        settings.VatRegistration = c.registration;
        // Cleared on each pass so that exactly one request belongs to this case.
        ASSERT_TRUE(sandbox->ClearRequests());
        // No dialog controls, so the client picks the range itself and sends no status filter or
        // test scenario.
        client->GetObligations(0, nullptr);
        auto requests = RequestsTo(VatPath("obligations"));
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, "from=" + Iso(c.expectedFrom) + "&to=" + Iso(today));
        // Without a scenario control the header is left out entirely, not sent empty.
        EXPECT_EQ(requests[0].headers.count("gov-test-scenario"), 0u);
        EXPECT_EQ(requests[0].headers["accept"], "application/vnd.hmrc.1.0+json");
        EXPECT_THAT(requests[0].headers["authorization"], HasSubstr("Bearer "));
        EXPECT_EQ(requests[0].headers["gov-client-connection-method"], "DESKTOP_APP_DIRECT");
    }
    EXPECT_THAT(LogText(), HasSubstr("Get Obligations"));
}

// How each status choice asks and which obligations its reply replaces (outside the sandbox,
// where the range counts).
TEST_F(Downloads, StatusChoiceDecidesQueryAndReplacedObligations) {
    // Outside the sandbox only obligations within the requested range or status are replaced,
    // which is what the expected histories below check.
    orvane::UsingSandbox = false;
    // Expected outcomes. <all> replaces the 2025 obligations and keeps 19A1 and 24A4, which lie
    // outside the range. Open sends no dates, drops open obligations of any year and keeps the
    // filed 25A1. Fulfilled replaces only the filed 25A1, so the stale open 25A2 stays and 25A3
    // never arrives.
    struct Case {
        int status;
        const char* label;
        const char* query;
        std::vector<std::string> after;
    } cases[] = {
        {0,
         "<all>",
         "from=2025-01-01&to=2025-12-31",
         {"O 19A1 O 2019-01-01", "L  - 2024-10-01", "O 24A4 O 2024-10-01", "O 25A1 F 2025-01-01",
          "O 25A2 O 2025-04-01", "O 25A3 O 2025-07-01"}},
        {1,
         "Open",
         "status=O",
         {"L  - 2024-10-01", "O 25A1 F 2025-01-01", "O 25A2 O 2025-04-01", "O 25A3 O 2025-07-01"}},
        {2,
         "Fulfilled",
         "from=2025-01-01&to=2025-12-31&status=F",
         {"O 19A1 O 2019-01-01", "L  - 2024-10-01", "O 24A4 O 2024-10-01", "O 25A1 F 2025-01-01",
          "O 25A2 O 2025-04-01"}},
    };
    // Before each download: a stale copy of two 2025 quarters, open obligations of 2024 (outside
    // the range) and of 2019, and a liability that no obligation download touches.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the same history, not from the one the previous case left.
        orvane::ClearPeriods(settings);
        Add('O', "19A1", Day(2019, 1, 1), 'O');
        Add('L', "", Day(2024, 10, 1));
        Add('O', "24A4", Day(2024, 10, 1), 'O');
        Add('O', "25A1", Day(2025, 1, 1), 'F', Day(2025, 5, 1));
        Add('O', "25A2", Day(2025, 4, 1), 'O');
        ASSERT_TRUE(sandbox->ClearRequests());

        // Obligation controls come in the order status choice, from date, to date.
        DialogControl controls[] = {DialogControl::Choice(c.status, c.label),
                                    DialogControl::Date(Day(2025, 1, 1)),
                                    DialogControl::Date(Day(2025, 12, 31))};
        ASSERT_TRUE(client->GetObligations(3, controls));
        auto requests = RequestsTo(VatPath("obligations"));
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, c.query);
        EXPECT_EQ(History(), c.after);
    }
}

TEST_F(Downloads, ObligationRecordsFillTheirEntries) {
    DialogControl controls[] = {DialogControl::Choice(0, "<all>"),
                                DialogControl::Date(Day(2025, 1, 1)),
                                DialogControl::Date(Day(2025, 12, 31))};
    // A single request serves all three sandbox obligations, returned in start order.
    ASSERT_TRUE(client->GetObligations(3, controls));
    auto obligations = OfKind('O');
    ASSERT_EQ(obligations.size(), 3u);
    const VatPeriod& filed = *obligations[0];
    EXPECT_STREQ(filed.PeriodKey, "25A1");
    EXPECT_EQ(filed.Status, 'F');
    EXPECT_EQ(filed.Start, Day(2025, 1, 1));
    EXPECT_EQ(filed.End, Day(2025, 3, 31));
    EXPECT_EQ(filed.Due, Day(2025, 5, 7));
    EXPECT_EQ(filed.Received, Day(2025, 5, 2));
    // Every downloaded obligation here carries this tag, checked on the filed one.
    EXPECT_EQ(filed.Tag, 'V');
    const VatPeriod& open = *obligations[2];
    EXPECT_STREQ(open.PeriodKey, "25A3");
    EXPECT_EQ(open.Status, 'O');
    EXPECT_EQ(open.Received, 0) << "an open obligation has no received date";
    EXPECT_EQ(open.Due, Day(2025, 11, 7));
    // A download that changes the history marks the settings as changed.
    EXPECT_TRUE(settings.Changed);
    EXPECT_THAT(LogText(), HasSubstr("periodKey = <25A1>"));
}

TEST_F(Downloads, NotFoundLeavesHistoryUntouchedAndShowsNothing) {
    Add('O', "19A1", Day(2019, 1, 1), 'O');
    Add('L', "", Day(2024, 10, 1));
    const auto before = History();
    DialogControl controls[] = {DialogControl::Choice(1, "Open"), DialogControl::Date(0),
                                DialogControl::Date(0), DialogControl::Choice(31, "NOT_FOUND")};
    // Returns false, yet the failure is only logged as ignorable and nothing is shown to the user.
    EXPECT_FALSE(client->GetObligations(4, controls));
    EXPECT_EQ(History(), before);
    EXPECT_TRUE(ui.Shown().empty());
    auto requests = RequestsTo(VatPath("obligations"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["gov-test-scenario"], "NOT_FOUND");
    EXPECT_THAT(LogText(), HasSubstr("\tNo Data Available (this is ok to ignore)"));
}

TEST_F(Downloads, FirstScenarioEntrySendsNoScenario) {
    // Choice 0 means no scenario, whatever its label says.
    DialogControl controls[] = {DialogControl::Choice(1, "Open"), DialogControl::Date(0),
                                DialogControl::Date(0), DialogControl::Choice(0, "Default")};
    ASSERT_TRUE(client->GetObligations(4, controls));
    auto requests = RequestsTo(VatPath("obligations"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.count("gov-test-scenario"), 0u);
}

// A successful reply without its array: reported, and the history stays as it was.
TEST_F(Downloads, ReplyWithoutItsArrayKeepsHistory) {
    struct Case {
        const char* what;
        std::function<bool()> run;
    } cases[] = {
        {"obligations", [this] { return client->GetObligations(0, nullptr); }},
        {"liabilities", [this] { return client->GetLiabilities(0, nullptr); }},
        {"payments", [this] { return client->GetPayments(0, nullptr); }},
    };
    orvane::UsingSandbox = false;
    const DayNumber today = Today();
    // Each entry is placed 30 days back, inside the automatic year-long range. An accepted reply
    // would therefore replace it, and an unchanged history shows the reply was refused.
    Add('O', "26A3", today - 30, 'O');
    Add('L', "", today - 30);
    Add('P', "", today - 30);
    const auto before = History();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A FailureRule shapes the next reply to this path; here it forces a 200 with no body.
        FailureRule empty;
        empty.path = VatPath(c.what);
        empty.status = 200;  // a success with an empty body
        ASSERT_TRUE(sandbox->Fail(empty));
        EXPECT_FALSE(c.run());
        // The status line names the missing array by its path word.
        EXPECT_EQ(ui.LastStatus(), std::string("ERROR, <") + c.what + "> Data Response Missing");
        EXPECT_EQ(History(), before);
    }
}

TEST_F(Downloads, EmptyArrayClearsItsRangeAndKeysMatchTheirCase) {
    orvane::UsingSandbox = false;
    const DayNumber today = Today();
    Add('O', "26A3", today - 30, 'O');
    Add('L', "", today - 30);
    FailureRule reply;
    reply.path = VatPath("obligations");
    reply.status = 200;
    // A well-formed but empty array is a valid reply: obligations in range are removed, and the
    // liability is not.
    reply.body = R"({"obligations":[]})";
    ASSERT_TRUE(sandbox->Fail(reply));
    ASSERT_TRUE(client->GetObligations(0, nullptr));
    EXPECT_TRUE(OfKind('O').empty());
    EXPECT_EQ(OfKind('L').size(), 1u);

    // Only "due" names the due date: HMRC's keys are compared as they are spelt.
    reply.body = "{\"obligations\":[{\"periodKey\":\"26B1\",\"start\":\"" + Iso(today - 20) +
                 "\",\"end\":\"" + Iso(today - 10) + "\",\"Due\":\"" + Iso(today + 20) +
                 "\",\"status\":\"O\"}]}";
    // The second reply replaces the 26B1 record's range only. Its misspelt due key is skipped, so
    // Due stays zero while the other fields are read.
    ASSERT_TRUE(sandbox->Fail(reply));
    ASSERT_TRUE(client->GetObligations(0, nullptr));
    const auto obligations = OfKind('O');
    ASSERT_EQ(obligations.size(), 1u);
    EXPECT_STREQ(obligations[0]->PeriodKey, "26B1");
    EXPECT_EQ(obligations[0]->Start, today - 20);
    EXPECT_EQ(obligations[0]->Due, 0);
}

TEST_F(Downloads, LiabilitiesTakeTheirPeriodFromTaxPeriod) {
    Add('L', "", Day(2020, 1, 1));  // in the sandbox every liability is replaced
    Add('O', "25A1", Day(2025, 1, 1), 'F');
    // Liability controls have no status choice, only from date, to date and scenario.
    DialogControl controls[] = {DialogControl::Date(Day(2017, 1, 1)),
                                DialogControl::Date(Day(2017, 12, 31)),
                                DialogControl::Choice(2, "MULTIPLE_LIABILITIES")};
    ASSERT_TRUE(client->GetLiabilities(3, controls));
    auto requests = RequestsTo(VatPath("liabilities"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "from=2017-01-01&to=2017-12-31");
    EXPECT_EQ(requests[0].headers["gov-test-scenario"], "MULTIPLE_LIABILITIES");

    auto liabilities = OfKind('L');
    // All four come from the scenario's reply, so the 2020 entry is gone although it lies outside
    // 2017.
    ASSERT_EQ(liabilities.size(), 4u);
    const VatPeriod& first = *liabilities[0];
    EXPECT_EQ(first.Start, Day(2017, 1, 1));
    // End comes from taxPeriod's to date, here 2017-04-05, not from the 90-day span Add uses.
    EXPECT_EQ(first.End, Day(2017, 4, 5));
    EXPECT_STREQ(first.Type, "VAT Return Debit Charge");
    EXPECT_DOUBLE_EQ(first.OriginalAmount, 463872);
    EXPECT_DOUBLE_EQ(first.OutstandingAmount, 463872);
    EXPECT_EQ(first.LiabilityDue, Day(2017, 5, 12));
    const VatPeriod& third = *liabilities[2];
    EXPECT_EQ(third.Start, Day(2017, 8, 1));
    EXPECT_EQ(third.End, Day(2017, 8, 31));
    EXPECT_STREQ(third.Type, "VAT CA Charge");
    EXPECT_DOUBLE_EQ(third.OriginalAmount, 8493.38);
    // Original and outstanding amounts are read separately; this charge has 1000 paid off.
    EXPECT_DOUBLE_EQ(third.OutstandingAmount, 7493.38);
    EXPECT_EQ(OfKind('O').size(), 1u) << "obligations are not touched";
}

TEST_F(Downloads, LiabilitiesOutsideTheSandboxReplaceOnlyTheirRange) {
    orvane::UsingSandbox = false;
    Add('L', "", Day(2019, 1, 1));  // outside the range: kept
    // Starts on 2025-01-01, inside the range, so the downloaded charge for that quarter replaces
    // it.
    Add('L', "", Day(2025, 1, 1));  // a stale copy of the filed quarter's charge
    DialogControl controls[] = {DialogControl::Date(Day(2025, 1, 1)),
                                DialogControl::Date(Day(2025, 12, 31))};
    ASSERT_TRUE(client->GetLiabilities(2, controls));
    auto liabilities = OfKind('L');
    ASSERT_EQ(liabilities.size(), 2u);
    EXPECT_EQ(liabilities[0]->Start, Day(2019, 1, 1));
    EXPECT_EQ(liabilities[1]->Start, Day(2025, 1, 1));
    // The replacement ends 2025-03-31 and is due 2025-05-07, the same dates as the filed quarter
    // 25A1 set up for the sandbox.
    EXPECT_EQ(liabilities[1]->End, Day(2025, 3, 31));
    EXPECT_STREQ(liabilities[1]->Type, "VAT Return Debit Charge");
    EXPECT_EQ(liabilities[1]->LiabilityDue, Day(2025, 5, 7));
}

// A liability whose outstanding amount is missing or null reads as owing nothing and keeps
// every other field: no digit is taken from the date of a key behind it.
TEST_F(Downloads, LiabilityWithoutOutstandingAmountKeepsItsOtherFields) {
    orvane::UsingSandbox = false;
    struct Case {
        const char* name;
        const char* amount;  // the outstanding amount's pair, with its comma
    } cases[] = {{"absent", ""}, {"null", R"("outstandingAmount":null,)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailureRule reply;
        reply.path = VatPath("liabilities");
        reply.status = 200;
        // In the first record the missing pair sits just before "due", and in the second just
        // before "taxPeriod". Both kinds of following date key are therefore tried.
        reply.body = std::string(R"({"liabilities":[{"taxPeriod":{"from":"2026-01-01",)") +
                     R"("to":"2026-03-31"},"type":"VAT Return Debit Charge",)" +
                     R"("originalAmount":1234.5,)" + c.amount + R"("due":"2026-06-19"},{)" +
                     c.amount + R"("taxPeriod":{"from":"2026-04-01","to":"2026-06-30"},)" +
                     R"("type":"VAT OA Debit Charge","originalAmount":99,"due":"2026-08-07"}]})";
        ASSERT_TRUE(sandbox->Fail(reply));
        DialogControl controls[] = {DialogControl::Date(Day(2026, 1, 1)),
                                    DialogControl::Date(Day(2026, 9, 30))};
        // On failure the status text is printed to show why the reply was rejected.
        ASSERT_TRUE(client->GetLiabilities(2, controls)) << ui.LastStatus();
        auto liabilities = OfKind('L');
        ASSERT_EQ(liabilities.size(), 2u);
        const VatPeriod& first = *liabilities[0];
        EXPECT_EQ(first.Start, Day(2026, 1, 1));
        EXPECT_EQ(first.End, Day(2026, 3, 31));
        EXPECT_STREQ(first.Type, "VAT Return Debit Charge");
        EXPECT_DOUBLE_EQ(first.OriginalAmount, 1234.5);
        // A missing or null outstanding amount reads as zero, while the original amount 1234.5 is
        // still kept.
        EXPECT_DOUBLE_EQ(first.OutstandingAmount, 0);
        EXPECT_EQ(first.LiabilityDue, Day(2026, 6, 19));
        const VatPeriod& second = *liabilities[1];
        EXPECT_EQ(second.Start, Day(2026, 4, 1));
        EXPECT_EQ(second.End, Day(2026, 6, 30));
        EXPECT_STREQ(second.Type, "VAT OA Debit Charge");
        EXPECT_DOUBLE_EQ(second.OriginalAmount, 99);
        EXPECT_DOUBLE_EQ(second.OutstandingAmount, 0);
        EXPECT_EQ(second.LiabilityDue, Day(2026, 8, 7));
    }
}

TEST_F(Downloads, PaymentWithoutReceivedDateKeepsThePreviousOne) {
    Add('P', "", Day(2021, 3, 3));  // in the sandbox every payment is replaced
    DialogControl controls[] = {DialogControl::Date(Day(2017, 1, 1)),
                                DialogControl::Date(Day(2017, 12, 31)),
                                DialogControl::Choice(2, "MULTIPLE_PAYMENTS")};
    ASSERT_TRUE(client->GetPayments(3, controls));
    struct Expected {
        double amount;
        DayNumber received;
    } expected[] = {{5, Day(2017, 2, 11)},  {50, Day(2017, 3, 11)}, {1000, Day(2017, 3, 12)},
                    {321, Day(2017, 8, 5)}, {91, Day(2017, 8, 5)},  {5, Day(2017, 9, 12)}};
    auto payments = OfKind('P');
    // Six payments and no more, so the 2021 entry has been replaced.
    ASSERT_EQ(payments.size(), std::size(expected));
    for (std::size_t i = 0; i < payments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(payments[i]->Amount, expected[i].amount);
        EXPECT_EQ(payments[i]->PaymentDate, expected[i].received);
        // Each payment's Start is its received date, which places it in the history.
        EXPECT_EQ(payments[i]->Start, expected[i].received);
    }
    EXPECT_THAT(LogText(), HasSubstr("received = <2017-02-11>"));
}

TEST_F(Downloads, TransportFailureLeavesHistory) {
    Add('P', "", Day(2021, 3, 3));
    const auto before = History();
    FailureRule unavailable;
    unavailable.path = VatPath("payments");
    // A 503 reply, set to occur twice.
    unavailable.status = 503;
    unavailable.times = 2;  // asked once more before it counts
    // Zero asks the client not to wait between the two failing requests.
    unavailable.retryAfter = 0;
    ASSERT_TRUE(sandbox->Fail(unavailable));
    // Both replies fail, so the download reports failure and adds no payment entries.
    EXPECT_FALSE(client->GetPayments(0, nullptr));
    EXPECT_EQ(History(), before);
    // The last status carries the HTTP reason text of the final reply.
    EXPECT_THAT(ui.LastStatus(), HasSubstr("Service Unavailable"));
}

}  // namespace
}  // namespace orvane_test
