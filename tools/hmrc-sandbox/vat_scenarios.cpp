/*
 * Holds HMRC's canned test data for the VAT endpoints, plus the JSON number helpers they share.
 * Obligation scenarios come from Periods, which lays out consecutive periods from fixed start
 * dates, with the earliest ones filed. The _2018_19 liability and payment variants shift the base
 * data forward a year. Penalty documents are either HMRC example files or assembled from the kLate
 * table. KnownChargeReference gathers, once, every charge reference those documents contain, and
 * FinancialDetail accepts only those.
 */
#include "vat_scenarios.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace sandbox {

namespace {

// Parses one of this file's fixed date literals.
Day D(const char* text) {
    Day day = 0;
    ParseIsoDate(text, &day);
    return day;
}

// Due a month after the day following the end, plus six days. An end of 2017-03-31 gives
// 2017-04-01, then 2017-05-01, then 2017-05-07.
Day DueAfter(Day end) { return AddMonths(end + 1, 1) + 6; }

// Consecutive periods of `months` months from `first`; the first `fulfilled` of them filed a
// day before they were due, the rest open.
std::vector<Obligation> Periods(Day first, int months, const std::vector<std::string>& keys,
                                size_t fulfilled) {
    std::vector<Obligation> out;
    Day start = first;
    for (size_t i = 0; i < keys.size(); ++i) {
        Obligation obligation;
        obligation.periodKey = keys[i];
        obligation.start = start;
        // The end is the day before the same day `months` later. Start 2017-01-01 with months 3
        // gives an end of 2017-03-31 and a due date of 2017-05-07.
        obligation.end = AddMonths(start, months) - 1;
        obligation.due = DueAfter(obligation.end);
        // Filed periods are received a day before they are due. Open ones get 0, which
        // ObligationJson writes as status O.
        obligation.received = i < fulfilled ? obligation.due - 1 : 0;
        out.push_back(obligation);
        // Each start is the day after the previous end, so the periods follow one another without
        // gaps.
        start = obligation.end + 1;
    }
    return out;
}

// One letter per month, starting 18AD; twelve months run from 18AD to 18AO.
std::vector<std::string> MonthlyKeys(size_t count) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i)
        keys.push_back(std::string("18A") + static_cast<char>('D' + i));
    return keys;
}

// Numbered from one: 18A1, 18A2 and so on.
std::vector<std::string> QuarterlyKeys(size_t count) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back("18A" + std::to_string(i + 1));
    return keys;
}

