// Returns whose fate is not known, and returns HMRC already holds. A submission whose reply never
// came (a time-out or dropped connection after the body went out, a 5xx reply) leaves its period
// "in doubt": a file "<period>.pending" in the receipts folder, holding the receipt as far as it
// is known (the body sent, the period). The next obligations download and any new submission of
// that period ask HMRC first, so a return is never sent twice and never lost.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hmrc/interface.h"
#include "hmrc/receipts.h"
#include "settings/settings.h"

namespace orvane {

// The text the user gets when a submission's outcome is unknown.
inline constexpr char kInDoubtText[] =
    "HMRC may have received this return; the program will check before you send it again";
// The caption of the box that explains a duplicate submission.
inline constexpr char kDuplicateText[] = "HMRC already holds a return for this period";

// Marks the period of pending (a receipt without HMRC's reply) in doubt; replaces an earlier mark
// of the same period. False (logged) when the mark could not be written.
bool MarkInDoubt(const Settings& s, const Receipt& pending);
// True when periodKey is marked in doubt.
bool IsInDoubt(const Settings& s, std::string_view periodKey);
// Every return in doubt (readable marks only).
std::vector<Receipt> ReturnsInDoubt(const Settings& s);
// Removes the mark of periodKey, if any.
void ClearDoubt(const Settings& s, std::string_view periodKey);

// After a submission that HMRC did not accept: a missing reply or a 5xx marks the period in doubt
// and says so; DUPLICATE_SUBMISSION is explained (ExplainDuplicate). body is what was sent.
void AfterFailedSubmission(Interface& client, std::string_view periodKey, VatPeriod* period,
                           std::string_view body);

// HMRC already holds a return for periodKey: fetches it, marks the period fulfilled (saved) and
// shows kDuplicateText with the filed figures beside the prepared ones.
void ExplainDuplicate(Interface& client, std::string_view periodKey, VatPeriod* period);

// After an obligations download: each period in doubt that the history shows fulfilled is
// recorded as filed (its receipt confirmed from HMRC's data); one shown open is cleared.
void ResolveDoubts(Interface& client);

// Before a new submission of periodKey: true when it may go on (no doubt, or HMRC has no return
// for it). A period in doubt first offers the check; declined, or HMRC has the return (then
// recorded as filed), or the check failed: false and nothing is sent.
bool CheckBeforeResubmission(Interface& client, std::string_view periodKey, VatPeriod* period);

}  // namespace orvane
