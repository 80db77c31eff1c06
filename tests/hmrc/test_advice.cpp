// HMRC's error codes in plain words: the table itself, the advice a whole error reply gets, and
// where it is shown (the error box) while the status bar keeps HMRC's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "hmrc/advice.h"
#include "support/recording_ui.h"

namespace orvane_test {
namespace {

using ::testing::ElementsAre;

// Every code the offline sandbox answers (its VAT endpoints, field checks, injected statuses
// and its OAuth service) and those HMRC documents besides: each has advice of its own.
TEST(Advice, EveryCodeHasAnEntry) {
    // The list mixes the sandbox's upper-case VAT codes with the lower-case OAuth error names.
    // "invalid_request"/"INVALID_REQUEST", "invalid_scope"/"INVALID_SCOPE" and
    // "server_error"/"SERVER_ERROR" appear in both spellings, so each spelling must be a row of
    // its own.
    const char* codes[] = {"VRN_INVALID",
                           "CLIENT_OR_AGENT_NOT_AUTHORISED",
                           "INVALID_CREDENTIALS",
                           "MISSING_CREDENTIALS",
                           "INVALID_SCOPE",
                           "ACCEPT_HEADER_INVALID",
                           "RULE_INCORRECT_GOV_TEST_SCENARIO",
                           "NOT_FOUND",
                           "MATCHING_RESOURCE_NOT_FOUND",
                           "DATE_RANGE_TOO_LARGE",
                           "INVALID_DATE_RANGE",
                           "INVALID_DATE_FROM",
                           "INVALID_DATE_TO",
                           "INVALID_STATUS",
                           "MISSING_DATE_RANGE",
                           "DATE_FROM_INVALID",
                           "DATE_TO_INVALID",
                           "DATE_RANGE_INVALID",
                           "CHARGE_REFERENCE_INVALID",
                           "PERIOD_KEY_INVALID",
                           "TAX_PERIOD_NOT_ENDED",
                           "DUPLICATE_SUBMISSION",
                           "NOT_FINALISED",
                           "INVALID_REQUEST",
                           "BUSINESS_ERROR",
                           "MANDATORY_FIELD_MISSING",
                           "INVALID_NUMERIC_VALUE",
                           "INVALID_MONETARY_AMOUNT",
                           "INVALID_BOOLEAN_VALUE",
                           "VAT_TOTAL_VALUE",
                           "VAT_NET_VALUE",
                           "MESSAGE_THROTTLED_OUT",
                           "SERVER_ERROR",
                           "SCHEDULED_MAINTENANCE",
                           "INTERNAL_SERVER_ERROR",
                           "BAD_GATEWAY",
                           "GATEWAY_TIMEOUT",
                           "invalid_request",
                           "invalid_client",
                           "invalid_grant",
                           "invalid_scope",
                           "unauthorized_client",
                           "unsupported_grant_type",
                           "unsupported_response_type",
                           "access_denied",
                           "USER_DENIED_AUTHORIZATION",
                           "server_error",
                           "temporarily_unavailable"};
    for (const char* code : codes) {
        // More than 20 characters rules out an empty or stub-length entry without pinning every
        // text. The code is streamed into the failure message, so a missing entry is named.
        EXPECT_GT(orvane::AdviceForCode(code).size(), 20u) << code;
    }
    // One row per code, and codes are told apart by case as HMRC writes them.
    auto table = orvane::ErrorAdviceTable();
    // Every row is compared with each later row, n*(n-1)/2 checks in all. EXPECT_STRNE compares
    // the strings' contents, so two rows spelling the same code fail even when their storage
    // differs.
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (std::size_t j = i + 1; j < table.size(); ++j)
            EXPECT_STRNE(table[i].Code, table[j].Code);
    }
    // Lookup is exact and case-sensitive: the lower-case spelling of a known upper-case code finds
    // nothing. A miss yields an empty string, not a general fallback.
    EXPECT_EQ(orvane::AdviceForCode("vrn_invalid"), "");
    EXPECT_EQ(orvane::AdviceForCode("NO_SUCH_CODE"), "");
    // An empty code is a miss like any unknown one.
    EXPECT_EQ(orvane::AdviceForCode(""), "");
}

TEST(Advice, CodeToAdvice) {
    // These cases fix the exact wording of a sample of entries. A rewording of any of them fails
    // here, while the other codes above are only checked for length.
    struct Case {
        const char* code;
        const char* advice;
    } cases[] = {
        {"CLIENT_OR_AGENT_NOT_AUTHORISED",
         "This VAT number is not linked to the HMRC account that granted authority: authorise "
         "again with the business's own Government Gateway login."},
        {"VRN_INVALID",
         "The VAT number is not a valid 9-digit VAT registration number: correct it in the HMRC "
         "settings and try again."},
        {"TAX_PERIOD_NOT_ENDED",
         "This VAT period has not ended yet: submit the return after the period's end date."},
        {"DUPLICATE_SUBMISSION",
         "HMRC already holds a return for this period. A return cannot be sent twice: "
         "corrections go through HMRC's error-correction process."},
        {"MESSAGE_THROTTLED_OUT",
         "HMRC is receiving too many requests from this program: wait a minute and try again."},
        {"SCHEDULED_MAINTENANCE",
         "HMRC's service is down for planned maintenance: try again later."},
        {"invalid_grant",
         "The program's authority has expired or was withdrawn: authorise the program again."},
        {"access_denied",
         "Authority was not granted in the browser: authorise again and choose to grant "
         "authority."},
    };
    for (const Case& c : cases) EXPECT_EQ(orvane::AdviceForCode(c.code), c.advice) << c.code;
}

TEST(Advice, BoxesInTheUsersWords) {
    // BoxForPath maps the JSON path of a field error, leading slash included, to the box number
    // and the user's name for that box.
    EXPECT_EQ(orvane::BoxForPath("/vatDueSales"), "Box 1, VAT due on sales");
    EXPECT_EQ(orvane::BoxForPath("/vatReclaimedCurrPeriod"), "Box 4, VAT reclaimed");
    EXPECT_EQ(orvane::BoxForPath("/totalAcquisitionsExVAT"), "Box 9, goods acquired from the EU");
    // Only whole paths match: "/vatReclaimed" is a prefix of "/vatReclaimedCurrPeriod" yet gives
    // nothing. The same path without its slash gives nothing either.
    EXPECT_EQ(orvane::BoxForPath("/vatReclaimed"), "");
    EXPECT_EQ(orvane::BoxForPath("vatDueSales"), "");
}

// Whole replies as HMRC and the sandbox send them.
TEST(Advice, ReplyToAdvice) {
    // Each case pairs an HTTP status and a raw reply body with the full expected advice; the name
    // only labels a failure.
    struct Case {
        const char* name;
        // The status decides the advice when the body is empty or its code has no entry: 503 and
        // 429 give their own texts, and 500 keeps to its text despite the unknown "SOMETHING_NEW".
        int status;
        // The code is found in any of the shapes shown: a top-level "code", an "errors" array, a
        // "message" beside "statusCode", or an OAuth "error". Fields of other names or types, such
        // as a numeric "path", are passed over.
        const char* body;
        // An errors array gives one "Box n, name: text" line per entry, in the order sent, joined
        // by newlines. A BUSINESS_ERROR wrapper gives way to its inner code. A path with no box
        // falls back to that code's own advice. An empty string means no advice, as for status 418
        // or an HTML body.
        const char* advice;
    } cases[] = {
        {"one field error", 400,
         R"({"code":"INVALID_MONETARY_AMOUNT","message":"amount should be a monetary value",)"
         R"("path":"/vatReclaimedCurrPeriod"})",
         "Box 4, VAT reclaimed: at most 2 decimal places"},
        {"several field errors", 400,
         R"({"code":"INVALID_REQUEST","message":"Invalid request","errors":[)"
         R"({"code":"INVALID_MONETARY_AMOUNT","message":"m","path":"/vatReclaimedCurrPeriod"},)"
         R"({"code":"MANDATORY_FIELD_MISSING","message":"a mandatory field is missing",)"
         R"("path":"/vatDueSales"},)"
         R"({"code":"INVALID_MONETARY_AMOUNT","message":"m","path":"/totalValueSalesExVAT"}]})",
         "Box 4, VAT reclaimed: at most 2 decimal places\nBox 1, VAT due on sales: missing\n"
         "Box 6, total sales: whole pounds only"},
        {"sums", 400,
         R"({"code":"INVALID_REQUEST","message":"Invalid request","errors":[)"
         R"({"code":"VAT_TOTAL_VALUE","message":"m","path":"/totalVatDue"},)"
         R"({"code":"VAT_NET_VALUE","message":"m","path":"/netVatDue"}]})",
         "Box 3, total VAT due: must be box 1 plus box 2\n"
         "Box 5, net VAT due: must be the difference between boxes 3 and 4"},
        {"field error on an unknown field", 400,
         R"({"code":"INVALID_NUMERIC_VALUE","message":"m","path":"/somethingNew"})",
         "A box of the return was not a number: correct the figures."},
        {"bare invalid request", 400, R"({"code":"INVALID_REQUEST","message":"Invalid request"})",
         "HMRC could not accept the request as sent: check the figures of the return and try "
         "again; if it happens again, tell the program's supplier."},
        {"business error", 403,
         R"({"code":"BUSINESS_ERROR","message":"Business validation error","errors":[)"
         R"({"code":"DUPLICATE_SUBMISSION","message":"The VAT return was already submitted."}]})",
         "HMRC already holds a return for this period. A return cannot be sent twice: "
         "corrections go through HMRC's error-correction process."},
        {"not authorised", 403,
         R"({"code":"CLIENT_OR_AGENT_NOT_AUTHORISED","message":"The client and/or agent is not )"
         R"(authorised."})",
         "This VAT number is not linked to the HMRC account that granted authority: authorise "
         "again with the business's own Government Gateway login."},
        {"obligations date check", 400, R"({"statusCode":400,"message":"INVALID_DATE_RANGE"})",
         "The dates do not make a valid range: the start must be before the end, at most one "
         "year apart."},
        {"oauth", 400,
         R"({"error":"invalid_grant","error_description":"refresh_token is invalid"})",
         "The program's authority has expired or was withdrawn: authorise the program again."},
        {"status alone", 503, "",
         "HMRC's service is not available at the moment: try again later."},
        {"throttled without a body", 429, "",
         "HMRC is receiving too many requests from this program: wait a minute and try again."},
        {"unknown code keeps to the status", 500, R"({"code":"SOMETHING_NEW","message":"x"})",
         "HMRC's service had a fault: try again later. Before sending a return again, download "
         "the obligations to see whether HMRC received it."},
        {"nothing known", 418, R"({"code":"SOMETHING_NEW","message":"x"})", ""},
        {"not json", 400, "<html>bad gateway</html>", ""},
        {"unexpected fields", 403,
         R"({"extra":{"nested":[1,2]},"code":"INVALID_SCOPE","more":"x","path":7})",
         "The authority granted does not cover this action: authorise again and allow both "
         "viewing and submitting VAT information."},
    };
    for (const Case& c : cases) {
        // AdviceForReply takes the body as received; each mismatch is reported under its case
        // name.
        EXPECT_EQ(orvane::AdviceForReply(c.status, c.body), c.advice) << c.name;
    }
}