// Zero-pads to two digits (1 becomes "01") to build the numbered scenario names.
std::string TwoDigits(int value) {
    char text[8];
    snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The same calendar day a year on; 29 February clamps to 28 February.
Day ShiftYear(Day day) { return AddMonths(day, 12); }

// ---- penalties -------------------------------------------------------------------------

struct Late {  // one late return behind a late-submission penalty
    // Dates kept as ISO text and copied into the JSON as they stand.
    const char* start;
    const char* end;
    const char* due;
    const char* received;
};

// Wraps the single late return in a one-element array.
OrderedJson LateSubmissions(const std::string& id, const Late& late) {
    OrderedJson item;
    item["lateSubmissionID"] = id;
    item["taxReturnStatus"] = "Fulfilled";
    item["taxPeriodStartDate"] = late.start;
    item["taxPeriodEndDate"] = late.end;
    item["taxPeriodDueDate"] = late.due;
    item["returnReceiptDate"] = late.received;
    return OrderedJson::array({item});
}

// The penalty number is "0000" followed by the number, so 1 gives "00001". The lateSubmissionID is
// 1054500 + 100 × number, e.g. 1054600 for the first. Charge fields appear only when a reference
// is given, and fall due on the late return's receipt date.
OrderedJson LspEntry(int number, const char* category, const char* created, const char* expires,
                     const Late& late, const char* chargeReference, double charge) {
    OrderedJson entry;
    entry["penaltyNumber"] = "0000" + std::to_string(number);
    entry["penaltyOrder"] = std::to_string(number);
    entry["penaltyCategory"] = category;
    entry["penaltyStatus"] = "active";
    entry["penaltyCreationDate"] = created;
    entry["penaltyExpiryDate"] = expires;
    entry["communicationsDate"] = created;
    entry["lateSubmissions"] = LateSubmissions(std::to_string(1054500 + number * 100), late);
    if (chargeReference) {
        entry["chargeReference"] = chargeReference;
        entry["chargeAmount"] = AmountJson(charge);
        entry["chargeOutstandingAmount"] = AmountJson(charge);
        entry["chargeDueDate"] = late.received;
    }
    return entry;
}

// Five late quarterly returns, indexed by entry. Entries must number at most five: this is the
// length of this table and of both arrays in LateSubmissionPenalty.
const Late kLate[] = {
    {"2023-04-01", "2023-06-30", "2023-08-07", "2023-08-15"},
    {"2023-07-01", "2023-09-30", "2023-11-07", "2023-11-13"},
    {"2023-10-01", "2023-12-31", "2024-02-07", "2024-02-15"},
    {"2024-01-01", "2024-03-31", "2024-05-07", "2024-05-20"},
    {"2024-04-01", "2024-06-30", "2024-08-07", "2024-08-12"},
};

// Late-submission penalties: `points` points, then the threshold penalty and further
// charges (each of 200) when there are more entries than the threshold allows.
OrderedJson LateSubmissionPenalty(int entries, double* chargeTotal) {
    // Parallel to kLate by index; only the fourth and fifth entries carry a charge reference.
    const char* expiries[] = {"2025-09-01", "2025-12-01", "2026-03-01", "2026-06-01", "2026-09-01"};
    const char* references[] = {nullptr, nullptr, nullptr, "XS198765432109", "XS212345678901"};
    OrderedJson details = OrderedJson::array();
    *chargeTotal = 0;
    for (int i = 0; i < entries; ++i) {
        // Entries one to three are points, the fourth is the threshold penalty and the fifth a
        // further charge; only the last two cost 200. Five entries therefore give a chargeTotal of
        // 400, and four entries give 200.
        const char* category = i < 3 ? "point" : (i == 3 ? "threshold" : "charge");
        double charge = i < 3 ? 0 : 200;
        *chargeTotal += charge;
        details.push_back(LspEntry(i + 1, category, kLate[i].received, expiries[i], kLate[i],
                                   references[i], charge));
    }
    OrderedJson summary;
    // Active points stop at the threshold of four, even with five entries.
    summary["activePenaltyPoints"] = entries < 4 ? entries : 4;
    summary["inactivePenaltyPoints"] = 0;
    summary["periodOfComplianceAchievement"] = "2026-09-30";
    summary["regimeThreshold"] = 4;
    summary["penaltyChargeAmount"] = AmountJson(*chargeTotal);
    OrderedJson lsp;
    lsp["summary"] = summary;
    lsp["details"] = details;
    return lsp;
}

// Arguments in order: late-submission total, penalised principal, posted late-payment total,
// estimated late-payment total.
OrderedJson Totalisations(double lsp, double principal, double posted, double estimate) {
    OrderedJson totals;
    totals["lateSubmissionPenaltyTotalValue"] = AmountJson(lsp);
    totals["penalisedPrincipalTotal"] = AmountJson(principal);
    totals["latePaymentPenaltyPostedTotal"] = AmountJson(posted);
    totals["latePaymentPenaltyEstimateTotal"] = AmountJson(estimate);
    return totals;
}

// HMRC's example late-payment penalties: an LPP1 (posted, 400) and an LPP2 (accruing).
OrderedJson ExampleLatePayments(bool withSecond) {
    OrderedJson lpp = ExampleJson("penalties.get.200.example-2.json")["latePaymentPenalty"];
    // Without the second penalty, element 1 of details is removed. The guard leaves a shorter or
    // missing list as it is.
    if (!withSecond && lpp.contains("details") && lpp["details"].size() > 1) {
        lpp["details"].erase(1);
    }
    return lpp;
}

// An unknown scenario, including DEFAULT and NO_PENALTIES, gives an empty object;
// ScenarioPenalties answers those two from example files before this is called.
OrderedJson BuildPenalties(const std::string& scenario) {
    OrderedJson doc = OrderedJson::object();
    double lspTotal = 0;
    if (scenario == "LATE_SUBMISSION") {
        // One to three entries carry no charges, so the totals stay zero.
        doc["totalisations"] = Totalisations(0, 0, 0, 0);
        doc["lateSubmissionPenalty"] = LateSubmissionPenalty(1, &lspTotal);
    } else if (scenario == "MULTIPLE_LATE_SUBMISSION_PENALTIES") {
        doc["totalisations"] = Totalisations(0, 0, 0, 0);
        doc["lateSubmissionPenalty"] = LateSubmissionPenalty(3, &lspTotal);
    } else if (scenario == "THRESHOLD_LATE_SUBMISSION_PENALTIES") {
        OrderedJson lsp = LateSubmissionPenalty(4, &lspTotal);
        doc["totalisations"] = Totalisations(lspTotal, 0, 0, 0);
        doc["lateSubmissionPenalty"] = lsp;
    } else if (scenario == "CHARGE_LATE_SUBMISSION_PENALTIES") {
        OrderedJson lsp = LateSubmissionPenalty(5, &lspTotal);
        doc["totalisations"] = Totalisations(lspTotal, 0, 0, 0);
        doc["lateSubmissionPenalty"] = lsp;
    } else if (scenario == "LATE_PAYMENT") {
        doc["totalisations"] = Totalisations(0, 10000, 400, 0);
        doc["latePaymentPenalty"] = ExampleLatePayments(false);
    } else if (scenario == "MULTIPLE_LATE_PAYMENT_PENALTIES") {
        doc["totalisations"] = Totalisations(0, 10000, 425.21, 30.68);
        doc["latePaymentPenalty"] = ExampleLatePayments(true);
    } else if (scenario == "MULTIPLE_PENALTIES") {
        // Two point entries, so lspTotal stays 0, combined with the two-entry late-payment
        // example.
        OrderedJson lsp = LateSubmissionPenalty(2, &lspTotal);
        doc["totalisations"] = Totalisations(lspTotal, 10000, 425.21, 30.68);
        doc["lateSubmissionPenalty"] = lsp;
        doc["latePaymentPenalty"] = ExampleLatePayments(true);
    }
    return doc;
}

// The names ScenarioPenalties accepts and KnownChargeReference scans. DEFAULT and NO_PENALTIES are
// listed even though they are answered before the loop.
const std::vector<std::string> kPenaltyScenarios = {
    "DEFAULT",
    "NO_PENALTIES",
    "LATE_SUBMISSION",
    "LATE_PAYMENT",
    "MULTIPLE_PENALTIES",
    "MULTIPLE_LATE_PAYMENT_PENALTIES",
    "MULTIPLE_LATE_SUBMISSION_PENALTIES",
    "THRESHOLD_LATE_SUBMISSION_PENALTIES",
    "CHARGE_LATE_SUBMISSION_PENALTIES",
};

// Walks objects and arrays depth first and takes the string value of any of the three reference
// keys. A reference key whose value is not a string is descended into instead.
void CollectReferences(const OrderedJson& json, std::vector<std::string>* out) {
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            if ((key == "chargeReference" || key == "penaltyChargeReference" ||
                 key == "principalChargeReference") &&
                value.is_string()) {
                out->push_back(value.get<std::string>());
            } else {
                CollectReferences(value, out);
            }
        }
    } else if (json.is_array()) {
        for (const auto& item : json) CollectReferences(item, out);
    }
}

}  // namespace

