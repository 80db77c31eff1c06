// The request dialogs: one small modeless dialog per request that takes parameters (import
// file, submission, filed return, obligations, liabilities, payments, penalties). A builder
// per kind adds the controls; OK hands them, in the dialog's order, to the operation of the
// kind. The dialog never destroys itself: it hides and the main window destroys it when idle.
#pragma once

#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/dialog.h>
#include <wx/gbsizer.h>
#include <wx/sizer.h>

#include <string>
#include <vector>

#include "hmrc/dialog_controls.h"
#include "mox/date.h"
#include "settings/settings.h"

namespace orvane {

class myFrame;

// What OK runs for each kind of dialog. The defaults are the operations of ui/commands.h;
// tests install their own to see what a dialog sends.
struct RequestOperations {
    int (*importValuesFromFile)(const char* path);
    bool (*submitVatReturn)(int count, const DialogControl* controls);
    bool (*viewReturn)(const VatPeriod* period, const char* scenario);
    bool (*getObligations)(int count, const DialogControl* controls);
    bool (*getLiabilities)(int count, const DialogControl* controls);
    bool (*getPayments)(int count, const DialogControl* controls);
    bool (*getPenalties)(int count, const DialogControl* controls);
};
// The operations now in use (the process's; change them only on the GUI thread).
RequestOperations& DialogOperations();
// The operations of ui/commands.h.
RequestOperations DefaultDialogOperations();

// The reference day of the date defaults: 31 December 2022 in the sandbox, else today.
DayNumber DialogReferenceDay(bool sandbox, DayNumber today);
// The default to date: the reference day, or today when the business registered on or after
// it (the sandbox's fixed day would end the range before it starts).
DayNumber DefaultToDay(bool sandbox, DayNumber today, DayNumber registration);
// The default from date: 364 days before reference, or the registration day when later.
DayNumber DefaultFromDay(DayNumber reference, DayNumber registration);

// The first failure of a date range, tested in order: from invalid, before registration, more
// than 1460 days before today, to invalid, from not before to, longer than 366 days. Empty
// when the range is acceptable. Dates show as "DD-MMM-YYYY" (no leading blank); fromText and
// toText stand for a date that is not a valid day (0 or less).
std::string DateRangeFailure(DayNumber from, DayNumber to, DayNumber registration, DayNumber today,
                             const std::string& fromText = std::string(),
                             const std::string& toText = std::string());

class myModelessDialog : public wxDialog {
public:
    static constexpr int kMaxControls = 40;

    // The dialog (identifier ID_DIALOG, title "Orvane Bridge", not shown) with its vertical
    // main sizer. A builder then fills and shows it.
    explicit myModelessDialog(wxWindow* parent);
    ~myModelessDialog() override;

    // Builders: each sets the title, adds its rows and the OK and Cancel buttons, and shows
    // the dialog. extension is the import file's ("txt" or "csv"). BuildSubmission does
    // nothing outside the sandbox.
    void BuildImport(const wxString& extension);
    void BuildSubmission();
    void BuildViewReturn();
    void BuildObligations();
    void BuildLiabilities();
    void BuildPayments();
    void BuildPenalties();

    // True when the range of the two date pickers is acceptable; otherwise the reason has been
    // shown in an "*** ERROR ***" box and the result is false.
    bool CheckDateRange(wxDatePickerCtrl* from, wxDatePickerCtrl* to);

    // The command that opened the dialog (5, 16 to 21); 0 until a builder has finished.
    int Kind() const { return m_dialogKind; }
    int ControlCount() const { return m_controlCount; }
    // The input control at index (0 .. ControlCount() - 1), else null.
    wxWindow* Control(int index) const;
    // The input controls as the operations receive them, in the dialog's order.
    std::vector<DialogControl> ReadControls() const;

    // The DayNumber of a picker's date (0 when it has none or it lies before 1970).
    static DayNumber PickerDay(const wxDatePickerCtrl* picker);

protected:
    void OnButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

private:
    // Stores the kind, lays the dialog out (at least one and a half times as wide as high),
    // centres it on the screen and shows it.
    void Finish(int kind);
    // Hides the dialog and lets the main window destroy it when idle.
    void Dismiss();
    // Runs the request of the kind with the controls; false when a date check failed and the
    // dialog is to stay open.
    bool RunRequest();
    // Remembers an input control in the dialog's order.
    void AddControl(wxWindow* control);

    // Layout helpers for the two-column grid of the builders. A row's control is not yet an
    // input control: the builder remembers it with AddControl in the order the operation reads.
    void StartGrid(const wxString& title);
    void AddGridText(const wxString& text);
    wxWindow* AddGridRow(const wxString& label, wxWindow* control);
    void AddGridSpacer();
    // A choice of scenarios on its first entry.
    wxChoice* AddScenarioRow(const wxString& label, const char* const* scenarios, int count);
    // The "From " and "To " pickers at their defaults, remembered as input controls.
    void AddDateRange();
    void EndGridAndAddButtons();
    void AddButtons();

    wxBoxSizer* m_sizer = nullptr;
    int m_dialogKind = 0;
    int m_controlCount = 0;
    wxWindow* m_controls[kMaxControls] = {};

    wxGridBagSizer* m_grid = nullptr;
    int m_gridRow = 0;

    wxDECLARE_EVENT_TABLE();
};

// The file types the import dialog's picker offers: "*.<extension>" first, then spreadsheets
// (.xlsx, .xlsm, .ods) and all files.
wxString ImportWildcard(const wxString& extension);

}  // namespace orvane
