/*
 * Parses the body twice: once into a JSON tree for its structure, and once through RawNumbers to
 * keep the source text of each top-level number. Each of the nine figures is normalised as a
 * Decimal, turned into hundredths and range-checked by its Kind. Checks run in three stages, and
 * each stage returns before the next one starts. All field errors are collected and answered
 * together with 400. Then the two sums are checked, also with 400. Last comes the finalised
 * declaration, which answers 403. A body that passes has its figures and pence values copied into
 * the ReturnCheck.
 */
#include "return_validation.h"

#include <map>
#include <optional>
#include <vector>

namespace sandbox {

namespace {

using Json = nlohmann::json;

// The numbers' source text at the top level of the body: a double would lose the decimals
// HMRC checks ("1.10" has two, 1.1 has one).
class RawNumbers : public nlohmann::json_sax<Json> {
public:
    // Top-level member name to number text. Members whose value is not a number get no entry here,
    // so ValidateReturn treats them as not numeric.
    std::map<std::string, std::string> raw;

    bool null() override { return Value(std::nullopt); }
    bool boolean(bool) override { return Value(std::nullopt); }
    // For integers, to_string gives the same digits the client sent (e.g. "120"). Floats keep
    // their exact source text, such as "1.10" or "2e3".
    bool number_integer(number_integer_t value) override { return Value(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return Value(std::to_string(value)); }
    bool number_float(number_float_t, const string_t& text) override { return Value(text); }
    bool string(string_t&) override { return Value(std::nullopt); }
    bool binary(binary_t&) override { return Value(std::nullopt); }
    // Value runs before the depth changes, so an object or array that is itself a member value
    // counts as a non-number at depth 1. The outer object moves the depth from 0 to 1, which puts
    // its members at depth 1.
    bool start_object(std::size_t) override {
        Value(std::nullopt);
        ++m_depth;
        return true;
    }
    // Keys of nested objects are ignored, so m_key still names the top-level member that holds
    // them.
    bool key(string_t& name) override {
        if (m_depth == 1) m_key = name;
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        Value(std::nullopt);
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    // Returning false stops the parse, and sax_parse then reports failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool Value(std::optional<std::string> text) {
        if (m_depth == 1 && text) raw[m_key] = *text;
        return true;
    }

    int m_depth = 0;
    std::string m_key;
};

// A JSON number's text as digits x 10^-scale, without superfluous zeros.
struct Decimal {
    bool negative = false;
    std::string digits;
    int scale = 0;
};

// Produces digits × 10^-scale. For example, "-12.50" gives negative, "1250" and scale 2, and
// trimming leaves "125" with scale 1. "12.5e-1" gives "125" with scale 2, and "1e2" gives "1" with
// scale -2. Returns false on trailing characters, on no digits, or on an exponent with no digits
// or more than four.
bool ParseDecimal(const std::string& text, Decimal* out) {
    size_t i = 0;
    Decimal d;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) d.digits += text[i++];
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
            d.digits += text[i++];
            ++d.scale;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            negativeExponent = text[i++] == '-';
        std::string exponent;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])))
            exponent += text[i++];
        // Four digits at most keep std::stoi within int range.
        if (exponent.empty() || exponent.size() > 4) return false;
        int value = std::stoi(exponent);
        d.scale += negativeExponent ? value : -value;
    }
    if (i != text.size() || d.digits.empty()) return false;
    size_t first = d.digits.find_first_not_of('0');
    d.digits = first == std::string::npos ? "0" : d.digits.substr(first);
    // Trailing zeros are dropped only while they are fractional. So "1.100" becomes "11" with
    // scale 1, but "100" stays "100".
    while (d.scale > 0 && d.digits.size() > 1 && d.digits.back() == '0') {
        d.digits.pop_back();
        --d.scale;
    }
    // Every zero, such as "-0.00" or "0e5", ends as "0" with scale 0 and no sign, so it cannot
    // count as negative.
    if (d.digits == "0") {
        d.scale = 0;
        d.negative = false;
    }
    *out = d;
    return true;
}

