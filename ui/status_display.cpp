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

wxString Shown(const std::string& text) {
    wxString shown = wxString::FromUTF8(text);
    return shown.empty() && !text.empty() ? wxString::From8BitData(text.c_str()) : shown;
}

}  // namespace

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
    AddInfoRow("VAT Period", "Status", &heading);
    AddBlankRow();
    std::string label, value, description;
    for (VatPeriod* entry = s.Periods; entry != nullptr; entry = entry->Next) {
        if (!StatusRowTexts(*entry, s, label, value, description)) continue;
        const wxString third = Shown(description);
        AddInfoRow(Shown(label), Shown(value), &third)->SetClientData(entry);
    }
    AddBlankRow();
}

}  // namespace orvane
