/*
 * Holds the figures of the return being prepared and rebuilds the values display from them. Box n
 * of the return lives in Value slot n + 4, and the EU balance lives in slot 14, both reached
 * through Box. Populate lists the source, the dates and the boxes with their help and tooltips.
 * ApplyChange reads the edited text with ReadAmount and stores it in the slot that ValueSlotOfRow
 * gives. MakeManualReturn then recomputes the dependent boxes and period dates before the rows are
 * rebuilt.
 */
#include "ui/values_display.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "settings/periods.h"

namespace orvane {

namespace {

constexpr const char* kHelpBox1 =
    "VAT due on all goods and services you supplied in the period covered by the return.This "
    "does not include exports or dispatches as these are zero rated.Include the VAT due in this "
    "period on imports accounted for through postponed VAT accounting";
constexpr const char* kHelpBox2 =
    "For goods moved under the Northern Ireland protocol only.VAT due (but not paid) on all "
    "goods and related services you acquired in this period from EU Member States";
constexpr const char* kHelpBox3 = "The total amount of the VAT due ie the sum of boxes 1 and 2.";
constexpr const char* kHelpBox4 =
    "The total amount of deductible VAT charged on your business purchases.Include the VAT "
    "reclaimed in this period on imports accounted for through postponed VAT accounting";
constexpr const char* kHelpBox5 =
    "Take the figures in boxes 3 and 4. Deduct the smaller from the larger and enter the "
    "difference in box 5. If this amount is under \u00a31, you need not send any payment, nor "
    "will any repayment be made to you, but you must still fill in this field.";
constexpr const char* kHelpBox6 =
    "The value excluding VAT of your total outputs (supplies of goods and services). Include "
    "zero rated, exempt outputs and EU supplies from box 8. ";
constexpr const char* kHelpBox7 =
    "The value excluding VAT of all your inputs (purchases of goods and services). Include zero "
    "rated, exempt inputs and EU acquisitions from box 9.";
constexpr const char* kHelpBox8 =
    "The total value of all supplies of goods and related costs, excluding any VAT, to EU Member "
    "States from Northern Ireland. ";
constexpr const char* kHelpBox9 =
    "The total value of all acquisitions of goods and related costs, excluding any VAT, from EU "
    "Member States to Northern Ireland";

// Box 1 is slot 5 and box 9 slot 13, so the EU balance in slot 14 sits just past the last box.
constexpr int kSlotOfBox = 4;  // box n lives in Value slot n + 4
constexpr int kEuBalanceSlot = 14;

double& Box(VatReturnValues& v, int box) { return v.Value[box + kSlotOfBox]; }
double Box(const VatReturnValues& v, int box) { return v.Value[box + kSlotOfBox]; }

// An amount as the amount rows accept it (checked before it gets here); blank text, and
// anything that is not a finite number, is 0.
double ReadAmount(const wxString& typed) {
    // Characters outside ASCII become '_', which from_chars cannot read, so such text yields 0
    // rather than a misread number.
    const std::string text = typed.ToAscii('_').data();
    std::string_view rest(text);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
        rest.remove_prefix(1);
    }
    // from_chars accepts neither leading blanks nor a '+' sign, hence both are stripped: " +12.50"
    // reads as 12.5; text after the number is ignored, so "12abc" gives 12, and a value beyond
    // double's range fails and gives 0.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    double value = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc()) {
        return 0;
    }
    // A NaN or infinity would reach the return body as text JSON cannot hold.
    return std::isfinite(value) ? value : 0;
}

}  // namespace

// 0 to 2 have their own labels; 3, any larger value and any negative one all show as an imported
// file.
const char* SourceLabel(int source) {
    switch (source) {
        case 0:
            return "Manual Entry";
        case 1:
            return "Previous Return";
        case 2:
            return "Orvane Accounts";
        default:
            return "Imported CSV";
    }
}

// Only the seven typed boxes map to a slot; the computed boxes 3 and 5, the EU balance and the
// source and date rows all carry id 0 and give -1, so their edits store nothing.
int ValueSlotOfRow(long id) {
    switch (id) {
        case ROW_BOX1:
            return 1 + kSlotOfBox;
        case ROW_BOX2:
            return 2 + kSlotOfBox;
        case ROW_BOX4:
            return 4 + kSlotOfBox;
        case ROW_BOX6:
            return 6 + kSlotOfBox;
        case ROW_BOX7:
            return 7 + kSlotOfBox;
        case ROW_BOX8:
            return 8 + kSlotOfBox;
        case ROW_BOX9:
            return 9 + kSlotOfBox;
        default:
            return -1;
    }
}

