// The checklist an empty main window shows until its first display opens: the three steps that
// lead a new user to the first download, each ticked once the settings show it done.
#pragma once

#include <wx/panel.h>
#include <wx/stattext.h>

#include <array>

#include "mox/date.h"
#include "settings/settings.h"

namespace orvane {

// Which of the three steps the settings show done: the VAT details, the authorisation, the
// obligations downloaded.
std::array<bool, 3> ChecklistProgress(const Settings& s, DayNumber today);

class myChecklist : public wxPanel {
public:
    static constexpr int kSteps = 3;

    explicit myChecklist(wxWindow* parent);

    // Ticks the steps by the settings held now; true when a tick changed.
    bool UpdateSteps();
    // Step 1 to 3: ticked, and the line as shown.
    bool StepDone(int step) const;
    wxString StepText(int step) const;

private:
    std::array<wxStaticText*, kSteps> m_lines{};
    std::array<bool, kSteps> m_done{};
};

}  // namespace orvane
