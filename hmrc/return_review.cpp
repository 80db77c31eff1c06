/*
 * Builds the review shown before a submission. The nine boxes of s.Values become labelled money
 * texts, and the period's dates come from the given obligation or the history's obligation with
 * that key. Source lines say where the figures came from, drawing on the latest values origin only
 * when it describes these very values. Warnings cover a box 5 sign change against the newest
 * earlier receipt, figures already sent, and figures loaded for other dates. The last two also set
 * needsConfirmation and build the confirmation sentence.
 */
#include "hmrc/return_review.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "hmrc/receipts.h"
#include "settings/values_origin.h"

namespace orvane {

namespace {

// Indexed by box number minus one.
constexpr const char* kBoxLabels[9] = {
    "1. VAT due on sales",
    "2. VAT due on EU acquisitions in NI",
    "3. Total VAT due (1 + 2)",
    "4. VAT reclaimed on purchases",
    "5. Net VAT (3 - 4)",
    "6. Net value of all sales",
    "7. Net value of all purchases",
    "8. Net value of sales to EU from NI",
    "9. Net value of purchases from EU to NI",
};

DayNumber IsoDay(const std::string& iso) {
    int y = 0, m = 0, d = 0;
    // Any text that is not three numbers joined by "-", such as "", gives day 0.
    if (std::sscanf(iso.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return 0;
    return MakeDayNumber(y, m, d);
}

const VatPeriod* ObligationWithKey(const Settings& s, std::string_view key) {
    // Walks the settings' linked list of periods; only kind 'O' entries can match, the first match
    // wins, and nullptr means there is none.
    for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (p->Kind == 'O' && key == p->PeriodKey) return p;
    }
    return nullptr;
}

std::string SourceDate(const VatReturnValues& v) {
    // Gives " on 1-JUL-2026" to append to a source line, or nothing when the values carry no date.
    return v.Date > 0 ? " on " + DateText(v.Date) : std::string();
}

}  // namespace

std::string DateText(DayNumber day) {
    if (day <= 0) return std::string();
    char text[24];
    FormatDate(text, day, "DD-MMM-YYYY");
    const char* p = text;
    while (*p == ' ') ++p;
    return p;
}

std::string MoneyText(double amount, bool pence) {
    if (!std::isfinite(amount)) return "?";
    // Negative only when the amount still shows as non-zero at the chosen precision, so -0.004
    // with pence prints "£0.00" rather than "-£0.00".
    const bool negative = amount < 0 && std::fabs(amount) >= (pence ? 0.005 : 0.5);
    char digits[64];
    std::snprintf(digits, sizeof digits, pence ? "%.2f" : "%.0f", std::fabs(amount));
    std::string whole(digits);
    std::string fraction;
    if (const auto point = whole.find('.'); point != std::string::npos) {
        fraction = whole.substr(point);
        whole.resize(point);
    }
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes before each digit with a multiple of three digits after it: "12250" gets
        // one before index 2, giving "12,250".
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    return std::string(negative ? "-" : "") + "\xC2\xA3" + grouped + fraction;
}

std::string NetVatText(double box5) {
    const std::string money = MoneyText(std::fabs(box5), true);
    // Uses the same 0.005 threshold as MoneyText, so any amount shown as £0.00 reads "nothing to
    // pay" whatever its sign.
    if (std::fabs(box5) < 0.005) return money + ", nothing to pay";
    return money + (box5 > 0 ? " to pay" : " to be repaid");
}

std::string FiledReturnRefusal(const VatReturnValues& values) {
    // Only source 1 (read back from HMRC) is refused; every other source gives "", which means the
    // values may be filed.
    if (values.Source != 1) return std::string();
    std::string period = values.StartDate > 0 || values.EndDate > 0
                             ? DateText(values.StartDate) + " to " + DateText(values.EndDate)
                             : std::string("an earlier period");
    return "These figures are the return already filed for " + period +
           "; import or type the new period's figures first";
}

std::string Box5SignDoubt(const Settings& s, const VatReturnValues& values) {
    // Box n sits in Value[n + 4], so this is box 5.
    const double box5 = values.Value[9];
    // No doubt when box 5 shows as zero, or when there is no settings path to find the receipts
    // folder from.
    if (std::fabs(box5) < 0.005 || s.SettingsPath[0] == '\0') return std::string();
    // ISO dates compare correctly as plain strings, so "before" can be checked against each
    // receipt's End.
    const std::string before = values.StartDate > 0 ? IsoDate(values.StartDate) : std::string();
    // The previous return: the latest period filed before the one being prepared.
    const Receipt* latest = nullptr;
    const std::vector<Receipt> receipts = ListReceipts(ReceiptsFolder(s.SettingsPath), s.VatNumber);
    for (const Receipt& r : receipts) {
        if (r.Damaged || r.Sandbox != UsingSandbox) continue;
        // With a known start, receipts whose end is unknown or not before that start are skipped;
        // with no start, every receipt qualifies.
        if (!before.empty() && (r.End.empty() || r.End >= before)) continue;
        // The list comes newest first and only a strictly later End replaces the choice, so among
        // equal ends the newest receipt wins.
        if (latest == nullptr || r.End > latest->End) latest = &r;
    }
    if (latest == nullptr) return std::string();
    // The previous net VAT is recomputed as box 3 minus box 4. For example, 500 − 700 = −200 is a
    // repayment, so a current box 5 of 300 gives a doubt.
    const double previous = latest->Boxes[2] - latest->Boxes[3];
    if (std::fabs(previous) < 0.005 || (previous > 0) == (box5 > 0)) return std::string();
    const std::string period =
        latest->Start.empty() || latest->End.empty()
            ? "period " + latest->PeriodKey
            : DateText(IsoDay(latest->Start)) + " to " + DateText(IsoDay(latest->End));
    return "box 5 is " + NetVatText(box5) + ", but the previous return (" + period + ") had " +
           NetVatText(previous);
}

ReturnReview MakeReturnReview(const Settings& s, std::string_view periodKey,
                              const VatPeriod* period) {
    const VatReturnValues& v = s.Values;
    ReturnReview review;
    review.periodKey = WidenUtf8(periodKey);
    // In the sandbox no obligation is passed. When the key matches none in the history either, the
    // dates stay empty.
    if (period == nullptr) period = ObligationWithKey(s, periodKey);
    if (period != nullptr) {
        review.start = WidenUtf8(DateText(period->Start));
        review.end = WidenUtf8(DateText(period->End));
        review.due = WidenUtf8(DateText(period->Due));
    }
    for (int box = 1; box <= 9; ++box) {
        const double amount = v.Value[box + 4];
        review.boxes[box - 1] = amount;
        review.boxLabels.push_back(WidenUtf8(kBoxLabels[box - 1]));
        review.boxTexts.push_back(
            WidenUtf8(box == 5 ? NetVatText(amount) : MoneyText(amount, box <= 4)));
    }

    // Where the figures came from.
    const ValuesOrigin& origin = LatestValuesOrigin();
    // When the origin does not describe v, its file, cells and doubts all belong to other figures
    // and are ignored.
    const bool described = DescribesValues(origin, v);
    std::vector<std::string> sources;
    std::vector<std::string> warnings;
    switch (v.Source) {
        case 0:
            sources.push_back("Typed in the values display" + SourceDate(v));
            break;
        case 1:
            sources.push_back("A return already filed, viewed from HMRC");
            break;
        case 2:
            sources.push_back("From the command line (SUBMIT /1 to /9)" + SourceDate(v));
            break;
        default: {
            // Prefers the origin's file, then the settings' import file, then just "a file".
            const std::string file =
                described && !origin.file.empty() ? origin.file : std::string(s.ImportFile);
            sources.push_back("Imported from " + (file.empty() ? std::string("a file") : file) +
                              SourceDate(v));
            break;
        }
    }
    if (described) {
        for (int box = 1; box <= 9; ++box) {
            if (!origin.cells[box].empty())
                sources.push_back("box " + std::to_string(box) + " from " + origin.cells[box]);
        }
        // Applies to sources 2 and above: the command line and imports.
        if (v.Source >= 2) sources.push_back("boxes 3 and 5 worked out from boxes 1, 2 and 4");
        warnings = origin.doubts;
    } else if (v.Source == 3) {
        sources.push_back(
            "the cells of that import are no longer known (imported in an "
            "earlier session)");
    }
    const std::string box5 = Box5SignDoubt(s, v);
    if (!box5.empty()) warnings.push_back(box5);

    // The period the figures were loaded for against the one being filed.
    if (v.SentDate > 0) {
        warnings.push_back("These figures were already sent to HMRC on " + DateText(v.SentDate));
        review.needsConfirmation = true;
    }
    // Any difference, including zero dates against a real obligation, counts as figures loaded for
    // another period.
    if (period != nullptr && (v.StartDate != period->Start || v.EndDate != period->End)) {
        warnings.push_back(
            v.StartDate > 0 || v.EndDate > 0
                ? "These figures were loaded for " + DateText(v.StartDate) + " to " +
                      DateText(v.EndDate) + ", not for the period being filed"
                : std::string("These figures were loaded for no period (there was no open "
                              "obligation then)"));
        review.needsConfirmation = true;
    }
    if (review.needsConfirmation) {
        const std::string target = period != nullptr
                                       ? DateText(period->Start) + " to " + DateText(period->End)
                                       : "period " + std::string(periodKey);
        review.confirmation = WidenUtf8("I have checked that these figures are for " + target);
    }
    for (const std::string& line : sources) review.sources.push_back(WidenUtf8(line));
    for (const std::string& line : warnings) review.warnings.push_back(WidenUtf8(line));
    return review;
}

}  // namespace orvane
