/*
 * Serves the VAT endpoints for one test business held in memory. Handle strips the prefix, splits
 * the rest into VRN, resource and an optional third segment, and picks one handler by method and
 * segment count. Every handler calls Admit first, which answers and returns false on any version,
 * token, scope, VRN or scenario failure. A non-empty scenario swaps the business's own data for
 * HMRC's canned data from vat_scenarios; otherwise handlers read or change m_business under
 * m_mutex. The constructor gives each obligation the configuration marks as received a return, a
 * settled liability and a payment, so the state agrees with itself before the first request.
 */
#include "vat.h"

#include "return_validation.h"
#include "util.h"

namespace sandbox {

namespace {

// Handle compares this prefix including its trailing slash, so the slash never becomes part of the
// VRN segment.
const std::string kPrefix = "/organisations/vat/";

// HMRC does not accept liabilities or payments before the start of MTD.
const Day kEarliestFrom = DayFromCivil(2016, 4, 6);

// The Gov-Test-Scenario names each endpoint accepts. Admit answers 400 for any other non-empty
// name except DEFAULT. Obligations builds its list at run time from ObligationScenarios instead.
const std::vector<std::string> kReturnScenarios = {"INVALID_VRN",          "INVALID_PERIODKEY",
                                                   "INVALID_PAYLOAD",      "DUPLICATE_SUBMISSION",
                                                   "TAX_PERIOD_NOT_ENDED", "INSOLVENT_TRADER"};
const std::vector<std::string> kViewScenarios = {"DATE_RANGE_TOO_LARGE", "INSOLVENT_TRADER"};
const std::vector<std::string> kLiabilityScenarios = {
    "SINGLE_LIABILITY", "MULTIPLE_LIABILITIES", "SINGLE_LIABILITY_2018_19",
    "MULTIPLE_LIABILITIES_2018_19", "INSOLVENT_TRADER"};
const std::vector<std::string> kPaymentScenarios = {
    "SINGLE_PAYMENT", "MULTIPLE_PAYMENTS", "SINGLE_PAYMENT_2018_19", "MULTIPLE_PAYMENTS_2018_19",
    "INSOLVENT_TRADER"};
// DEFAULT never needs to be listed here: Admit accepts it before scanning and leaves the scenario
// empty, which Penalties turns back into "DEFAULT".
const std::vector<std::string> kPenaltyScenarios = {"NO_PENALTIES",
                                                    "LATE_SUBMISSION",
                                                    "LATE_PAYMENT",
                                                    "MULTIPLE_PENALTIES",
                                                    "MULTIPLE_LATE_PAYMENT_PENALTIES",
                                                    "MULTIPLE_LATE_SUBMISSION_PENALTIES",
                                                    "THRESHOLD_LATE_SUBMISSION_PENALTIES",
                                                    "CHARGE_LATE_SUBMISSION_PENALTIES"};

// Splits on every '/' and keeps empty segments. "123/returns/" gives {"123", "returns", ""}, three
// parts, so a trailing slash changes the part count Handle dispatches on. An empty path gives a
// single empty part.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    // The <= lets the loop run once more after a trailing slash, so the final empty segment is
    // kept.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        parts.push_back(
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return parts;
}

// Exactly nine ASCII digits; no check digit is tested.
bool ValidVrn(const std::string& vrn) {
    if (vrn.size() != 9) return false;
    for (char c : vrn) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Fourteen characters: 'X', any letter, then twelve digits, as in "XS198765432109".
bool ValidChargeReference(const std::string& text) {
    if (text.size() != 14 || text[0] != 'X' || !isalpha(static_cast<unsigned char>(text[1]))) {
        return false;
    }
    for (size_t i = 2; i < text.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Status follows received. A zero day means open ("O") and no received field; any other day means
// fulfilled ("F") with its receipt date.
OrderedJson ObligationJson(const Obligation& obligation) {
    OrderedJson json;
    json["start"] = FormatIsoDate(obligation.start);
    json["end"] = FormatIsoDate(obligation.end);
    json["due"] = FormatIsoDate(obligation.due);
    json["status"] = obligation.received ? "F" : "O";
    json["periodKey"] = obligation.periodKey;
    if (obligation.received) json["received"] = FormatIsoDate(obligation.received);
    return json;
}

// Amounts pass through AmountJson, so whole pounds are written as integers (463872.0 becomes
// 463872).
OrderedJson LiabilityJson(const LiabilityItem& item) {
    OrderedJson json;
    json["taxPeriod"]["from"] = FormatIsoDate(item.from);
    json["taxPeriod"]["to"] = FormatIsoDate(item.to);
    json["type"] = item.type;
    json["originalAmount"] = AmountJson(item.originalAmount);
    json["outstandingAmount"] = AmountJson(item.outstandingAmount);
    json["due"] = FormatIsoDate(item.due);
    return json;
}

// A payment with no received day (0) is written with its amount only.
OrderedJson PaymentJson(const PaymentItem& item) {
    OrderedJson json;
    json["amount"] = AmountJson(item.amount);
    if (item.received) json["received"] = FormatIsoDate(item.received);
    return json;
}

// The answer when obligations, liabilities or payments match nothing, and for the NOT_FOUND
// obligation scenario.
void SendNotFound(httplib::Response& res) {
    SendExample(res, 404, "obligations.get.404.invalidNino.json");
}

// The insolvent-trader answer shared by obligations, liabilities and payments; returns use their
// own example files.
void SendInsolvent(httplib::Response& res) {
    SendExample(res, 403, "obligations.get.403.ruleInsolventTrader.json");
}

// Builds the 403 envelope with one nested error: code BUSINESS_ERROR, plus an errors array holding
// the given code and message.
void SendBusinessError(httplib::Response& res, const char* code, const char* message) {
    OrderedJson body;
    body["code"] = "BUSINESS_ERROR";
    body["message"] = "Business validation error";
    OrderedJson error;
    error["code"] = code;
    error["message"] = message;
    body["errors"] = OrderedJson::array({error});
    SendJson(res, 403, body);
}

// A plausible filed return for a period the business filed before the run, the same for
// the same period key on every run.
OrderedJson GeneratedReturn(const std::string& periodKey, long long* netPence) {
    // FNV-1a, then a final mix so that neighbouring keys give unrelated figures.
    unsigned long long hash = 1469598103934665603ULL;
    for (char c : periodKey) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9ULL;
    hash ^= hash >> 32;
    // Sales fall in 200000..499999 pence and reclaimed in 50000..119999 pence. The net is
    // therefore always positive, at least 200000 − 119999 = 80001 pence, and the constructor's
    // liability and payment are never zero or negative.
    long long sales = 200000 + static_cast<long long>(hash % 300000);
    long long reclaimed = 50000 + static_cast<long long>((hash / 7) % 70000);
    *netPence = sales - reclaimed;
    OrderedJson json;
    json["periodKey"] = periodKey;
    json["vatDueSales"] = PenceJson(sales);
    json["vatDueAcquisitions"] = 0;
    json["totalVatDue"] = PenceJson(sales);
    json["vatReclaimedCurrPeriod"] = PenceJson(reclaimed);
    json["netVatDue"] = PenceJson(*netPence);
    // Integer arithmetic on pence. pence × 5 / 100 equals pounds × 5, the net value on which that
    // VAT is 20%. For example, sales of 250000 pence give 12500; any remainder is truncated.
    json["totalValueSalesExVAT"] = sales * 5 / 100;
    json["totalValuePurchasesExVAT"] = reclaimed * 5 / 100;
    json["totalValueGoodsSuppliedExVAT"] = 0;
    json["totalAcquisitionsExVAT"] = 0;
    return json;
}

}  // namespace

// Only received obligations get history. Each gets a generated return under its period key, a
// liability with nothing outstanding, and a payment dated the day before it was due, all for the
// same net amount.
VatService::VatService(const Config& config, const OAuthService& oauth) : m_oauth(oauth) {
    m_business.vrn = config.vrn;
    m_business.registration = config.registration;
    m_business.obligations = config.obligations;
    for (const auto& obligation : m_business.obligations) {
        if (!obligation.received) continue;
        long long net = 0;
        m_business.returns[obligation.periodKey] = GeneratedReturn(obligation.periodKey, &net);
        // Pence to pounds as a double, e.g. 123456 becomes 1234.56.
        double amount = static_cast<double>(net) / 100.0;
        // Fields in order: from, to, type, original amount, outstanding amount (0, since the
        // payment below settles it), due.
        m_business.liabilities.push_back({obligation.start, obligation.end,
                                          "VAT Return Debit Charge", amount, 0, obligation.due});
        m_business.payments.push_back({amount, obligation.due - 1});
    }
}

// Dispatches on segment count, method and resource name, and treats HEAD like GET. It returns
// false without touching res for any other shape, such as a POST to obligations or a fourth
// segment.
bool VatService::Handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    std::vector<std::string> parts = SplitPath(req.path.substr(kPrefix.size()));
    // Fewer than two parts means there is no resource name after the VRN, e.g.
    // "/organisations/vat/123".
    if (parts.size() < 2) return false;
    const std::string& vrn = parts[0];
    const std::string& what = parts[1];
    bool get = req.method == "GET" || req.method == "HEAD";
    if (parts.size() == 2 && get && what == "obligations") {
        Obligations(req, res, vrn);
    } else if (parts.size() == 2 && get && what == "liabilities") {
        Liabilities(req, res, vrn);
    } else if (parts.size() == 2 && get && what == "payments") {
        Payments(req, res, vrn);
    } else if (parts.size() == 2 && req.method == "POST" && what == "returns") {
        SubmitReturn(req, res, vrn);
    } else if (parts.size() == 3 && get && what == "returns") {
        ViewReturn(req, res, vrn, parts[2]);
    } else if (parts.size() == 2 && get && what == "penalties") {
        Penalties(req, res, vrn);
    } else if (parts.size() == 3 && get && what == "financial-details") {
        FinancialDetail(req, res, vrn, parts[2]);
    } else if (parts.size() == 2 && get && what == "information") {
        Information(req, res, vrn);
    } else {
        return false;
    }
    return true;
}

// The checks run in a fixed order, and the first failure answers. The order is: Accept header,
// version other than 1.0 (404), token, user token, scope, VRN format (400), VRN not the token's
// own (403), then scenario. A malformed VRN with a good token therefore gets 400 before any
// ownership check.
bool VatService::Admit(const httplib::Request& req, httplib::Response& res, const std::string& vrn,
                       const char* scope, const std::vector<std::string>& scenarios,
                       std::string* scenario) const {
    std::string version = AcceptedVersion(req);
    if (version.empty()) {
        SendAcceptHeaderInvalid(res);
        return false;
    }
    if (version != "1.0") {
        SendError(res, 404, "MATCHING_RESOURCE_NOT_FOUND",
                  "A resource with the name in the request can not be found in the API");
        return false;
    }
    TokenInfo token;
    if (!m_oauth.RequireToken(req, res, &token)) return false;
    if (token.kind != TokenKind::kUser) {
        // VAT data belongs to a user: an application token does not open it.
        SendError(res, 401, "INVALID_CREDENTIALS", "Invalid Authentication information provided");
        res.set_header("WWW-Authenticate", "Bearer realm=\"HMRC API Platform\"");
        return false;
    }
    if (!token.HasScope(scope)) {
        SendError(res, 403, "INVALID_SCOPE",
                  "Can not access the required resource. Ensure this token has all the required "
                  "scopes.");
        return false;
    }
    if (!ValidVrn(vrn)) {
        SendExample(res, 400, "obligations.get.400.invalidNino.json");
        return false;
    }
    if (vrn != token.vrn) {
        SendExample(res, 403, "obligations.get.403.clientNotSubscribedToMTD.json");
        return false;
    }
    // Cleared first, so on the default path the caller sees an empty scenario whatever the string
    // held before.
    scenario->clear();
    std::string header = req.get_header_value("Gov-Test-Scenario");
    // An absent header and the literal DEFAULT both mean the business's own data, signalled by an
    // empty scenario.
    if (header.empty() || header == "DEFAULT") return true;
    // Matching is exact and case-sensitive. An empty list, as FinancialDetail and Information
    // pass, rejects every named scenario with 400.
    for (const auto& name : scenarios) {
        if (header == name) {
            *scenario = header;
            return true;
        }
    }
    SendError(res, 400, "RULE_INCORRECT_GOV_TEST_SCENARIO", "The Gov-Test-Scenario was not found");
    return false;
}

void VatService::Obligations(const httplib::Request& req, httplib::Response& res,
                             const std::string& vrn) {
    // The accepted names are the obligation scenarios plus INSOLVENT_TRADER, which
    // ObligationScenarios does not list.
    std::vector<std::string> scenarios = ObligationScenarios();
    scenarios.push_back("INSOLVENT_TRADER");
    std::string scenario;
    if (!Admit(req, res, vrn, "read:vat", scenarios, &scenario)) return;

    bool hasFrom = req.has_param("from");
    bool hasTo = req.has_param("to");
    bool hasStatus = req.has_param("status");
    std::string status = req.get_param_value("status");
    Day from = 0;
    Day to = 0;
    // With neither date given, a missing status is reported as a bad from date, F as a missing
    // range, and anything other than O as a bad status.
    if (!hasFrom && !hasTo) {
        // Without dates only the open obligations may be asked for.
        if (!hasStatus) return SendStatusMessage(res, 400, "INVALID_DATE_FROM");
        if (status == "F") return SendStatusMessage(res, 400, "MISSING_DATE_RANGE");
        if (status != "O") return SendStatusMessage(res, 400, "INVALID_STATUS");
    } else {
        // Once either date is present both are required; a lone to is reported as
        // INVALID_DATE_FROM.
        if (!hasFrom || !ParseIsoDate(req.get_param_value("from"), &from)) {
            return SendStatusMessage(res, 400, "INVALID_DATE_FROM");
        }
        if (!hasTo || !ParseIsoDate(req.get_param_value("to"), &to)) {
            return SendStatusMessage(res, 400, "INVALID_DATE_TO");
        }
        if (hasStatus && status != "O" && status != "F") {
            return SendStatusMessage(res, 400, "INVALID_STATUS");
        }
        // The range must run forward and span at most a year, inclusive. From 2018-01-31 allows to
        // up to 2019-01-31, while a to equal to from is rejected.
        if (from >= to || to > AddMonths(from, 12)) {
            return SendStatusMessage(res, 400, "INVALID_DATE_RANGE");
        }
    }

    // Scenario answers come after query validation, so a bad query still gets its 400 under any
    // scenario.
    if (scenario == "NOT_FOUND") return SendNotFound(res);
    if (scenario == "INSOLVENT_TRADER") return SendInsolvent(res);
    std::vector<Obligation> list;
    bool canned = !scenario.empty();
    if (canned) {
        ScenarioObligations(scenario, &list);
    } else {
        // Copied under the lock, so filtering and JSON building run without holding it.
        std::lock_guard<std::mutex> lock(m_mutex);
        list = m_business.obligations;
    }
    OrderedJson items = OrderedJson::array();
    for (const auto& obligation : list) {
        // Status filter: F keeps received obligations and O keeps open ones; without status both
        // pass.
        if (hasStatus && (status == "F") != (obligation.received != 0)) continue;
        // HMRC's canned scenarios ignore the dates; the business's own data does not.
        if (!canned && (hasFrom || hasTo) && (obligation.end < from || obligation.start > to)) {
            continue;
        }
        items.push_back(ObligationJson(obligation));
    }
    // An empty result is 404, never an empty array.
    if (items.empty()) return SendNotFound(res);
    OrderedJson body;
    body["obligations"] = items;
    SendJson(res, 200, body);
}

// Stricter than the obligations rules. Both dates are mandatory, from may not precede
// kEarliestFrom, to may not be after Today(), and the anniversary is excluded. From 2018-01-01
// allows to up to 2018-12-31, because AddMonths gives 2019-01-01 and a day is taken off.
bool VatService::DateRange(const httplib::Request& req, httplib::Response& res, Day* from,
                           Day* to) const {
    // A missing parameter reads as empty text, which ParseIsoDate rejects.
    if (!ParseIsoDate(req.get_param_value("from"), from) || *from < kEarliestFrom) {
        SendStatusMessage(res, 400, "DATE_FROM_INVALID");
        return false;
    }
    if (!ParseIsoDate(req.get_param_value("to"), to) || *to > Today()) {
        SendStatusMessage(res, 400, "DATE_TO_INVALID");
        return false;
    }
    if (*from >= *to || *to > AddMonths(*from, 12) - 1) {
        SendStatusMessage(res, 400, "DATE_RANGE_INVALID");
        return false;
    }
    return true;
}

void VatService::Liabilities(const httplib::Request& req, httplib::Response& res,
                             const std::string& vrn) {
    std::string scenario;
    if (!Admit(req, res, vrn, "read:vat", kLiabilityScenarios, &scenario)) return;
    Day from = 0;
    Day to = 0;
    if (!DateRange(req, res, &from, &to)) return;
    // Date checks run before the insolvent answer, so INSOLVENT_TRADER with bad dates still yields
    // 400.
    if (scenario == "INSOLVENT_TRADER") return SendInsolvent(res);

    OrderedJson items = OrderedJson::array();
    // Canned liabilities are kept by end date against to alone; from is not applied to them.
    if (!scenario.empty()) {
        std::vector<LiabilityItem> list;
        ScenarioLiabilities(scenario, &list);
        for (const auto& item : list) {
            if (item.to <= to) items.push_back(LiabilityJson(item));
        }
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& item : m_business.liabilities) {
            // The business's own liabilities must end inside from..to.
            if (item.to <= to && item.to >= from) items.push_back(LiabilityJson(item));
        }
    }
    if (items.empty()) return SendNotFound(res);
    OrderedJson body;
    body["liabilities"] = items;
    SendJson(res, 200, body);
}

void VatService::Payments(const httplib::Request& req, httplib::Response& res,
                          const std::string& vrn) {
    std::string scenario;
    if (!Admit(req, res, vrn, "read:vat", kPaymentScenarios, &scenario)) return;
    Day from = 0;
    Day to = 0;
    if (!DateRange(req, res, &from, &to)) return;
    if (scenario == "INSOLVENT_TRADER") return SendInsolvent(res);

    OrderedJson items = OrderedJson::array();
    if (!scenario.empty()) {
        std::vector<PaymentItem> list;
        ScenarioPayments(scenario, &list);
        for (const auto& item : list) {
            // Canned payments are kept when received ≤ to. A payment with no received day (0)
            // always passes that test, while the business's own list below excludes it through the
            // from bound.
            if (item.received <= to) items.push_back(PaymentJson(item));
        }
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& item : m_business.payments) {
            if (item.received <= to && item.received >= from) items.push_back(PaymentJson(item));
        }
    }
    if (items.empty()) return SendNotFound(res);
    OrderedJson body;
    body["payments"] = items;
    SendJson(res, 200, body);
}

