// Validation of a submitted VAT return body, level by level as HMRC's VAT API checks it.
#pragma once

#include <string>
#include <string_view>

#include "http_util.h"

namespace sandbox {

struct ReturnCheck {
    int status = 0;  // 0: valid; otherwise the status to answer with `error`
    OrderedJson error;
    // When valid: the ten figures as submitted (finalised dropped) and what the sandbox
    // needs of them.
    OrderedJson figures;
    std::string periodKey;
    long long totalVatDuePence = 0;
    long long vatReclaimedPence = 0;
    long long netVatDuePence = 0;
};

// Checks the JSON body: fields (all collected; mandatory, numeric, period key, amounts),
// then the sums, then the declaration. The VRN is the caller's check.
ReturnCheck ValidateReturn(std::string_view body);

// True when text is a period key: four characters of '#', digits and capital letters.
bool ValidPeriodKey(std::string_view text);

}  // namespace sandbox
