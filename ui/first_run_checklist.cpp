/*
 * Builds the getting-started panel and keeps its three step lines ticked from the settings.
 * ChecklistProgress turns the settings into three flags. The constructor lays the lines out
 * unticked. UpdateSteps compares the flags with m_done and relabels only the lines whose flag
 * changed. StepDone and StepText read that state back, with steps numbered from one.
 */
#include "ui/first_run_checklist.h"

#include <wx/sizer.h>

#include "app/startup.h"

namespace orvane {

namespace {

// The steps in the words of the menus they name.
constexpr const char* kStepTexts[myChecklist::kSteps] = {
    "1. Your VAT details \u2014 File \u203a Settings",
    "2. Authorise \u2014 File \u203a Authorize",
    "3. Download obligations \u2014 HMRC \u203a Get Obligations",
};

// An empty box, and a heavy tick that stands out from it.
constexpr const char* kOpenMark = "\u2610  ";
constexpr const char* kDoneMark = "\u2714  ";

}  // namespace

std::array<bool, 3> ChecklistProgress(const Settings& s, DayNumber today) {
    std::array<bool, 3> done{};
    done[0] = SettingsComplete(s);
    // Authorisation counts only once the details are complete, so step 2 can never be ticked while
    // step 1 is open.
    done[1] = done[0] && TokenAuthorised(s, today);
    // Step 3 is done once any stored period has kind 'O'. The loop stops at the first such period
    // or at the list's end, and an empty list leaves the step open.
    for (const VatPeriod* p = s.Periods; p != nullptr && !done[2]; p = p->Next) {
        done[2] = p->Kind == 'O';
    }
    return done;
}

myChecklist::myChecklist(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* heading = new wxStaticText(this, wxID_ANY, "Getting started");
    heading->SetFont(heading->GetFont().Bold().Scaled(1.25f));
    column->Add(heading, 0, wxBOTTOM, FromDIP(12));
    for (int i = 0; i < kSteps; ++i) {
        m_lines[i] = new wxStaticText(this, wxID_ANY, wxString());
        column->Add(m_lines[i], 0, wxBOTTOM, FromDIP(6));
    }
    auto* note = new wxStaticText(
        this, wxID_ANY, "Each step is ticked once it is done; your VAT periods show here after.");
    column->Add(note, 0, wxTOP, FromDIP(6));
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(column, 0, wxALL, FromDIP(24));
    SetSizer(outer);
    // Every line starts unticked and m_done starts all false. The UpdateSteps call below therefore
    // relabels just the lines whose flags are already set.
    for (int i = 0; i < kSteps; ++i) {
        m_lines[i]->SetLabel(wxString::FromUTF8(kOpenMark) + wxString::FromUTF8(kStepTexts[i]));
    }
    UpdateSteps();
}

bool myChecklist::UpdateSteps() {
    const std::array<bool, 3> done = ChecklistProgress(GlobalSettings(), Today());
    bool changed = false;
    for (int i = 0; i < kSteps; ++i) {
        if (done[i] == m_done[i]) continue;
        m_done[i] = done[i];
        m_lines[i]->SetLabel(wxString::FromUTF8(done[i] ? kDoneMark : kOpenMark) +
                             wxString::FromUTF8(kStepTexts[i]));
        changed = true;
    }
    // The column is laid out again only when at least one label changed.
    if (changed) Layout();
    return changed;
}

bool myChecklist::StepDone(int step) const {
    // Steps outside 1 to 3 read as not done; for example, step 0 or step 4 gives false.
    return step >= 1 && step <= kSteps && m_done[step - 1];
}

wxString myChecklist::StepText(int step) const {
    return step >= 1 && step <= kSteps ? m_lines[step - 1]->GetLabel() : wxString();
}

}  // namespace orvane