// Whole values below 1e15 in magnitude become integers, so 200.0 is written as 200; fractional
// values such as 425.21 stay doubles.
OrderedJson AmountJson(double amount) {
    if (std::fabs(amount) < 1e15 && amount == std::floor(amount)) {
        return static_cast<long long>(amount);
    }
    return amount;
}

// Exact pound amounts become integers: 250000 gives 2500, while 123456 gives the double 1234.56.
// The sign is kept, so -100 gives -1.
OrderedJson PenceJson(long long pence) {
    if (pence % 100 == 0) return pence / 100;
    return static_cast<double>(pence) / 100.0;
}

// 31 names in all. NOT_FOUND is accepted here, but ScenarioObligations has no branch for it;
// Obligations answers it before asking for data.
std::vector<std::string> ObligationScenarios() {
    std::vector<std::string> names = {
        "QUARTERLY_NONE_MET",  "QUARTERLY_ONE_MET",  "QUARTERLY_TWO_MET",
        "QUARTERLY_THREE_MET", "QUARTERLY_FOUR_MET", "MONTHLY_NONE_MET",
        "MONTHLY_ONE_MET",     "MONTHLY_TWO_MET",    "MONTHLY_THREE_MET"};
    for (int i = 1; i <= 12; ++i) names.push_back("MONTHLY_OBS_" + TwoDigits(i) + "_OPEN");
    names.push_back("MONTHLY_OBS_12_FULFILLED");
    for (int i = 1; i <= 4; ++i) names.push_back("QUARTERLY_OBS_" + TwoDigits(i) + "_OPEN");
    names.push_back("QUARTERLY_OBS_04_FULFILLED");
    names.push_back("MULTIPLE_OPEN_MONTHLY");
    names.push_back("MULTIPLE_OPEN_QUARTERLY");
    names.push_back("OBS_SPANS_MULTIPLE_YEARS");
    names.push_back("NOT_FOUND");
    return names;
}

