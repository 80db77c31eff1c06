// The canned data of HMRC's Gov-Test-Scenario values for the VAT endpoints.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "http_util.h"
#include "util.h"

namespace sandbox {

struct LiabilityItem {
    Day from = 0;
    Day to = 0;
    std::string type;
    double originalAmount = 0;
    double outstandingAmount = 0;
    Day due = 0;
};

struct PaymentItem {
    double amount = 0;
    Day received = 0;  // 0: HMRC sent no received date
};

// Obligations of an obligations scenario; false when the name is not one ("NOT_FOUND" is
// handled by the caller).
bool ScenarioObligations(const std::string& scenario, std::vector<Obligation>* out);
// Every obligations scenario name the sandbox knows, "NOT_FOUND" included.
std::vector<std::string> ObligationScenarios();

bool ScenarioLiabilities(const std::string& scenario, std::vector<LiabilityItem>* out);
bool ScenarioPayments(const std::string& scenario, std::vector<PaymentItem>* out);

// The penalties document of a penalties scenario ("DEFAULT" is HMRC's full example);
// false when the name is not one.
bool ScenarioPenalties(const std::string& scenario, OrderedJson* out);
// True when the charge reference appears in one of the penalties documents.
bool KnownChargeReference(const std::string& reference);
// The financial details HMRC's example gives for a charge.
OrderedJson FinancialDetails(const std::string& reference);

// A JSON amount: whole numbers without a fraction, as HMRC writes them.
OrderedJson AmountJson(double amount);
// Amounts in pence as a JSON number of pounds.
OrderedJson PenceJson(long long pence);

}  // namespace sandbox