// RetryWaitSeconds reads Retry-After from the raw header block. The header name matches in any
// case, with or without a space after the colon.
TEST(Advice, RetryWaitFromRetryAfter) {
    struct Case {
        const char* headers;
        // A plain number from 0 to 5 is kept. 120, and a value too large for any integer type, are
        // both capped at 5. A date, a negative number, a header whose name only ends in
        // Retry-After, no header, or no text at all give 1.
        int seconds;
    } cases[] = {
        {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 2\r\n\r\n", 2},
        {"HTTP/1.1 503 Service Unavailable\r\nretry-after:0\r\n\r\n", 0},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\n\r\n", 5},
        {"HTTP/1.1 503 x\r\nRetry-After: 99999999999999999999\r\n", 5},
        {"HTTP/1.1 503 x\r\nRetry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", 1},
        {"HTTP/1.1 503 x\r\nRetry-After: -3\r\n", 1},
        {"HTTP/1.1 429 x\r\nX-Retry-After: 3\r\n", 1},
        {"HTTP/1.1 429 x\r\n\r\n", 1},
        {"", 1},
    };
    // The header text is streamed so a failure shows which block was read.
    for (const Case& c : cases)
        EXPECT_EQ(orvane::RetryWaitSeconds(c.headers), c.seconds) << c.headers;
}

// The status bar keeps HMRC's text; the box adds the advice; without advice nothing is added.
TEST(Advice, ShownInTheErrorBoxOnly) {
    // ui.status and ui.boxes record, in order, what reached the status bar and the error box. The
    // first two calls run with the main window present.
    RecordingUi ui;
    // The message goes in as narrow text and is recorded as wide text, its leading tab kept
    // unchanged in both places.
    orvane::ShowErrorWithAdvice("\tError 403, VRN_INVALID", "Correct the VAT number.");
    EXPECT_THAT(ui.status, ElementsAre(L"\tError 403, VRN_INVALID"));
    // The box joins the message and the advice with one blank line between them.
    EXPECT_THAT(ui.boxes, ElementsAre(L"\tError 403, VRN_INVALID\n\nCorrect the VAT number."));

    // Both records are cleared so that each part checks only its own call.
    ui.status.clear();
    ui.boxes.clear();
    // With empty advice the status bar still gets the message, but no box opens at all.
    orvane::ShowErrorWithAdvice("\tError 403", "");
    EXPECT_THAT(ui.status, ElementsAre(L"\tError 403"));
    EXPECT_TRUE(ui.boxes.empty());

    // Without a main window the one box carries both.
    ui.status.clear();
    // Only status needed clearing: the empty-advice call above left boxes empty, as checked.
    ui.mainWindow = false;
    orvane::ShowErrorWithAdvice("\tError 403, VRN_INVALID", "Correct the VAT number.");
    // Without a main window nothing is written to a status bar. The box text is then identical to
    // the case with a window, message and advice together.
    EXPECT_TRUE(ui.status.empty());
    EXPECT_THAT(ui.boxes, ElementsAre(L"\tError 403, VRN_INVALID\n\nCorrect the VAT number."));
}

}  // namespace
}  // namespace orvane_test