// Order of checks: Admit, content type, body validation, canned scenarios, then, under the lock,
// the business's own duplicate and too-early checks before the return is stored.
void VatService::SubmitReturn(const httplib::Request& req, httplib::Response& res,
                              const std::string& vrn) {
    std::string scenario;
    if (!Admit(req, res, vrn, "write:vat", kReturnScenarios, &scenario)) return;
    // Lower-cased and matched by substring, so "Application/JSON; charset=utf-8" passes.
    std::string type = Lower(req.get_header_value("Content-Type"));
    if (type.find("application/json") == std::string::npos &&
        type.find("text/json") == std::string::npos) {
        return SendStatusMessage(res, 415, "Expecting text/json or application/json body");
    }
    // Body errors take precedence over every scenario: a non-zero status from ValidateReturn is
    // sent as it stands.
    ReturnCheck check = ValidateReturn(req.body);
    if (check.status != 0) return SendJson(res, check.status, check.error);

    if (scenario == "INVALID_VRN") return SendExample(res, 400, "returns.post.400.invalidVrn.json");
    if (scenario == "INVALID_PERIODKEY") {
        return SendExample(res, 400, "returns.post.400.invalidPeriodKey.json");
    }
    if (scenario == "INVALID_PAYLOAD") {
        return SendExample(res, 400, "returns.post.400.invalidRequest.json");
    }
    if (scenario == "INSOLVENT_TRADER") {
        return SendExample(res, 403, "returns.post.403.ruleInsolventTrader.json");
    }
    const char* duplicateMessage = "The VAT return was already submitted for the given period.";
    if (scenario == "DUPLICATE_SUBMISSION") {
        return SendBusinessError(res, "DUPLICATE_SUBMISSION", duplicateMessage);
    }
    if (scenario == "TAX_PERIOD_NOT_ENDED") {
        return SendExample(res, 403, "returns.post.403.submittedToEarly.json");
    }

    // Payable needs both a total due above the amount reclaimed and a positive net. Only then does
    // the receipt carry chargeRefNumber and a liability get recorded.
    bool payable = check.totalVatDuePence > check.vatReclaimedPence && check.netVatDuePence > 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A period already filed, whether in this run or generated at start-up, is a duplicate.
        if (m_business.returns.count(check.periodKey)) {
            return SendBusinessError(res, "DUPLICATE_SUBMISSION", duplicateMessage);
        }
        Obligation* obligation = nullptr;
        // If keys repeat, the last matching obligation is used. A return whose key matches no
        // obligation is still stored but changes nothing else.
        for (auto& item : m_business.obligations) {
            if (item.periodKey == check.periodKey) obligation = &item;
        }
        // A period ending today or later cannot be filed yet; nothing is stored in that case.
        if (obligation && obligation->end >= Today()) {
            return SendExample(res, 403, "returns.post.403.submittedToEarly.json");
        }
        m_business.returns[check.periodKey] = check.figures;
        if (obligation) {
            // Marks the obligation fulfilled as of today, so later obligation queries report it
            // with status F.
            obligation->received = Today();
            if (payable) {
                double amount = static_cast<double>(check.netVatDuePence) / 100.0;
                // Unlike the constructor's liabilities, this one is still fully outstanding:
                // original and outstanding are both the net amount.
                m_business.liabilities.push_back({obligation->start, obligation->end,
                                                  "VAT Return Debit Charge", amount, amount,
                                                  obligation->due});
            }
        }
    }

    // The receipt's numbers and reference are fresh random values each time and are not stored.
    OrderedJson receipt;
    receipt["processingDate"] = NowIsoMillis();
    receipt["paymentIndicator"] = "BANK";
    receipt["formBundleNumber"] = RandomDigits(12);
    if (payable) receipt["chargeRefNumber"] = RandomAlphanumeric(16);
    SendJson(res, 201, receipt);
    res.set_header("Receipt-ID", RandomUuid());
    res.set_header("Receipt-Timestamp", NowIsoSeconds());
    res.set_header("Receipt-Signature", "This has been deprecated - DO NOT USE");
}

