/*
 * Turns HMRC error replies into advice lines for the user. AdviceForReply walks every "code" in a
 * reply body through ScanJsonValue, pairs it with a "path" of the same error object, and prefers a
 * box-specific problem over the general table advice. It falls back in turn on a leading container
 * code, then on an "error" or "message" value, then on the HTTP status. RetryWaitSeconds and
 * IsDuplicateSubmission read other parts of a reply, and ShowErrorWithAdvice shows a message with
 * its advice. NoteTokenAdvice and TakeTokenAdvice hand one advice string from one caller to
 * another through a file-level string.
 */
#include "hmrc/advice.h"

#include <array>
#include <vector>

#include "hmrc/json_scan.h"
#include "report/user_interface.h"

namespace orvane {

namespace {

// Lookups compare codes exactly and case-sensitively, and the first matching row wins, so
// "INVALID_SCOPE" and "invalid_scope" are separate rows with their own advice.
constexpr ErrorAdvice kAdvice[] = {
    // ---- The VAT API: who and what ----
    {"VRN_INVALID",
     "The VAT number is not a valid 9-digit VAT registration number: correct it in the HMRC "
     "settings and try again."},
    {"CLIENT_OR_AGENT_NOT_AUTHORISED",
     "This VAT number is not linked to the HMRC account that granted authority: authorise again "
     "with the business's own Government Gateway login."},
    {"INVALID_CREDENTIALS",
     "HMRC did not accept the program's authority (it may have expired or been withdrawn): "
     "authorise the program again."},
    {"MISSING_CREDENTIALS",
     "The request reached HMRC without the program's authority: authorise the program again."},
    {"INVALID_SCOPE",
     "The authority granted does not cover this action: authorise again and allow both viewing "
     "and submitting VAT information."},
    {"ACCEPT_HEADER_INVALID",
     "HMRC did not accept the version of its service this program asks for: install an update "
     "of the program or tell its supplier."},
    {"RULE_INCORRECT_GOV_TEST_SCENARIO",
     "The sandbox does not know the test scenario chosen: pick another one or leave it empty."},
    // ---- Data asked for ----
    {"NOT_FOUND",
     "HMRC holds nothing for what was asked: check the dates and the VAT number; for a new "
     "business there may be nothing yet."},
    {"MATCHING_RESOURCE_NOT_FOUND",
     "HMRC holds no charge with this reference: download the penalties again and pick a charge "
     "from the list."},
    {"DATE_RANGE_TOO_LARGE",
     "HMRC keeps these records for four years only: ask for a period within the last four "
     "years."},
    {"INVALID_DATE_RANGE",
     "The dates do not make a valid range: the start must be before the end, at most one year "
     "apart."},
    {"INVALID_DATE_FROM", "The start date is missing or not a valid date: choose a start date."},
    {"INVALID_DATE_TO", "The end date is missing or not a valid date: choose an end date."},
    {"INVALID_STATUS",
     "The status chosen is not one HMRC knows: choose open, fulfilled or all obligations."},
    {"MISSING_DATE_RANGE", "Fulfilled obligations can only be listed for dates: choose a range."},
    {"DATE_FROM_INVALID",
     "The start date is missing, not a valid date or before 6 April 2016: choose a later start "
     "date."},
    {"DATE_TO_INVALID",
     "The end date is missing, not a valid date or in the future: choose today or an earlier "
     "date."},
    {"DATE_RANGE_INVALID",
     "The dates do not make a valid range: the start must be before the end, less than one year "
     "apart."},
    {"CHARGE_REFERENCE_INVALID",
     "The charge reference is not one HMRC issues: pick a charge from the penalties display."},
    {"PERIOD_KEY_INVALID",
     "The period key is not valid: download the obligations again and submit for an open "
     "period."},
    // ---- Submitting a return ----
    {"TAX_PERIOD_NOT_ENDED",
     "This VAT period has not ended yet: submit the return after the period's end date."},
    {"DUPLICATE_SUBMISSION",
     "HMRC already holds a return for this period. A return cannot be sent twice: corrections go "
     "through HMRC's error-correction process."},
    {"NOT_FINALISED",
     "HMRC needs the declaration that the return is final: submit again and confirm the "
     "declaration."},
    {"INVALID_REQUEST",
     "HMRC could not accept the request as sent: check the figures of the return and try again; "
     "if it happens again, tell the program's supplier."},
    {"BUSINESS_ERROR", "HMRC refused the return for a business reason: see HMRC's message."},
    {"MANDATORY_FIELD_MISSING", "A box of the return was missing: fill in all nine boxes."},
    {"INVALID_NUMERIC_VALUE", "A box of the return was not a number: correct the figures."},
    {"INVALID_MONETARY_AMOUNT",
     "An amount was out of range or had more than 2 decimal places: correct the figures."},
    {"INVALID_BOOLEAN_VALUE", "The return's declaration was not sent properly: submit again."},
    {"VAT_TOTAL_VALUE",
     "Box 3 must be the sum of boxes 1 and 2: correct the figures and submit again."},
    {"VAT_NET_VALUE",
     "Box 5 must be the difference between boxes 3 and 4: correct the figures and submit "
     "again."},
    // ---- HMRC's service ----
    {"MESSAGE_THROTTLED_OUT",
     "HMRC is receiving too many requests from this program: wait a minute and try again."},
    {"SERVER_ERROR", "HMRC's service is not available at the moment: try again later."},
    {"SCHEDULED_MAINTENANCE", "HMRC's service is down for planned maintenance: try again later."},
    {"INTERNAL_SERVER_ERROR",
     "HMRC's service had a fault: try again later. Before sending a return again, download the "
     "obligations to see whether HMRC received it."},
    {"BAD_GATEWAY", "HMRC's service could not be reached behind its gateway: try again later."},
    {"GATEWAY_TIMEOUT",
     "HMRC's service did not answer in time: try again later. Before sending a return again, "
     "download the obligations to see whether HMRC received it."},
    // ---- HMRC's OAuth service ----
    {"invalid_request",
     "HMRC refused the request as sent: try again; if it happens again, check the redirect "
     "addresses registered for the application or tell the program's supplier."},
    {"invalid_client",
     "HMRC does not recognise the program's client id or secret: check the installation's "
     "credentials (Orvane_Install.ini)."},
    {"invalid_grant",
     "The program's authority has expired or was withdrawn: authorise the program again."},
    {"invalid_scope",
     "HMRC refused the permissions asked for: check that the application is subscribed to the "
     "VAT (MTD) API."},
    {"unauthorized_client",
     "The application is not allowed this kind of authorisation: check its settings on HMRC's "
     "Developer Hub."},
    {"unsupported_grant_type",
     "HMRC refused the kind of authorisation asked for: install an update of the program."},
    {"unsupported_response_type",
     "HMRC refused the kind of authorisation asked for: install an update of the program."},
    {"access_denied",
     "Authority was not granted in the browser: authorise again and choose to grant authority."},
    {"USER_DENIED_AUTHORIZATION",
     "Authority was not granted in the browser: authorise again and choose to grant authority."},
    {"server_error", "HMRC's sign-in service had a fault: try again later."},
    {"temporarily_unavailable", "HMRC's sign-in service is busy: try again in a few minutes."},
};

// The advice for a reply that names no code of the table.
constexpr struct {
    // Compared for equality with the status of the reply, and only when nothing in the body gave
    // advice.
    std::int32_t Status;
    // Must be a code of kAdvice: one that is not gives empty advice, which AddLine drops.
    const char* Code;
} kStatusCodes[] = {
    {401, "INVALID_CREDENTIALS"}, {429, "MESSAGE_THROTTLED_OUT"}, {500, "INTERNAL_SERVER_ERROR"},
    {502, "BAD_GATEWAY"},         {503, "SERVER_ERROR"},          {504, "GATEWAY_TIMEOUT"},
};

// Maps the JSON path of a field of a return to the name shown to the user; Number is 0 for the
// period key and 10 for the declaration, outside the monetary ranges that FieldProblem checks.
struct Box {
    const char* Path;
    const char* Name;
    int Number;
};

constexpr Box kBoxes[] = {
    {"/periodKey", "The period key", 0},
    {"/vatDueSales", "Box 1, VAT due on sales", 1},
    {"/vatDueAcquisitions", "Box 2, VAT due on EU acquisitions", 2},
    {"/totalVatDue", "Box 3, total VAT due", 3},
    {"/vatReclaimedCurrPeriod", "Box 4, VAT reclaimed", 4},
    {"/netVatDue", "Box 5, net VAT due", 5},
    {"/totalValueSalesExVAT", "Box 6, total sales", 6},
    {"/totalValuePurchasesExVAT", "Box 7, total purchases", 7},
    {"/totalValueGoodsSuppliedExVAT", "Box 8, goods supplied to the EU", 8},
    {"/totalAcquisitionsExVAT", "Box 9, goods acquired from the EU", 9},
    {"/finalised", "The declaration", 10},
};

// Matches the whole path exactly, leading slash included, so "vatDueSales" without it gives
// nullptr.
const Box* FindBox(std::string_view path) {
    for (const Box& box : kBoxes) {
        if (path == box.Path) return &box;
    }
    return nullptr;
}

// What is wrong with a box, by the code of its field error; "" when the code says no more than
// its table advice.
std::string FieldProblem(std::string_view code, const Box& box) {
    if (code == "MANDATORY_FIELD_MISSING") return "missing";
    if (code == "INVALID_NUMERIC_VALUE") return "must be a number";
    if (code == "PERIOD_KEY_INVALID") return "must be 4 letters, digits or #";
    if (code == "INVALID_BOOLEAN_VALUE") return "must be confirmed";
    if (code == "VAT_TOTAL_VALUE") return "must be box 1 plus box 2";
    if (code == "VAT_NET_VALUE") return "must be the difference between boxes 3 and 4";
    // The monetary rule depends on the box: INVALID_MONETARY_AMOUNT on box 7 gives "whole pounds
    // only", while on box 0 or 10 it falls through to "" and the caller uses the table advice
    // instead.
    if (code == "INVALID_MONETARY_AMOUNT") {
        if (box.Number >= 1 && box.Number <= 4) return "at most 2 decimal places";
        if (box.Number == 5) return "at most 2 decimal places, not negative";
        if (box.Number >= 6 && box.Number <= 9) return "whole pounds only";
    }
    return "";
}

// The codes are container codes when inner errors follow them.
bool IsContainer(std::string_view code) {
    // Only the first code of a reply, and only before any line has been added, is held back as a
    // container.
    return code == "INVALID_REQUEST" || code == "BUSINESS_ERROR";
}

// Empty lines, which come from codes missing from the table, and exact repeats are dropped; the
// first-seen order is kept.
void AddLine(std::vector<std::string>& lines, std::string line) {
    if (line.empty()) return;
    for (const std::string& have : lines) {
        if (have == line) return;
    }
    lines.push_back(std::move(line));
}

// Holds at most one pending advice string, set by NoteTokenAdvice and emptied by TakeTokenAdvice.
std::string g_tokenAdvice;

}  // namespace

std::span<const ErrorAdvice> ErrorAdviceTable() { return kAdvice; }

// The returned views point into the static table, so they stay valid after the call; an unknown
// code gives an empty view.
std::string_view AdviceForCode(std::string_view code) {
    for (const ErrorAdvice& row : kAdvice) {
        if (code == row.Code) return row.Advice;
    }
    return {};
}

// Empty view when the path names no known field.
std::string_view BoxForPath(std::string_view path) {
    const Box* box = FindBox(path);
    return box != nullptr ? std::string_view(box->Name) : std::string_view();
}

std::string AdviceForReply(std::int32_t status, std::string_view body) {
    std::vector<std::string> lines;
    std::string_view containerCode;
    // Each "code" with the "path" of the same error object, if any, before the next "code".
    std::size_t at = 0;
    JsonValueMatch code;
    // Each pass resumes just after the previous code's value, so nested inner errors are visited
    // in body order.
    while (ScanJsonValue(body, at, "\"code\"", code)) {
        at = code.EndOffset();
        JsonValueMatch next;
        // The next code's key bounds the search for this error's path; with no later code, the end
        // of the body is the bound.
        const std::size_t nextCode =
            ScanJsonValue(body, at, "\"code\"", next) ? next.KeyOffset : body.size();
        JsonValueMatch path;
        // The path scan starts at the same offset, so a path that belongs only to a later error
        // lies past nextCode and is rejected, leaving hasPath false.
        const bool hasPath = ScanJsonValue(body, at, "\"path\"", path) && path.KeyOffset < nextCode;
        // For
        // {"code":"INVALID_REQUEST","errors":[{"code":"VAT_TOTAL_VALUE","path":"/totalVatDue"}]}
        // the first code is held back and the result is "Box 3, total VAT due: must be box 1 plus
        // box 2".
        if (IsContainer(code.Value) && containerCode.empty() && lines.empty()) {
            containerCode = code.Value;
            continue;
        }
        // With no path, an unknown path, or a code that FieldProblem leaves empty, the table
        // advice for the code is used instead.
        const Box* box = hasPath ? FindBox(path.Value) : nullptr;
        std::string problem = box != nullptr ? FieldProblem(code.Value, *box) : std::string();
        if (!problem.empty()) {
            AddLine(lines, std::string(box->Name) + ": " + problem);
        } else {
            AddLine(lines, std::string(AdviceForCode(code.Value)));
        }
    }
    // The container's own advice is given only when none of the inner codes produced a line, for
    // example when all of them are missing from the table.
    if (lines.empty() && !containerCode.empty())
        AddLine(lines, std::string(AdviceForCode(containerCode)));
    if (lines.empty()) {
        // OAuth names its code "error"; the date checks of the obligations put it in "message".
        std::string_view value;
        // A single value under "error", else under "message", is looked up as a code; text that is
        // not a table code gives nothing.
        if (ScanJsonValue(body, "\"error\"", value) || ScanJsonValue(body, "\"message\"", value))
            AddLine(lines, std::string(AdviceForCode(value)));
    }
    if (lines.empty()) {
        // Reached only when the body gave nothing: status 503 with an empty body gives the
        // SERVER_ERROR advice, and a status missing from kStatusCodes gives "".
        for (const auto& row : kStatusCodes) {
            if (row.Status == status) AddLine(lines, std::string(AdviceForCode(row.Code)));
        }
    }
    // Lines are joined by '\n' with no trailing newline; the result is empty when no advice was
    // found.
    std::string advice;
    for (const std::string& line : lines) {
        if (!advice.empty()) advice += '\n';
        advice += line;
    }
    return advice;
}

int RetryWaitSeconds(std::string_view headers) {
    constexpr std::string_view kName = "retry-after:";
    std::size_t at = 0;
    // Each line is taken up to '\n'; the name must start the line, so a line with leading
    // whitespace does not match.
    while (at < headers.size()) {
        std::size_t end = headers.find('\n', at);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(at, end - at);
        at = end + 1;
        if (line.size() < kName.size()) continue;
        bool same = true;
        // Compares the name ASCII case-insensitively by lowering only the header's letters, since
        // kName is already lowercase.
        for (std::size_t i = 0; i < kName.size() && same; ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == kName[i];
        }
        if (!same) continue;
        line.remove_prefix(kName.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        int seconds = 0;
        std::size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            // Growth stops once the value reaches 5, so long digit strings cannot overflow: "120"
            // gives 1, then 12, then stays 12, and is capped to 5 below.
            if (seconds < 5) seconds = seconds * 10 + (line[digits] - '0');
            ++digits;
        }
        std::string_view rest = line.substr(digits);
        while (!rest.empty() &&
               (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r'))
            rest.remove_prefix(1);
        // Trailing spaces, tabs and the '\r' of CRLF are allowed after the digits; anything else,
        // such as a date, gives 1.
        if (digits == 0 || !rest.empty()) return 1;  // an HTTP date, or no number at all
        // The result is always between 0 and 5; "0" gives 0, and a header that is absent gives 1.
        return seconds > 5 ? 5 : seconds;
    }
    return 1;
}

bool IsDuplicateSubmission(std::string_view body) {
    std::size_t at = 0;
    JsonValueMatch code;
    // Every code is checked, nested ones included, so a duplicate inside a container error is
    // found too.
    while (ScanJsonValue(body, at, "\"code\"", code)) {
        if (code.Value == "DUPLICATE_SUBMISSION") return true;
        at = code.EndOffset();
    }
    return false;
}

// With no advice only the text is shown; with advice and a main window, the message gets the text
// and the error box gets the text, a blank line and the advice; otherwise the message carries
// both.
void ShowErrorWithAdvice(std::string_view text, std::string_view advice) {
    UserInterface* ui = InstalledUserInterface();
    if (advice.empty()) {
        ShowMessage(text, true);
        return;
    }
    std::string boxed(text);
    boxed.append("\n\n").append(advice);
    if (ui != nullptr && ui->HasMainWindow()) {
        ShowMessage(text, true);
        ui->ShowErrorBox(WidenUtf8(boxed));
    } else {
        ShowMessage(std::string_view(boxed), true);
    }
}

// Replaces any note not yet taken.
void NoteTokenAdvice(std::string advice) { g_tokenAdvice = std::move(advice); }

// The swap leaves the stored string empty, so each note is taken once and a second call returns
// "".
std::string TakeTokenAdvice() {
    std::string advice;
    advice.swap(g_tokenAdvice);
    return advice;
}

}  // namespace orvane