bool ScenarioObligations(const std::string& scenario, std::vector<Obligation>* out) {
    // HMRC's captured 2017 data: quarters 18A1..18A4 and months 18AD..18AG.
    const char* quarterly[] = {"QUARTERLY_NONE_MET", "QUARTERLY_ONE_MET", "QUARTERLY_TWO_MET",
                               "QUARTERLY_THREE_MET", "QUARTERLY_FOUR_MET"};
    const char* monthly[] = {"MONTHLY_NONE_MET", "MONTHLY_ONE_MET", "MONTHLY_TWO_MET",
                             "MONTHLY_THREE_MET"};
    // QUARTERLY_N_MET lists N+1 quarters with the first N filed. FOUR_MET is the exception: four
    // quarters, all filed. With met 2, for example, 18A1..18A3 are listed and 18A1 and 18A2 are
    // received.
    for (size_t met = 0; met < 5; ++met) {
        if (scenario == quarterly[met]) {
            size_t count = met < 4 ? met + 1 : 4;
            *out = Periods(D("2017-01-01"), 3, QuarterlyKeys(count), met);
            return true;
        }
    }
    // Monthly scenarios follow the same pattern without a cap: MONTHLY_ONE_MET gives 18AD filed
    // and 18AE open.
    for (size_t met = 0; met < 4; ++met) {
        if (scenario == monthly[met]) {
            *out = Periods(D("2017-01-01"), 1, MonthlyKeys(met + 1), met);
            return true;
        }
    }
    // The 2018 scenarios HMRC describes but never published: the Nth period open, those
    // before it fulfilled; "FULFILLED" has every period of the year filed.
    for (size_t n = 1; n <= 12; ++n) {
        // MONTHLY_OBS_03_OPEN gives three months of 2018, the first two filed and the third open.
        if (scenario == "MONTHLY_OBS_" + TwoDigits(static_cast<int>(n)) + "_OPEN") {
            *out = Periods(D("2018-01-01"), 1, MonthlyKeys(n), n - 1);
            return true;
        }
    }
    if (scenario == "MONTHLY_OBS_12_FULFILLED") {
        *out = Periods(D("2018-01-01"), 1, MonthlyKeys(12), 12);
        return true;
    }
    for (size_t n = 1; n <= 4; ++n) {
        if (scenario == "QUARTERLY_OBS_" + TwoDigits(static_cast<int>(n)) + "_OPEN") {
            *out = Periods(D("2018-01-01"), 3, QuarterlyKeys(n), n - 1);
            return true;
        }
    }
    if (scenario == "QUARTERLY_OBS_04_FULFILLED") {
        *out = Periods(D("2018-01-01"), 3, QuarterlyKeys(4), 4);
        return true;
    }
    // Five months, the first two filed and three open.
    if (scenario == "MULTIPLE_OPEN_MONTHLY") {
        *out = Periods(D("2018-01-01"), 1, MonthlyKeys(5), 2);
        return true;
    }
    // Three quarters, the first filed and two open.
    if (scenario == "MULTIPLE_OPEN_QUARTERLY") {
        *out = Periods(D("2018-01-01"), 3, QuarterlyKeys(3), 1);
        return true;
    }
    // Starting 2018-02-01, the fourth quarter runs from 2018-11-01 to 2019-01-31 and is the only
    // open one.
    if (scenario == "OBS_SPANS_MULTIPLE_YEARS") {
        // Quarters staggered by a month, the last running from 2018 into 2019.
        *out = Periods(D("2018-02-01"), 3, QuarterlyKeys(4), 3);
        return true;
    }
    return false;
}