// The value in hundredths when it has at most two decimals and at most 18 digits.
std::optional<long long> Hundredths(const Decimal& d) {
    // Pads to exactly two decimals. "125" with scale 1 becomes "1250", i.e. 12.50. "1" with scale
    // -2 becomes "10000", i.e. 100.00. Three or more decimals give nullopt.
    if (d.scale > 2) return std::nullopt;
    std::string digits = d.digits;
    digits.append(static_cast<size_t>(2 - d.scale), '0');
    // Eighteen digits always fit in a long long, so std::stoll cannot overflow.
    if (digits.size() > 18) return std::nullopt;
    long long value = std::stoll(digits);
    return d.negative ? -value : value;
}

struct FieldError {
    std::string code, message, path;
};

constexpr const char* kBoxes14Message =
    "amount should be a monetary value (to 2 decimal places), between -9,999,999,999,999.99 and "
    "9,999,999,999,999.99";
constexpr const char* kBox5Message =
    "amount should be a monetary value (to 2 decimal places), between 0 and 99,999,999,999.99";
constexpr const char* kWholeMessage = "The value must be between -9999999999999 and 9999999999999";

enum class Kind { kMoney, kNet, kWhole };

struct Field {
    const char* name;
    Kind kind;
};

// The order of this table is the order of the field errors and the set of figures copied on
// success.
constexpr Field kFields[] = {
    {"vatDueSales", Kind::kMoney},
    {"vatDueAcquisitions", Kind::kMoney},
    {"totalVatDue", Kind::kMoney},
    {"vatReclaimedCurrPeriod", Kind::kMoney},
    {"netVatDue", Kind::kNet},
    {"totalValueSalesExVAT", Kind::kWhole},
    {"totalValuePurchasesExVAT", Kind::kWhole},
    {"totalValueGoodsSuppliedExVAT", Kind::kWhole},
    {"totalAcquisitionsExVAT", Kind::kWhole},
};

OrderedJson ErrorJson(const FieldError& error) {
    OrderedJson json;
    json["code"] = error.code;
    json["message"] = error.message;
    if (!error.path.empty()) json["path"] = error.path;
    return json;
}

// One error as itself, several wrapped in INVALID_REQUEST.
OrderedJson ErrorsBody(const std::vector<FieldError>& errors) {
    // A single error is sent as the whole body. Two or more go into the errors array in the order
    // they were found.
    if (errors.size() == 1) return ErrorJson(errors[0]);
    OrderedJson body;
    body["code"] = "INVALID_REQUEST";
    body["message"] = "Invalid request";
    body["errors"] = OrderedJson::array();
    for (const auto& error : errors) body["errors"].push_back(ErrorJson(error));
    return body;
}

}  // namespace

