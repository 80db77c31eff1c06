// Filing and viewing VAT returns: the body HMRC receives, the period chosen and recorded, the
// legal declaration, the receipt, and a filed return read back into the values of the return.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "hmrc/vat_return.h"
#include "mox/date.h"
#include "settings/periods.h"

namespace orvane_test {
namespace {

using orvane::DialogControl;
using orvane::VatPeriod;
using orvane::VatReturnValues;
using ::testing::HasSubstr;
using ::testing::Not;

// Day numbers count days, so adding 38 to an end date gives a date 38 days later.
DayNumber Day(int y, int m, int d) { return MakeDayNumber(y, m, d); }

// Boxes 1 to 9 into their slots.
VatReturnValues Boxes(std::initializer_list<double> boxes) {
    // Box 1 goes into Value[5] and box 9 into Value[13]. Any box not given keeps its default
    // value.
    VatReturnValues values;
    int slot = 5;
    for (double box : boxes) values.Value[slot++] = box;
    return values;
}

// EXPECT rather than ASSERT, so the test goes on after a failure. A failed compose leaves the
// buffer empty, so the result is then "".
std::string Body(std::string_view key, const VatReturnValues& values) {
    char body[512];
    EXPECT_TRUE(orvane::ComposeReturnBody(body, sizeof body, key, values));
    return body;
}

TEST(ComposeReturnBody, PenceForVatWholePoundsForTotalsAndBoxFiveUnsigned) {
    std::string body = Body("25A2", Boxes({100, 0, 100, 350, -250, 1234.56, 499.5, 0.4, -7}));
    EXPECT_EQ(
        body,
        "{ \n\"periodKey\": \"25A2\",\n\"vatDueSales\": 100.00,\n\"vatDueAcquisitions\": "
        "0.00,\n\"totalVatDue\": 100.00,\n\"vatReclaimedCurrPeriod\": 350.00,\n\"netVatDue\": "
        "250.00,\n\"totalValueSalesExVAT\": 1235,\n\"totalValuePurchasesExVAT\": 500,\n"
        "\"totalValueGoodsSuppliedExVAT\": 0,\n\"totalAcquisitionsExVAT\": -7,\n"
        "\"finalised\": true}");
}

TEST(ComposeReturnBody, PeriodKeyCannotBreakOutOfItsString) {
    std::string body = Body("A\"B\\C\n", Boxes({}));
    EXPECT_THAT(body, HasSubstr("\"periodKey\": \"A\\\"B\\\\C\\u000a\",\n"));
}

// 1e300 in box 1 makes the text too long for 512 bytes, so the call returns false and empties the
// buffer. A 100-byte buffer cannot hold even an all-zero body.
TEST(ComposeReturnBody, RefusesWhatDoesNotFit) {
    char body[512] = "x";
    EXPECT_FALSE(orvane::ComposeReturnBody(body, sizeof body, "25A2", Boxes({1e300})));
    EXPECT_STREQ(body, "");
    EXPECT_FALSE(orvane::ComposeReturnBody(body, 100, "25A2", Boxes({})));
}

// Each non-ASCII UTF-8 character becomes one underscore, whether it takes 2, 3 or 4 bytes. The
// result is then cut to 21 characters, so 26 letters keep only the first 21.
TEST(SandboxPeriodKey, AsciiWithOneUnderscorePerOtherCharacterAtMost21) {
    struct Case {
        const char* typed;
        const char* sent;
    } cases[] = {
        {"18A1", "18A1"},
        {"\xC2\xA3-1A", "_-1A"},                   // pound sign, two bytes
        {"\xE2\x82\xAC\xF0\x9F\x98\x80x", "__x"},  // euro sign, then an emoji
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTU"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(orvane::SandboxPeriodKey(c.typed), c.sent) << c.typed;
}

// Each %s is replaced by a percent-encoded value. '/', '.', '?' and '#' are encoded too, so a
// value stays one path segment and ".." cannot step up a level. A nullptr fills no second
// placeholder.
TEST(VatApiPath, EachValueIsOneEncodedSegment) {
    EXPECT_EQ(orvane::VatApiPath("/organisations/vat/%s/returns/%s", "123456782", "#001"),
              "/organisations/vat/123456782/returns/%23001");
    EXPECT_EQ(orvane::VatApiPath("/organisations/vat/%s/returns", "12/../x?y", nullptr),
              "/organisations/vat/12%2F%2E%2E%2Fx%3Fy/returns");
}

// The business has one filed quarter and two open ones, both ended.
class Returns : public SandboxFixture {
protected:
    // Each obligation is given as key, start, end and due date. 25A1 has a fifth date, which
    // matches the receipt date the tests give 25A1 locally.
    std::vector<std::string> SandboxArgs() const override {
        return {"--auto-grant",
                "--obligation",
                "25A1,2025-01-01,2025-03-31,2025-05-07,2025-05-02",
                "--obligation",
                "25A2,2025-04-01,2025-06-30,2025-08-07",
                "--obligation",
                "25A3,2025-07-01,2025-09-30,2025-11-07"};
    }

    // A fatal ASSERT inside a helper only returns from that helper, so SetUp checks for one after
    // each step. Clearing the requests means the token traffic from setup is not counted by later
    // checks.
    void SetUp() override {
        SandboxFixture::SetUp();
        if (HasFatalFailure()) return;
        UseSandboxTokens();
        if (HasFatalFailure()) return;
        settings.Values = Boxes({100, 0, 100, 350, -250, 1234.56, 500, 0, 0});
        ASSERT_TRUE(sandbox->ClearRequests());
    }

    // Due is the end date plus 38 days. The entry is looked up again after AddPeriod instead of
    // returning the address of the local copy, which dies when the function returns.
    VatPeriod* Add(const char* key, DayNumber start, DayNumber end, char status,
                   DayNumber received = 0) {
        VatPeriod entry;
        entry.Kind = 'O';
        mox_text_copy(entry.PeriodKey, key);
        entry.Start = start;
        entry.End = end;
        entry.Due = end + 38;
        entry.Status = status;
        entry.Received = received;
        orvane::AddPeriod(entry, settings);
        return Find(key);
    }

    // Walks the linked list and returns the first matching key, or nullptr.
    VatPeriod* Find(const char* key) {
        for (VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            if (std::strcmp(p->PeriodKey, key) == 0) return p;
        return nullptr;
    }

    std::vector<RecordedRequest> Submissions() {
        return RequestsTo("/organisations/vat/" + sandbox->Vrn() + "/returns");
    }
};

// With UsingSandbox off, the open period that starts earliest is filed, even though 25A3 was added
// first. The declaration pads the day to two places. On success the period is marked 'F' with
// today's date, SentDate is set and the settings are saved.
TEST_F(Returns, EarliestOpenObligationIsFiledAndRecorded) {
    orvane::UsingSandbox = false;
    Add("25A3", Day(2025, 7, 1), Day(2025, 9, 30), 'O');  // added first, starts later
    Add("25A2", Day(2025, 4, 1), Day(2025, 6, 30), 'O');
    ui.answers = {true};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));

    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(orvane::NarrowUtf8(ui.questions[0]),
              "Please confirm: "
              "When you submit this VAT information you are making a legal\n"
              "declaration that the information is true and complete.\n"
              "A false declaration can result in prosecution.\n\n"
              "Are you sure that you're ready to submit the VAT return for\n"
              "the period  1-APR-2025 to 30-JUN-2025");

    auto sent = Submissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].headers["content-type"], "application/json");
    EXPECT_EQ(sent[0].headers["accept"], "application/vnd.hmrc.1.0+json");
    // No test-scenario header is sent outside sandbox mode.
    EXPECT_EQ(sent[0].headers.count("gov-test-scenario"), 0u);
    EXPECT_THAT(sent[0].body, HasSubstr("\"periodKey\": \"25A2\""));
    EXPECT_THAT(sent[0].body, HasSubstr("\"netVatDue\": 250.00,"));
    EXPECT_THAT(sent[0].body, HasSubstr("\"totalValueSalesExVAT\": 1235,"));