// The _2018_19 suffix is stripped and sets later; the base name picks the data, and later shifts
// all three dates a year. The bare suffix or any unknown base returns false without touching out.
bool ScenarioLiabilities(const std::string& scenario, std::vector<LiabilityItem>* out) {
    std::string base = scenario;
    bool later = false;
    const std::string suffix = "_2018_19";
    if (base.size() > suffix.size() &&
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
        base = base.substr(0, base.size() - suffix.size());
        later = true;
    }
    if (base == "SINGLE_LIABILITY") {
        *out = {{D("2017-01-01"), D("2017-02-01"), "VAT Return Debit Charge", 463872, 463872,
                 D("2017-03-08")}};
    } else if (base == "MULTIPLE_LIABILITIES") {
        *out = {
            {D("2017-01-01"), D("2017-04-05"), "VAT Return Debit Charge", 463872, 463872,
             D("2017-05-12")},
            {D("2017-04-01"), D("2017-04-30"), "VAT Return Debit Charge", 15, 0, D("2017-06-09")},
            {D("2017-08-01"), D("2017-08-31"), "VAT CA Charge", 8493.38, 7493.38, D("2017-10-07")},
            {D("2017-10-01"), D("2017-12-01"), "VAT OA Debit Charge", 3000, 2845, D("2017-12-31")},
        };
    } else {
        return false;
    }
    if (later) {
        for (auto& item : *out) {
            item.from = ShiftYear(item.from);
            item.to = ShiftYear(item.to);
            item.due = ShiftYear(item.due);
        }
    }
    return true;
}

bool ScenarioPayments(const std::string& scenario, std::vector<PaymentItem>* out) {
    std::string base = scenario;
    bool later = false;
    const std::string suffix = "_2018_19";
    if (base.size() > suffix.size() &&
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
        base = base.substr(0, base.size() - suffix.size());
        later = true;
    }
    if (base == "SINGLE_PAYMENT") {
        *out = {{1534.65, D("2017-02-12")}};
    } else if (base == "MULTIPLE_PAYMENTS") {
        *out = {{5, D("2017-02-11")},
                {50, D("2017-03-11")},
                {1000, D("2017-03-12")},
                {321, D("2017-08-05")},
                {91, 0},
                {5, D("2017-09-12")}};
    } else {
        return false;
    }
    if (later) {
        for (auto& item : *out) {
            // A payment with no received day stays at 0 instead of being shifted to a real date.
            if (item.received != 0) item.received = ShiftYear(item.received);
        }
    }
    return true;
}

// Returns false and leaves out untouched for a name found in no list.
bool ScenarioPenalties(const std::string& scenario, OrderedJson* out) {
    if (scenario == "DEFAULT") {
        *out = ExampleJson("penalties.get.200.example-2.json");
        return true;
    }
    if (scenario == "NO_PENALTIES") {
        *out = ExampleJson("penalties.get.200.example-1.json");
        return true;
    }
    for (const auto& name : kPenaltyScenarios) {
        if (scenario == name) {
            *out = BuildPenalties(scenario);
            return true;
        }
    }
    return false;
}

bool KnownChargeReference(const std::string& reference) {
    // Built once on the first call, under the language's rules for function-local statics, from
    // every penalty scenario document, the DEFAULT example file included. Each lookup then scans
    // the list linearly.
    static const std::vector<std::string> known = [] {
        std::vector<std::string> all;
        for (const auto& name : kPenaltyScenarios) {
            OrderedJson doc;
            if (ScenarioPenalties(name, &doc)) CollectReferences(doc, &all);
        }
        return all;
    }();
    for (const auto& item : known) {
        if (item == reference) return true;
    }
    return false;
}

// The reference is not used: every known reference gets the same example document.
OrderedJson FinancialDetails(const std::string&) {
    return ExampleJson("financial-details_penaltyChargeReference.get.200.example-1.json");
}

}  // namespace sandbox