void VatService::ViewReturn(const httplib::Request& req, httplib::Response& res,
                            const std::string& vrn, const std::string& periodKey) {
    std::string scenario;
    if (!Admit(req, res, vrn, "read:vat", kViewScenarios, &scenario)) return;
    // The period key format is checked after Admit but before any scenario, so an invalid key is
    // 400 even under DATE_RANGE_TOO_LARGE.
    if (!ValidPeriodKey(periodKey)) {
        OrderedJson body;
        body["code"] = "INVALID_REQUEST";
        body["message"] = "Invalid request";
        OrderedJson error;
        error["code"] = "PERIOD_KEY_INVALID";
        error["message"] = "Invalid period key";
        body["errors"] = OrderedJson::array({error});
        return SendJson(res, 400, body);
    }
    if (scenario == "DATE_RANGE_TOO_LARGE") {
        return SendBusinessError(res, "DATE_RANGE_TOO_LARGE",
                                 "The date of the requested return cannot be further than four "
                                 "years from the current date.");
    }
    if (scenario == "INSOLVENT_TRADER") {
        return SendExample(res, 403, "returns_periodKey.get.403.ruleInsolventTrader.json");
    }
    // Held until the handler returns, so the stored figures cannot change while they are being
    // sent.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_business.returns.find(periodKey);
    if (it == m_business.returns.end()) {
        // HMRC answers an unfiled period with 404 and no body at all.
        res.status = 404;
        return;
    }
    SendJson(res, 200, it->second);
}