void MakeManualReturn(Settings& s, DayNumber today) {
    VatReturnValues& v = s.Values;
    v.Source = 0;
    v.Date = today;
    v.SentDate = 0;
    s.Changed = true;
    // Box 3 must be set before box 5 reads it: with box 1 at 100, box 2 at 20 and box 4 at 150,
    // box 3 becomes 120 and box 5 -30; box 8 at 500 and box 9 at 200 give an EU balance of 300.
    Box(v, 3) = Box(v, 1) + Box(v, 2);
    Box(v, 5) = Box(v, 3) - Box(v, 4);
    v.Value[kEuBalanceSlot] = Box(v, 8) - Box(v, 9);
    // The period comes from the first open obligation of the history, not from the dates the
    // figures carried, so an edit replaces imported dates; with no open obligation all three
    // become 0.
    if (const VatPeriod* open = FirstOpenObligation(s)) {
        v.StartDate = open->Start;
        v.EndDate = open->End;
        v.DueDate = open->Due;
    } else {
        v.StartDate = v.EndDate = v.DueDate = 0;
    }
}

void myValuesDisplay::Populate() {
    const VatReturnValues& v = GlobalSettings().Values;
    // The typed boxes take !manual, the value the date and computed rows always pass as true, so
    // while the figures are not manual they sit like those rows until the source row is edited.
    const bool manual = v.Source == 0;
    m_rowCount = 0;
    // The source row is the way out of imported figures: any edit of it makes them manual.
    AddTextRow(0, "Source of Values", SourceLabel(v.Source), manual, wxEmptyString);
    AddDateRow(0, "Date Values Loaded", v.Date, true, wxEmptyString);
    AddBlankRow();
    AddDateRow(0, "Date VAT Period Starts", v.StartDate, true, wxEmptyString);
    AddDateRow(0, "Date VAT Period Ends", v.EndDate, true, wxEmptyString);
    AddDateRow(0, "Date Submission Due", v.DueDate, true, wxEmptyString);
    AddDateRow(0, "Date Submitted", v.SentDate, true, wxEmptyString);
    AddBlankRow();
    AddAmountRow(ROW_BOX1, "1. VAT due on sales", Box(v, 1), !manual, kHelpBox1);
    AddAmountRow(ROW_BOX2, "2. VAT due on EU acquisitions in NI", Box(v, 2), !manual, kHelpBox2);
    // The computed boxes have no identifier, so the helper drops their help; it is worth
    // showing all the same.
    AddAmountRow(0, "3. TOTAL VAT due (1 + 2)", Box(v, 3), true, wxEmptyString)
        ->SetHelpString(kHelpBox3);
    AddAmountRow(ROW_BOX4, "4. VAT reclaimed on purchases (incl EU)", Box(v, 4), !manual,
                 kHelpBox4);
    AddAmountRow(0, "5. Net VAT Due to HMRC (4 - 3)", Box(v, 5), true, wxEmptyString)
        ->SetHelpString(wxString::FromUTF8(kHelpBox5));
    AddBlankRow();
    AddAmountRow(ROW_BOX6, "6. Net value of All sales", Box(v, 6), !manual, kHelpBox6);
    AddAmountRow(ROW_BOX7, "7. Net value of All purchases", Box(v, 7), !manual, kHelpBox7);
    AddBlankRow();
    AddAmountRow(ROW_BOX8, "8. Net value of sales to EU from NI", Box(v, 8), !manual, kHelpBox8);
    AddAmountRow(ROW_BOX9, "9. Net value of purchases from EU to NI", Box(v, 9), !manual,
                 kHelpBox9);
    // The "?\?" escape keeps the two question marks from forming a trigraph; the label must match
    // its kMeanings entry exactly, because the loop below finds rows by label text.
    AddAmountRow(0, "10. Balance of EU (?\?)", v.Value[kEuBalanceSlot], !manual, wxEmptyString);

    // Rows without a help text still tell what they hold, in their tooltips.
    static constexpr struct {
        const char* label;
        const char* meaning;
    } kMeanings[] = {
        {"Source of Values", "Where these figures came from: a file, typed here, or HMRC"},
        {"Date Values Loaded", "The day these figures were imported, typed or fetched"},
        {"Date VAT Period Starts", "The first day of the VAT period these figures are for"},
        {"Date VAT Period Ends", "The last day of the VAT period these figures are for"},
        {"Date Submission Due", "The day HMRC expects this return by"},
        {"Date Submitted", "The day these figures were sent to HMRC; empty until then"},
        {"10. Balance of EU (?\?)", "Box 8 less box 9"},
    };
    // Tooltips are matched by label, so a row renamed above without its kMeanings entry silently
    // loses its tooltip.
    for (wxPropertyGridIterator it = m_page->GetIterator(); !it.AtEnd(); ++it) {
        for (const auto& m : kMeanings) {
            if ((*it)->GetLabel() == m.label) SetRowTooltip(*it, m.meaning);
        }
    }
}

void myValuesDisplay::ApplyChange() {
    Settings& s = GlobalSettings();
    const int slot = ValueSlotOfRow(m_changedId);
    // An edit of the source row has no slot and stores nothing, yet MakeManualReturn still runs,
    // which is how that row turns imported figures into a manual return.
    if (slot >= 0) s.Values.Value[slot] = ReadAmount(m_changedValue.GetString());
    MakeManualReturn(s, Today());
    // The rebuild comes after the recompute so the rows show the new boxes 3 and 5, the source and
    // the dates.
    Refill();
}

}  // namespace orvane
