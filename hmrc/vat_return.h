// Filing a VAT return: the nine boxes of the return being prepared (Values) go to HMRC for the
// earliest open obligation of the period history, after the user has confirmed HMRC's legal
// declaration. Viewing a filed return is Interface::ViewReturn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "hmrc/dialog_controls.h"
#include "hmrc/interface.h"
#include "settings/settings.h"

namespace orvane {

// Submits Values through client. controls are those of the sandbox's "VAT Submission Settings"
// dialog (test-scenario choice, period key text); count 0 means no dialog. Outside the sandbox
// the period is the first open obligation of the history, which becomes fulfilled (received
// today, Values' sent date today, settings saved). True only when HMRC accepted the return;
// on false the reason has been shown ("There are no OPEN Vat Periods.", "VAT Submission
// Abandoned", or the transport's message) and nothing was recorded.
bool SubmitVatReturn(Interface& client, int count, const DialogControl* controls);

// The same through the process's client (GlobalInterface()).
bool SubmitVatReturn(int count, const DialogControl* controls);

// The JSON body of a submission for periodKey (JSON-escaped) and the boxes of values: boxes 1 to
// 4 with pence, box 5 as its absolute value, boxes 6 to 9 as whole pounds. Written into out (size
// bytes, always terminated); false when it did not fit.
bool ComposeReturnBody(char* out, std::size_t size, std::string_view periodKey,
                       const VatReturnValues& values);

// An API path from format, whose "%s" placeholders take the VAT number and then (when given) a
// period key or charge reference. Each value is percent-encoded as one path segment, so that no
// value can change which resource is asked for ("A/B?C" stays one segment).
std::string VatApiPath(const char* format, const char* vrn, const char* key = nullptr);

// The period key typed in the sandbox dialog as it is sent: each character beyond ASCII becomes
// "_", and the text is cut to its first 21 characters. The body escapes what is left.
std::string SandboxPeriodKey(std::string_view typed);

}  // namespace orvane