void VatService::Penalties(const httplib::Request& req, httplib::Response& res,
                           const std::string& vrn) {
    std::string scenario;
    if (!Admit(req, res, vrn, "read:vat", kPenaltyScenarios, &scenario)) return;
    OrderedJson doc;
    // An empty scenario maps back to DEFAULT, which yields HMRC's example document. The business's
    // own state plays no part in penalties.
    ScenarioPenalties(scenario.empty() ? "DEFAULT" : scenario, &doc);
    SendJson(res, 200, doc);
}

void VatService::FinancialDetail(const httplib::Request& req, httplib::Response& res,
                                 const std::string& vrn, const std::string& reference) {
    std::string scenario;
    // The empty list makes any named Gov-Test-Scenario a 400.
    if (!Admit(req, res, vrn, "read:vat", {}, &scenario)) return;
    if (!ValidChargeReference(reference)) {
        return SendExample(
            res, 400,
            "financial-details_penaltyChargeReference.get.400.invalidChargeReference.json");
    }
    // Known references are those that appear in the penalty scenario documents. Every known
    // reference gets the same example body.
    if (!KnownChargeReference(reference)) {
        return SendExample(res, 404,
                           "financial-details_penaltyChargeReference.get.404.notFound.json");
    }
    SendJson(res, 200, FinancialDetails(reference));
}