    const DayNumber today = Today();
    EXPECT_EQ(Find("25A2")->Status, 'F');
    EXPECT_EQ(Find("25A2")->Received, today);
    EXPECT_EQ(Find("25A3")->Status, 'O');
    EXPECT_EQ(Find("25A3")->Received, 0);
    EXPECT_EQ(settings.Values.SentDate, today);
    EXPECT_FALSE(settings.Changed) << "saved";

    std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("SubmitVatReturn"));
    EXPECT_THAT(log, HasSubstr("ReceiptID = <"));
    EXPECT_THAT(log, HasSubstr("ReceiptTimestamp = <"));
    EXPECT_THAT(log, HasSubstr("formBundleNumber = <"));
    EXPECT_THAT(log, Not(HasSubstr("NOT Recvd")));
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Completed ok");
}

// The declaration is asked before any network use, so answering no leaves the sandbox with no
// requests at all and nothing recorded.
TEST_F(Returns, DeclarationAnsweredNoSendsNothing) {
    orvane::UsingSandbox = false;
    Add("25A2", Day(2025, 4, 1), Day(2025, 6, 30), 'O');
    ui.answers = {false};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_EQ(ui.questions.size(), 1u);
    EXPECT_TRUE(sandbox->Requests().empty()) << "not even a token request";
    EXPECT_EQ(Find("25A2")->Status, 'O');
    EXPECT_EQ(settings.Values.SentDate, 0);
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Abandoned");
}

