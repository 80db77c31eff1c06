// The status display: the period history (obligations, liabilities, payments and the penalty
// summary) in three columns, each row pointing at its history entry for the context menu.
#pragma once

#include <wx/window.h>

#include <string>

#include "settings/settings.h"
#include "ui/display.h"

namespace orvane {

// The penalty summary of the history's penalties marker: "None" for an empty penalty list,
// else "LateSubm=", "LatePaym=" and "PlusEstimated=" each followed by the value of the first
// entry of its name and two blanks, for the names present (empty when none is).
std::string PenaltySummary(const Settings& s);

// The three texts (label, value, description) of a history entry's row; false for a kind that
// has no row.
bool StatusRowTexts(const VatPeriod& entry, const Settings& s, std::string& label,
                    std::string& value, std::string& description);

// "Overdue: due 07-NOV-2026" for an open obligation or an unpaid liability whose due day is
// before today; empty for every other entry.
std::string OverdueText(const VatPeriod& entry, DayNumber today);

// What a history entry's row stands for, in a sentence (its tooltip).
std::string StatusRowMeaning(const VatPeriod& entry);

// The background of an overdue row: a pale red under the normal text colour.
inline constexpr unsigned char kOverdueBackground[3] = {0xFD, 0xE2, 0xE0};

class myStatusDisplay : public myDisplay {
public:
    explicit myStatusDisplay(wxWindow* parent) : myDisplay(parent) {}

    // The base set-up, then three columns.
    void Setup(int type) override;
    // Headings, a blank row, one row per shown history entry in list order, a blank row.
    void Populate() override;
};

}  // namespace orvane