// For example, "18A1" and "#001" pass, while "18a1" (lower case) and "18A" (three characters)
// fail.
bool ValidPeriodKey(std::string_view text) {
    if (text.size() != 4) return false;
    for (char c : text) {
        if (c != '#' && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

ReturnCheck ValidateReturn(std::string_view body) {
    ReturnCheck check;
    // The false argument makes a malformed body come back as a discarded value instead of
    // throwing.
    Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    RawNumbers raw;
    // Short-circuiting means the SAX pass runs only on a body that parsed as an object. Any
    // failure here gets the generic error without an errors list.
    if (json.is_discarded() || !json.is_object() ||
        !Json::sax_parse(body.begin(), body.end(), &raw)) {
        check.status = 400;
        check.error = {{"code", "INVALID_REQUEST"}, {"message", "Invalid request"}};
        return check;
    }

    // Mandatory, type and range errors are all collected, periodKey first, then the figures in
    // table order, then finalised.
    std::vector<FieldError> errors;
    if (!json.contains("periodKey")) {
        errors.push_back({"MANDATORY_FIELD_MISSING", "a mandatory field is missing", "/periodKey"});
    } else if (!json["periodKey"].is_string() ||
               !ValidPeriodKey(json["periodKey"].get<std::string>())) {
        errors.push_back(
            {"PERIOD_KEY_INVALID", "period key should be a 4 character string", "/periodKey"});
    }
    // Holds only figures that passed their range check, so after the first stage it has all nine.
    std::map<std::string, long long> hundredths;
    for (const auto& field : kFields) {
        std::string path = std::string("/") + field.name;
        if (!json.contains(field.name)) {
            errors.push_back({"MANDATORY_FIELD_MISSING", "a mandatory field is missing", path});
            continue;
        }
        Decimal decimal;
        // A member present in the tree but absent from the raw map also fails here.
        if (!json[field.name].is_number() || !raw.raw.count(field.name)) {
            errors.push_back({"INVALID_NUMERIC_VALUE", "please provide a numeric field", path});
            continue;
        }
        std::optional<long long> value;
        // value stays empty when the text is not a decimal, has more than two decimals after
        // trimming, or exceeds 18 digits. Any of these becomes INVALID_MONETARY_AMOUNT with the
        // box's message.
        if (ParseDecimal(raw.raw[field.name], &decimal)) value = Hundredths(decimal);
        bool ok = false;
        const char* message = kBoxes14Message;
        switch (field.kind) {
            case Kind::kMoney:
                // In hundredths, ±999999999999999 is ±9,999,999,999,999.99.
                ok = value && *value >= -999999999999999LL && *value <= 999999999999999LL;
                break;
            case Kind::kNet:
                message = kBox5Message;
                // 0 to 9999999999999 hundredths is 0 to 99,999,999,999.99, so netVatDue cannot be
                // negative.
                ok = value && *value >= 0 && *value <= 9999999999999LL;
                break;
            case Kind::kWhole:
                message = kWholeMessage;
                // Whole pounds only. "1.0" normalises to 100 hundredths and passes, while "1.5"
                // gives 150 and fails. ±999999999999900 is ±9999999999999 pounds.
                ok = value && *value % 100 == 0 && *value >= -999999999999900LL &&
                     *value <= 999999999999900LL;
                break;
        }
        if (!ok) {
            errors.push_back({"INVALID_MONETARY_AMOUNT", message, path});
            continue;
        }
        hundredths[field.name] = *value;
    }
    if (!json.contains("finalised")) {
        errors.push_back({"MANDATORY_FIELD_MISSING", "a mandatory field is missing", "/finalised"});
    } else if (!json["finalised"].is_boolean()) {
        errors.push_back({"INVALID_BOOLEAN_VALUE", "please provide a boolean field", "/finalised"});
    }
    if (!errors.empty()) {
        check.status = 400;
        check.error = ErrorsBody(errors);
        return check;
    }

    // Reached only when every figure passed, so each lookup finds a stored value. Since each
    // figure is at most about 10^15 in size, the sum and difference below cannot overflow.
    long long total = hundredths["totalVatDue"];
    long long reclaimed = hundredths["vatReclaimedCurrPeriod"];
    long long net = hundredths["netVatDue"];
    if (total != hundredths["vatDueSales"] + hundredths["vatDueAcquisitions"]) {
        errors.push_back({"VAT_TOTAL_VALUE",
                          "totalVatDue should be equal to the sum of vatDueSales and "
                          "vatDueAcquisitions",
                          "/totalVatDue"});
    }
    long long difference = total - reclaimed;
    // For example, totalVatDue 100.00 and vatReclaimedCurrPeriod 250.50 give a difference of
    // -15050, so netVatDue must be 150.50.
    if (net != (difference < 0 ? -difference : difference)) {
        errors.push_back({"VAT_NET_VALUE",
                          "netVatDue should be the difference between the largest and the "
                          "smallest values among totalVatDue and vatReclaimedCurrPeriod",
                          "/netVatDue"});
    }
    // Sum errors are reported only for bodies whose fields were all valid, so they never appear
    // alongside field errors.
    if (!errors.empty()) {
        check.status = 400;
        check.error = ErrorsBody(errors);
        return check;
    }

    // Checked last: a body that is not finalised but otherwise valid is refused with 403 rather
    // than 400.
    if (!json["finalised"].get<bool>()) {
        check.status = 403;
        check.error["code"] = "BUSINESS_ERROR";
        check.error["message"] = "Business validation error";
        check.error["errors"] = OrderedJson::array(
            {{{"code", "NOT_FINALISED"},
              {"message", "The return cannot be accepted without a declaration it is finalised."},
              {"path", "/finalised"}}});
        return check;
    }

    // figures holds periodKey and the nine values from the parsed tree; finalised is left out.
    check.periodKey = json["periodKey"].get<std::string>();
    check.figures["periodKey"] = check.periodKey;
    for (const auto& field : kFields) check.figures[field.name] = json[field.name];
    check.totalVatDuePence = total;
    check.vatReclaimedPence = reclaimed;
    check.netVatDuePence = net;
    return check;
}

}  // namespace sandbox