// With only filed periods there is nothing to offer, so no question is asked and nothing is sent.
TEST_F(Returns, NoOpenObligationAsksNothingAndSendsNothing) {
    orvane::UsingSandbox = false;
    Add("25A1", Day(2025, 1, 1), Day(2025, 3, 31), 'F', Day(2025, 5, 2));
    ui.answers = {true};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_TRUE(sandbox->Requests().empty());
    EXPECT_EQ(ui.LastStatus(), "There are no OPEN Vat Periods.");
    EXPECT_THAT(LogText(), HasSubstr("There are no OPEN Vat Periods."));
}

// In sandbox mode the typed key in the second control is filed, and the period text shows
// placeholders. Choice 0, "Default", adds no scenario header, and local records stay as they were.
// Two answers are queued because each submission asks once.
TEST_F(Returns, SandboxFilesTheTypedKeyAndLeavesTheHistory) {
    Add("25A2", Day(2025, 4, 1), Day(2025, 6, 30), 'O');
    ui.answers = {true, true};
    DialogControl controls[] = {DialogControl::Choice(0, "Default"), DialogControl::Text("25A3")};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 2, controls));
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_THAT(orvane::NarrowUtf8(ui.questions[0]), HasSubstr("the period xx to yy"));
    auto sent = Submissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0].body, HasSubstr("\"periodKey\": \"25A3\""));
    EXPECT_EQ(sent[0].headers.count("gov-test-scenario"), 0u);
    EXPECT_EQ(Find("25A2")->Status, 'O');
    EXPECT_EQ(settings.Values.SentDate, 0);

    // A refused submission: HMRC's reason is shown, nothing recorded.
    DialogControl duplicate[] = {DialogControl::Choice(4, "DUPLICATE_SUBMISSION"),
                                 DialogControl::Text("25A2")};
    // Choice 4 sends its label as the Gov-Test-Scenario header, and the refusal's code reaches the
    // status.
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 2, duplicate));
    sent = Submissions();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].headers["gov-test-scenario"], "DUPLICATE_SUBMISSION");
    EXPECT_THAT(ui.LastStatus(), HasSubstr("DUPLICATE_SUBMISSION"));
    EXPECT_EQ(Find("25A2")->Status, 'O');
}

// The local record is added after filing because a sandbox submission records nothing. ViewReturn
// fills the values from the reply and takes the dates from the period. SentDate is the received
// date and Due is the end date plus 38. Value[14] drops from 99 to 0, so the whole struct is
// reset.
TEST_F(Returns, ViewedReturnFillsValues) {
    // File 25A2 first, then read it back.
    ui.answers = {true};
    DialogControl controls[] = {DialogControl::Choice(0, "Default"), DialogControl::Text("25A2")};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 2, controls));
    VatPeriod* filed = Add("25A2", Day(2025, 4, 1), Day(2025, 6, 30), 'F', Day(2025, 8, 1));
    settings.Values = VatReturnValues{};
    settings.Values.Value[14] = 99;

    ASSERT_TRUE(client->ViewReturn(filed, nullptr));
    const VatReturnValues& v = settings.Values;
    EXPECT_EQ(v.Source, 1);
    EXPECT_EQ(v.Date, Today());
    EXPECT_EQ(v.StartDate, Day(2025, 4, 1));
    EXPECT_EQ(v.EndDate, Day(2025, 6, 30));
    EXPECT_EQ(v.DueDate, Day(2025, 6, 30) + 38);
    EXPECT_EQ(v.SentDate, Day(2025, 8, 1));
    // Box 5 comes back as the unsigned 250 that was sent, and box 6 as the rounded 1235.
    const double boxes[] = {100, 0, 100, 350, 250, 1235, 500, 0, 0};
    for (int box = 1; box <= 9; ++box) EXPECT_DOUBLE_EQ(v.Value[box + 4], boxes[box - 1]) << box;
    EXPECT_EQ(v.Value[14], 0);
    EXPECT_TRUE(settings.Changed);
    ASSERT_FALSE(ui.displays.empty());
    EXPECT_EQ(ui.displays.back(), orvane::DISPLAY_VAT_VALUES);
    EXPECT_EQ(ui.LastStatus(), "Viewing Return");
    auto views = RequestsTo("/organisations/vat/" + sandbox->Vrn() + "/returns/25A2");
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].headers.count("gov-test-scenario"), 0u);
    EXPECT_THAT(LogText(), HasSubstr("View Return"));
}

