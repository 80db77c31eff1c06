/*
 * Turns a linked list of penalty entries into rows of a three-column display, with an optional
 * short label for each field name. PenaltyFieldLabel looks a name up in a fixed table,
 * IndentedName pads the name of a deep entry, and Shown turns stored bytes into display text.
 * myPenaltyTreeDisplay::PopulateTree builds the rows for both subclasses. Their Populate methods
 * only pick the list and its level setting from the global settings, and say whether labels are
 * used. Each row keeps a pointer to its list entry as client data.
 */
#include "ui/penalty_displays.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace orvane {

namespace {

// One name-to-label pair; both point at string literals that live as long as the program, so a
// returned label never dangles.
struct FieldLabel {
    const char* name;
    const char* label;
};

// The table is searched front to back, so a name listed twice would get its first label; different
// names may share a label, as "Status" does.
constexpr FieldLabel kFieldLabels[] = {
    {"totalisations", "Totals"},
    {"lateSubmissionPenaltyTotalValue", "Submissions Penalty"},
    {"penalisedPrincipalTotal", "Principal"},
    {"latePaymentPenaltyPostedTotal", "Payments Penalty"},
    {"latePaymentPenaltyEstimateTotal", "Payments Penalty Estimate"},
    {"lateSubmissionPenalty", "Submission Penalties"},
    {"summary", "Summary"},
    {"details", "Details"},
    {"penaltyNumber", "Number"},
    {"penaltyOrder", "Order"},
    {"penaltyCategory", "Category"},
    {"penaltyStatus", "Status"},
    {"penaltyCreationDate", "CreationDate"},
    {"penaltyExpiryDate", "ExpiryDate"},
    {"expiryReason", "Expiry Reason"},
    {"communicationsDate", "Communicated"},
    {"lateSubmissions", "Submissions"},
    {"lateSubmissionID", "ID"},
    {"taxReturnStatus", "Return Status"},
    {"taxPeriodStartDate", "Period Start"},
    {"taxPeriodEndDate", "Period End"},
    {"taxPeriodDueDate", "Period Due"},
    {"returnReceiptDate", "Return Received"},
    {"appealInformation", "Appeal"},
    {"appealStatus", "Status"},
    {"appealLevel", "Level"},
    {"chargeReference", "Reference"},
    {"chargeAmount", "Amount"},
    {"chargeOutstandingAmount", "Outstanding"},
    {"chargeDueDate", "Due"},
    {"latePaymentPenalty", "Payment Penalties"},
    {"timeToPay", "TimeToPay"},
    {"timeToPayStartDate", "StartDate"},
    {"timeToPayEndDate", "EndDate"},
    {"penaltyAmountPosted", "Amount Posted"},
    {"penaltyAmountPaid", "Amount Paid"},
    {"penaltyAmountAccruing", "Amount Accruing"},
};

// The indented name is held in a buffer of this size, terminator included.
constexpr std::size_t kIndentedNameSize = 204;

// FromUTF8 gives an empty string for bytes that are not valid UTF-8; those bytes are then shown
// one character per byte, so a stored value never vanishes from the grid.
wxString Shown(std::string_view text) {
    wxString shown = wxString::FromUTF8(text.data(), text.size());
    return shown.empty() && !text.empty() ? wxString::From8BitData(text.data(), text.size())
                                          : shown;
}

}  // namespace

const char* PenaltyFieldLabel(const char* name) {
    // A null name is handed straight back, so callers get null only for null.
    if (name == nullptr) return name;
    const std::string_view wanted(name);
    for (const FieldLabel& field : kFieldLabels) {
        if (wanted == field.name) return field.label;
    }
    return name;
}

// Worked: level 2 with "Amount" gives 6 blanks then "Amount", 12 characters in all. Level 100
// wants 300 blanks, which are capped at 203, and the resize then cuts the name off entirely. Level
// 0 or below gives the bare name, and a null name counts as empty.
std::string IndentedName(int level, const char* name) {
    constexpr std::size_t kRoom = kIndentedNameSize - 1;
    // Deep levels keep as much of their indent as fits; the name is cut after it.
    const std::size_t blanks =
        level > 0 ? std::min<std::size_t>(static_cast<std::size_t>(level) * 3, kRoom) : 0;
    std::string text(blanks, ' ');
    text += name != nullptr ? name : "";
    if (text.size() > kRoom) text.resize(kRoom);
    return text;
}

void myPenaltyTreeDisplay::Setup(int type) {
    myDisplay::Setup(type);
    UseThreeColumns();
}

void myPenaltyTreeDisplay::PopulateTree(PenaltyRecord* list, int maxLevel, bool labels) {
    m_rowCount = 0;
    // This leading blank row is added even when the early returns below leave the display
    // otherwise empty.
    AddBlankRow();
    bool downloaded = false;
    // The scan stops at the first period whose Kind is '1'; without one, only the blank row is
    // shown.
    for (const VatPeriod* p = GlobalSettings().Periods; p != nullptr && !downloaded; p = p->Next) {
        downloaded = p->Kind == '1';
    }
    // maxLevel is only tested for being above zero; entries deeper than it are not filtered out.
    if (!downloaded || maxLevel <= 0) return;
    // Once penalties are downloaded, an empty list shows one row with every column empty, unlike
    // the not-downloaded case, which shows only the blank row.
    if (list == nullptr) {
        const wxString empty;
        AddInfoRow(wxEmptyString, wxEmptyString, &empty);
        return;
    }
    for (PenaltyRecord* entry = list; entry != nullptr; entry = entry->Next) {
        const char* name = labels ? PenaltyFieldLabel(entry->Name) : entry->Name;
        wxPGProperty* row = nullptr;
        // Levels at or below zero put the name in the first column and the value in the second.
        // Level 1 puts the name in the second column and the value in the third. Deeper levels do
        // the same, with the name indented by IndentedName.
        if (entry->Level <= 0) {
            row = AddInfoRow(Shown(name), Shown(entry->Value));
        } else {
            const wxString value = Shown(entry->Value);
            const wxString shownName =
                entry->Level == 1 ? Shown(name) : Shown(IndentedName(entry->Level, name));
            row = AddInfoRow(wxEmptyString, shownName, &value);
        }
        // The row keeps a pointer to its entry, so the list must stay alive as long as the rows
        // do.
        row->SetClientData(entry);
        // The tooltip names HMRC's own field, and where a charge reference leads.
        const std::string_view field(entry->Name);
        // The test uses the raw field name even when labels are shown, so both charge reference
        // names match however the row is labelled.
        SetRowTooltip(row, field == "chargeReference" || field == "penaltyChargeReference"
                               ? wxString("HMRC's reference of this charge; the context "
                                          "menu's View Penalty Detail shows it")
                               : "HMRC's field " + Shown(entry->Name));
        // Closes marks the end of a group, and a blank row separates that group from the next.
        if (entry->Closes) AddBlankRow();
    }
    AddBlankRow();
}

void myPenaltyDisplay::Populate() {
    Settings& s = GlobalSettings();
    // Penalties are shown with their short labels.
    PopulateTree(s.Penalties, s.PenaltyMaxLevel, true);
}

void myPenaltyDetailDisplay::Populate() {
    Settings& s = GlobalSettings();
    // Details keep their raw field names.
    PopulateTree(s.PenaltyDetails, s.DetailMaxLevel, false);
}

}  // namespace orvane
