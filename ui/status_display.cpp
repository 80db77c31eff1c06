/*
 * Builds the rows of the status display from the history list of the global settings. Populate
 * walks Periods in list order and asks StatusRowTexts for each entry's three texts, skipping kinds
 * that have no row. It hangs the entry itself on the row as client data. StatusRowMeaning and
 * OverdueText supply the tooltip, and an overdue entry also gets the pale background.
 * PenaltySummary turns the settings' penalty list into the text of the penalties marker row.
 */
#include "ui/status_display.h"

#include <cstdio>
#include <string_view>

namespace orvane {

namespace {

std::string ShortDate(DayNumber day) {
    char text[24] = {};
    FormatDate(text, day, "DD-MMM-YY");
    return text;
}

// FromUTF8 gives an empty string for bytes that are not valid UTF-8, so such text is shown byte
// for byte rather than vanishing, while a truly empty text stays empty.
wxString Shown(const std::string& text) {
    wxString shown = wxString::FromUTF8(text);
    return shown.empty() && !text.empty() ? wxString::From8BitData(text.c_str()) : shown;
}

// DD-MMM-YYYY with the day zero-padded ("07-NOV-2026").
std::string FullDate(DayNumber day) {
    char text[24] = {};
    FormatDate(text, day, "DD-MMM-YYYY");
    // The format leaves a blank before a one-digit day; it becomes '0', so the 7th reads "07"
    // rather than " 7".
    if (text[0] == ' ') text[0] = '0';
    return text;
}

}  // namespace

// Only an open obligation ('O' kind and status) or a liability with at least half a penny
// outstanding gets a due day here; any other entry keeps 0 and yields no text.
std::string OverdueText(const VatPeriod& entry, DayNumber today) {
    DayNumber due = 0;
    if (entry.Kind == 'O' && entry.Status == 'O') {
        due = entry.Due;
    } else if (entry.Kind == 'L' && entry.OutstandingAmount >= 0.005) {
        due = entry.LiabilityDue;
    }
    // A due day of today is not yet overdue: with today at day 100, due 99 gives the text and due
    // 100 gives none.
    if (due <= 0 || due >= today) return std::string();
    return "Overdue: due " + FullDate(due);
}

std::string StatusRowMeaning(const VatPeriod& entry) {
    switch (entry.Kind) {
        case 'O':
            return entry.Status == 'O'
                       ? "A VAT return HMRC expects for this period, not yet filed"
                       : "A VAT return filed for this period, on the day shown; the context "
                         "menu's View Return shows its figures";
        case 'L':
            return "An amount HMRC has charged, with how much of it is still to pay";
        case 'P':
            return "A payment HMRC has received from you, on the day shown";
        case '1':
            return "Your penalty totals; the context menu's View PenaltyDetails lists them";
        default:
            return std::string();
    }
}

// The outer loop runs over kTotals, so the parts always come in this order whatever the list
// order, and the break keeps only the first record of each name; a list holding only a posted
// late-payment total of 40.00 gives "LatePaym=40.00  ".
std::string PenaltySummary(const Settings& s) {
    if (s.Penalties == nullptr) return "None";
    static constexpr struct {
        const char* name;
        const char* prefix;
    } kTotals[] = {
        {"lateSubmissionPenaltyTotalValue", "LateSubm="},
        {"latePaymentPenaltyPostedTotal", "LatePaym="},
        {"latePaymentPenaltyEstimateTotal", "PlusEstimated="},
    };
    std::string summary;
    for (const auto& total : kTotals) {
        for (const PenaltyRecord* r = s.Penalties; r != nullptr; r = r->Next) {
            if (std::string_view(r->Name) != total.name) continue;
            summary += total.prefix;
            summary += r->Value;
            summary += "  ";
            break;
        }
    }
    return summary;
}

// Label and value are cleared first because the 'L', 'P' and '1' rows leave one of them empty and
// the caller reuses the same strings across entries; snprintf into the 256-byte buffer cuts an
// over-long description rather than overrunning it.
bool StatusRowTexts(const VatPeriod& entry, const Settings& s, std::string& label,
                    std::string& value, std::string& description) {
    char text[256];
    label.clear();
    value.clear();
    switch (entry.Kind) {
        case 'O':
            label = ShortDate(entry.Start) + " to " + ShortDate(entry.End);
            if (entry.Status == 'O') {
                std::snprintf(text, sizeof text, "Outstanding. Return is Due by %s",
                              ShortDate(entry.Due).c_str());
            } else {
                value = ShortDate(entry.Received);
                std::snprintf(text, sizeof text, "Complete, Return was submitted on %s",
                              ShortDate(entry.Received).c_str());
            }
            description = text;
            return true;
        case 'L':
            value = "Liability";
            std::snprintf(text, sizeof text, "Outstanding %.2lf of %.2lf, %s, Due by %s",
                          entry.OutstandingAmount, entry.OriginalAmount, entry.Type,
                          ShortDate(entry.LiabilityDue).c_str());
            description = text;
            return true;
        case 'P':
            value = ShortDate(entry.PaymentDate);
            std::snprintf(text, sizeof text, "Payment of %0.2lf", entry.Amount);
            description = text;
            return true;
        case '1':
            value = "Penalty";
            description = PenaltySummary(s);
            return true;
        default:
            return false;
    }
}

void myStatusDisplay::Setup(int type) {
    myDisplay::Setup(type);
    UseThreeColumns();
}

void myStatusDisplay::Populate() {
    const Settings& s = GlobalSettings();
    m_rowCount = 0;
    const wxString heading("Description");
    SetRowTooltip(AddInfoRow("VAT Period", "Status", &heading),
                  "Each row below is a VAT period, a charge or a payment HMRC holds for you");
    AddBlankRow();
    const DayNumber today = Today();
    const wxColour overdue(kOverdueBackground[0], kOverdueBackground[1], kOverdueBackground[2]);
    std::string label, value, description;
    for (VatPeriod* entry = s.Periods; entry != nullptr; entry = entry->Next) {
        if (!StatusRowTexts(*entry, s, label, value, description)) continue;
        const wxString third = Shown(description);
        wxPGProperty* row = AddInfoRow(Shown(label), Shown(value), &third);
        // The row keeps a pointer into the Periods list, not a copy, so that list must stay in
        // place while these rows exist; the context menu reads the entry back from here.
        row->SetClientData(entry);
        std::string tip = StatusRowMeaning(*entry);
        const std::string late = OverdueText(*entry, today);
        if (!late.empty()) {
            // Marked beside the unchanged description: a pale background keeps the text
            // colour's contrast, and the tooltip says why in words.
            row->SetBackgroundColour(overdue);
            // The overdue sentence goes first so it leads the tooltip, as in "Overdue: due
            // 07-NOV-2026. An amount HMRC has charged, ...".
            tip = late + ". " + tip;
        }
        SetRowTooltip(row, Shown(tip));
    }
    AddBlankRow();
}

}  // namespace orvane