// A 200 reply with no JSON object still counts as success. Every slot is zeroed, including the 42
// set earlier, while the dates still come from the period. The scenario argument is sent as a
// header.
TEST_F(Returns, ViewedReplyWithoutObjectLeavesBoxesZero) {
    VatPeriod* filed = Add("25A1", Day(2025, 1, 1), Day(2025, 3, 31), 'F', Day(2025, 5, 2));
    settings.Values.Value[5] = 42;
    FailureRule empty;
    empty.path = "/organisations/vat/" + sandbox->Vrn() + "/returns/25A1";
    empty.status = 200;
    ASSERT_TRUE(sandbox->Fail(empty));
    ASSERT_TRUE(client->ViewReturn(filed, "DATE_RANGE_TOO_LARGE"));
    for (double slot : settings.Values.Value) EXPECT_EQ(slot, 0);
    EXPECT_EQ(settings.Values.StartDate, Day(2025, 1, 1));
    auto views = RequestsTo(empty.path);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].headers["gov-test-scenario"], "DATE_RANGE_TOO_LARGE");
}

// vatDueAcquisitions is missing from the reply, so box 2 reads 0 and the 42 placed in its slot is
// cleared.
TEST_F(Returns, ViewedReplyMissingABoxShowsItAsZero) {
    VatPeriod* filed = Add("25A1", Day(2025, 1, 1), Day(2025, 3, 31), 'F', Day(2025, 5, 2));
    settings.Values.Value[6] = 42;
    FailureRule reply;
    reply.path = "/organisations/vat/" + sandbox->Vrn() + "/returns/25A1";
    reply.status = 200;
    reply.body = R"({"periodKey":"25A1","vatDueSales":100.00,"totalVatDue":100.00,)"
                 R"("vatReclaimedCurrPeriod":20.00,"netVatDue":80.00,"totalValueSalesExVAT":500,)"
                 R"("totalValuePurchasesExVAT":100,"totalValueGoodsSuppliedExVAT":0,)"
                 R"("totalAcquisitionsExVAT":0})";
    ASSERT_TRUE(sandbox->Fail(reply));
    ASSERT_TRUE(client->ViewReturn(filed, nullptr));
    const double boxes[] = {100, 0, 100, 20, 80, 500, 100, 0, 0};
    for (int box = 1; box <= 9; ++box)
        EXPECT_DOUBLE_EQ(settings.Values.Value[box + 4], boxes[box - 1]) << box;
}

// A return never filed gets a 404. ViewReturn returns false, the values stay byte-for-byte as they
// were, and nothing is shown to the user.
TEST_F(Returns, UnfiledOrRefusedViewLeavesValues) {
    VatPeriod* unfiled = Add("#001", Day(2024, 1, 1), Day(2024, 3, 31), 'F', Day(2024, 5, 1));
    const VatReturnValues before = settings.Values;
    EXPECT_FALSE(client->ViewReturn(unfiled, nullptr));
    EXPECT_EQ(std::memcmp(&settings.Values, &before, sizeof before), 0);
    EXPECT_TRUE(ui.Shown().empty()) << "404 is only logged";
    // "#" went as %23: sent as a fragment it would never have reached the server.
    EXPECT_EQ(RequestsTo("/organisations/vat/" + sandbox->Vrn() + "/returns/#001").size(), 1u);
}

}  // namespace
}  // namespace orvane_test
