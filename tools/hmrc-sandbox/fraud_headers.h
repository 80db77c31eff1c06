// Validation of HMRC's fraud-prevention headers for the DESKTOP_APP_DIRECT connection method,
// as HMRC's Test Fraud Prevention Headers API reports it.
#pragma once

#include <httplib.h>

#include "http_util.h"

namespace sandbox {

// The validation reply for the request's headers: {"specVersion","code","message",
// "errors"?, "warnings"?}. code is VALID_HEADERS, POTENTIALLY_INVALID_HEADERS (warnings
// only) or INVALID_HEADERS (at least one error); header names in lower case.
OrderedJson ValidateFraudHeaders(const httplib::Headers& headers);

}  // namespace sandbox
