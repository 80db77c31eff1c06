// The values display: the figures of the return being prepared (Values of Settings) with their
// source and dates. Typing into it turns the figures into a manual return whose dependent
// boxes and period dates are worked out again after every edit.
#pragma once

#include <wx/window.h>

#include "mox/date.h"
#include "settings/settings.h"
#include "ui/display.h"

namespace orvane {

// Row identifiers of the editable boxes.
enum ValuesRow : int {
    ROW_BOX1 = 1015,
    ROW_BOX2 = 1016,
    ROW_BOX4 = 1017,
    ROW_BOX6 = 1018,
    ROW_BOX7 = 1019,
    ROW_BOX8 = 1020,
    ROW_BOX9 = 1021,
};

// The label of a Source value: "Manual Entry", "Previous Return", "Orvane Accounts", or
// "Imported CSV" for 3 and any other value.
const char* SourceLabel(int source);

// The Value slot that the row id stores into (box n lives in slot n + 4), or -1 for a row whose
// edits are not stored.
int ValueSlotOfRow(long id);

// Makes Values of s a manual return after an edit: Source 0, Date today, no SentDate, Changed;
// box 3 = 1 + 2, box 5 = 3 - 4, the EU balance = 8 - 9; the period dates of the first open
// obligation of the history (all 0 when there is none).
void MakeManualReturn(Settings& s, DayNumber today);

class myValuesDisplay : public myDisplay {
public:
    explicit myValuesDisplay(wxWindow* parent) : myDisplay(parent) {}

    void Populate() override;
    // Stores the edited box (1, 2, 4, 6, 7, 8 or 9; an empty text reads as 0), makes the
    // figures a manual return and rebuilds the rows. The settings file is not written here.
    void ApplyChange() override;
};

}  // namespace orvane