void VatService::Information(const httplib::Request& req, httplib::Response& res,
                             const std::string& vrn) {
    std::string scenario;
    if (!Admit(req, res, vrn, "read:vat", {}, &scenario)) return;
    OrderedJson body;
    // The lock guards the read of registration and stays held while the body is sent.
    std::lock_guard<std::mutex> lock(m_mutex);
    body["customerDetails"]["effectiveRegistrationDate"] = FormatIsoDate(m_business.registration);
    SendJson(res, 200, body);
}

// Dumps the whole business under the lock, in the same JSON shapes the endpoints use. Returns
// appear in period-key order, because the map is sorted.
OrderedJson VatService::StateJson() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    OrderedJson state;
    state["vrn"] = m_business.vrn;
    state["registrationDate"] = FormatIsoDate(m_business.registration);
    state["obligations"] = OrderedJson::array();
    for (const auto& obligation : m_business.obligations) {
        state["obligations"].push_back(ObligationJson(obligation));
    }
    state["returns"] = OrderedJson::object();
    for (const auto& [key, figures] : m_business.returns) state["returns"][key] = figures;
    state["liabilities"] = OrderedJson::array();
    for (const auto& item : m_business.liabilities)
        state["liabilities"].push_back(LiabilityJson(item));
    state["payments"] = OrderedJson::array();
    for (const auto& item : m_business.payments) state["payments"].push_back(PaymentJson(item));
    return state;
}

}  // namespace sandbox
