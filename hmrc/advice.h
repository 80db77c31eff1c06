// HMRC's error codes in plain words: for every code the VAT API and its OAuth service answer,
// what the user should do next. The status bar and the log keep HMRC's own text; the error box
// adds the advice underneath it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// One row of the advice table: HMRC's code exactly as it arrives (the VAT API's codes are upper
// case, OAuth's lower case) and the next step in plain English.
struct ErrorAdvice {
    const char* Code;
    const char* Advice;
};

// Every row of the table, one per code.
std::span<const ErrorAdvice> ErrorAdviceTable();

// The advice for code (compared exactly), or "" when the table has none.
std::string_view AdviceForCode(std::string_view code);

// The box of a submitted field in the user's words, by the JSON path HMRC names in a field
// error ("/vatReclaimedCurrPeriod" gives "Box 4, VAT reclaimed"); "" for an unknown path.
std::string_view BoxForPath(std::string_view path);

// The advice for an error reply: the codes of its "errors" list (field errors of INVALID_REQUEST
// name the box: "Box 4, VAT reclaimed: at most 2 decimal places"), else its top-level "code" or
// OAuth "error", else the advice for status alone (401, 429, 500, 502, 503, 504). Several
// lines are joined by "\n"; "" when nothing fits.
std::string AdviceForReply(std::int32_t status, std::string_view body);

// How long to wait before asking once more after a 429 or 503 reply with the raw header block
// headers: its Retry-After in seconds, at most 5; 1 when it names no number of seconds.
int RetryWaitSeconds(std::string_view headers);

// True when an error reply names DUPLICATE_SUBMISSION: HMRC already holds a return for the period.
bool IsDuplicateSubmission(std::string_view body);

// Shows an HMRC error: text goes where ShowMessage puts an error (the status bar, or the box
// while there is no main window); with advice, the error box shows text and then advice.
void ShowErrorWithAdvice(std::string_view text, std::string_view advice);

// Advice of a failed token request, kept for the box that asks for a new authorisation
// (the token reply itself gets no box of its own). Take returns it and forgets it.
void NoteTokenAdvice(std::string advice);
std::string TakeTokenAdvice();

}  // namespace orvane
