/*
 * Builds the modeless settings dialogs shown before each tax request, and runs the request when OK
 * is pressed. Each Build method lays out labels and controls in a grid bag sizer and registers its
 * input controls with AddControl, in the order the request reads them. Each ends with Finish,
 * which records the dialog kind and shows the window. RunRequest reads the registered controls
 * into DialogControl values and dispatches on that kind through the table from DialogOperations,
 * which starts out holding the ops functions and can be replaced. OK, Cancel and closing all hide
 * the dialog rather than destroy it.
 */
#include "ui/request_dialog.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/filepicker.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstring>

#include "import/import_values.h"
#include "mox/file.h"
#include "report/user_interface.h"
#include "settings/periods.h"
#include "ui/commands.h"
#include "ui/ids.h"
#include "ui/main_frame.h"

namespace orvane {

namespace {

// Each scenario list starts with its default entry, which AddScenarioRow selects.
constexpr const char* kObligationScenarios[] = {
    "Default",
    "QUARTERLY_NONE_MET",
    "QUARTERLY_ONE_MET",
    "QUARTERLY_TWO_MET",
    "QUARTERLY_THREE_MET",
    "QUARTERLY_FOUR_MET",
    "MONTHLY_NONE_MET",
    "MONTHLY_ONE_MET",
    "MONTHLY_TWO_MET",
    "MONTHLY_THREE_MET",
    "MONTHLY_OBS_01_OPEN",
    "MONTHLY_OBS_02_OPEN",
    "MONTHLY_OBS_03_OPEN",
    "MONTHLY_OBS_04_OPEN",
    "MONTHLY_OBS_05_OPEN",
    "MONTHLY_OBS_06_OPEN",
    "MONTHLY_OBS_07_OPEN",
    "MONTHLY_OBS_08_OPEN",
    "MONTHLY_OBS_09_OPEN",
    "MONTHLY_OBS_10_OPEN",
    "MONTHLY_OBS_11_OPEN",
    "MONTHLY_OBS_12_OPEN",
    "MONTHLY_OBS_12_FULFILLED",
    "QUARTERLY_OBS_01_OPEN",
    "QUARTERLY_OBS_02_OPEN",
    "QUARTERLY_OBS_03_OPEN",
    "QUARTERLY_OBS_04_OPEN",
    "QUARTERLY_OBS_04_FULFILLED",
    "MULTIPLE_OPEN_MONTHLY",
    "MULTIPLE_OPEN_QUARTERLY",
    "OBS_SPANS_MULTIPLE_YEARS",
    "NOT_FOUND",
};
constexpr const char* kViewReturnScenarios[] = {"Default", "DATE_RANGE_TOO_LARGE"};
constexpr const char* kLiabilityScenarios[] = {
    "Default",
    "SINGLE_LIABILITY",
    "MULTIPLE_LIABILITIES",
    "SINGLE_LIABILITY_2018_19",
    "MULTIPLE_LIABILITIES_2018_19",
};
constexpr const char* kPaymentScenarios[] = {
    "Default",
    "SINGLE_PAYMENT",
    "MULTIPLE_PAYMENTS",
    "SINGLE_PAYMENT_2018_19",
    "MULTIPLE_PAYMENTS_2018_19",
};
constexpr const char* kPenaltyScenarios[] = {
    "DEFAULT",
    "NO_PENALTIES",
    "LATE_SUBMISSION",
    "LATE_PAYMENT",
    "MULTIPLE_PENALTIES",
    "MULTIPLE_LATE_PAYMENT_PENALTIES",
    "MULTIPLE_LATE_SUBMISSION_PENALTIES",
    "THRESHOLD_LATE_SUBMISSION_PENALTIES",
    "CHARGE_LATE_SUBMISSION_PENALTIES",
};
constexpr const char* kSubmissionScenarios[] = {
    "Default",         "INVALID_VRN",          "INVALID_PERIODKEY",
    "INVALID_PAYLOAD", "DUPLICATE_SUBMISSION", "TAX_PERIOD_NOT_ENDED",
};

// The array length as an int, read from the array's type so it cannot drift from the list.
template <std::size_t N>
constexpr int CountOf(const char* const (&)[N]) {
    return static_cast<int>(N);
}

// The vertical and horizontal gaps between grid cells, in pixels.
constexpr int kGridGap = 5;
constexpr int kGridColumnGap = 10;

// A date as the error messages show it: "DD-MMM-YYYY" without the blank that pads short days.
std::string MessageDate(DayNumber day, const std::string& fallback) {
    // A day of 0 or less falls back to the text the caller gives, such as the picker's own
    // reading.
    if (day <= 0) return fallback;
    char text[24] = {};
    FormatDate(text, day, "DD-MMM-YYYY");
    const char* start = text;
    while (*start == ' ') ++start;
    return start;
}

wxDateTime PickerDate(DayNumber day) {
    std::int32_t year = 0, month = 0, dayOfMonth = 0;
    SplitDate(day, &year, &month, &dayOfMonth, nullptr);
    // When SplitDate leaves the year at 0, the picker starts on today instead.
    if (year == 0) return wxDateTime::Today();
    // The program's months run from 1, and wx's Month enum from 0.
    return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(dayOfMonth),
                      static_cast<wxDateTime::Month>(month - 1), year);
}

// The picker's date for a message when it is no valid day of the program's calendar.
std::string PickerText(const wxDatePickerCtrl* picker) {
    const wxDateTime date = picker->GetValue();
    // An unset picker reads "(none)"; a set one reads as day/month/year.
    return date.IsValid() ? date.Format("%d/%m/%Y").utf8_string() : std::string("(none)");
}

myFrame* MainFrame(wxWindow* parent) {
    // The parent is tried first, then the application's top window; the result is null when
    // neither is the main frame.
    if (auto* frame = dynamic_cast<myFrame*>(parent)) return frame;
    return wxTheApp != nullptr ? dynamic_cast<myFrame*>(wxTheApp->GetTopWindow()) : nullptr;
}

}  // namespace

// Fills the table with the ops functions the dialogs call unless they are replaced.
RequestOperations DefaultDialogOperations() {
    return RequestOperations{ops::ImportValuesFromFile, ops::SubmitVatReturn, ops::ViewReturn,
                             ops::GetObligations,       ops::GetLiabilities,  ops::GetPayments,
                             ops::GetPenalties};
}

RequestOperations& DialogOperations() {
    // There is one table for the whole program; whatever is assigned through the returned
    // reference is used by every later RunRequest.
    static RequestOperations operations = DefaultDialogOperations();
    return operations;
}

DayNumber DialogReferenceDay(bool sandbox, DayNumber today) {
    // Outside the sandbox the range ends today.
    if (!sandbox) return today;
    // The sandbox's test data lies in 2022.
    DayNumber day = 0;
    ParseDate(&day, "31DEC2022", "DMY", 0);
    return day;
}

// Outside the sandbox the reference is today, so both branches give today.
DayNumber DefaultToDay(bool sandbox, DayNumber today, DayNumber registration) {
    const DayNumber reference = DialogReferenceDay(sandbox, today);
    // A business registered after the sandbox's fixed day has all its periods since then.
    return registration >= reference ? today : reference;
}

DayNumber DefaultFromDay(DayNumber reference, DayNumber registration) {
    // Worked: reference day 1000 gives 636; a registration on day 700 moves the start to 700, and
    // one on day 500 leaves it at 636.
    const DayNumber yearBefore = reference - 364;
    return registration > yearBefore ? registration : yearBefore;
}

std::string DateRangeFailure(DayNumber from, DayNumber to, DayNumber registration, DayNumber today,
                             const std::string& fromText, const std::string& toText) {
    // The checks run in this order and only the first failure is reported, so an invalid From date
    // hides any problem with To.
    const std::string f = MessageDate(from, fromText);
    const std::string t = MessageDate(to, toText);
    if (from <= 0) return "Date " + f + " is invalid";
    if (from < registration) return "Date " + f + " is before you registered for VAT";
    // 1460 days is four years of 365 days.
    if (today - from > 1460) return "Date " + f + " is more than 4 years ago";
    if (to <= 0) return "Date " + t + " is invalid";
    if (from >= to) return "Dates are invalid, " + f + " must be earlier than " + t;
    // Worked: from day 100 to day 467 is 367 days and is refused; to day 466 passes.
    if (to - from > 366) return "Date Range is Invalid, longer than One Year.";
    return std::string();
}

// The top sizer exists from construction, so builders can add to it before Finish hands it to the
// window.
myModelessDialog::myModelessDialog(wxWindow* parent)
    : wxDialog(parent, ID_DIALOG, "Orvane Bridge", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_sizer(new wxBoxSizer(wxVERTICAL)) {}

// After SetSizer the window owns the sizer and deletes it itself; deleting it here as well would
// free it twice.
myModelessDialog::~myModelessDialog() {
    // A builder that did not finish (the submission outside the sandbox) never handed the
    // sizer over.
    if (GetSizer() != m_sizer) delete m_sizer;
}

wxWindow* myModelessDialog::Control(int index) const {
    // An out-of-range index gives null, which the date cast in RunRequest passes on as a null
    // picker.
    return index >= 0 && index < m_controlCount ? m_controls[index] : nullptr;
}

void myModelessDialog::AddControl(wxWindow* control) {
    // Controls beyond kMaxControls are dropped without notice and never reach the request.
    if (m_controlCount < kMaxControls) m_controls[m_controlCount++] = control;
}

DayNumber myModelessDialog::PickerDay(const wxDatePickerCtrl* picker) {
    // Each way a day cannot be read (no picker, an unset date, or a year outside the range below)
    // gives 0, which DateRangeFailure reports as invalid.
    if (picker == nullptr) return 0;
    const wxDateTime date = picker->GetValue();
    if (!date.IsValid()) return 0;
    const int year = date.GetYear();
    // Outside the years the program's calendar knows the date is no day at all.
    if (year < 1970 || year > 2099) return 0;
    return MakeDayNumber(year, static_cast<int>(date.GetMonth()) + 1, date.GetDay());
}

std::vector<DialogControl> myModelessDialog::ReadControls() const {
    std::vector<DialogControl> controls;
    controls.reserve(static_cast<std::size_t>(m_controlCount));
    for (int i = 0; i < m_controlCount; ++i) {
        wxWindow* control = m_controls[i];
        // Each control is matched to its concrete type, and anything else still gets a default
        // entry, so positions keep matching m_controls.
        if (auto* choice = dynamic_cast<wxChoice*>(control)) {
            const int selected = choice->GetSelection();
            // A choice with nothing selected gives index -1 and empty text.
            controls.push_back(DialogControl::Choice(
                selected, selected >= 0 ? choice->GetString(selected).utf8_string() : ""));
        } else if (auto* date = dynamic_cast<wxDatePickerCtrl*>(control)) {
            controls.push_back(DialogControl::Date(PickerDay(date)));
        } else if (auto* text = dynamic_cast<wxTextCtrl*>(control)) {
            controls.push_back(DialogControl::Text(text->GetValue().utf8_string()));
        } else if (auto* file = dynamic_cast<wxFilePickerCtrl*>(control)) {
            controls.push_back(DialogControl::Text(file->GetPath().utf8_string()));
        } else {
            controls.push_back(DialogControl());
        }
    }
    return controls;
}

// ---- Layout --------------------------------------------------------------------------------

void myModelessDialog::StartGrid(const wxString& title) {
    SetTitle(title);
    // Each grid is preceded by a 25-pixel gap in the column.
    m_sizer->AddSpacer(25);
    // The grid is owned by nothing until EndGridAndAddButtons adds it to m_sizer.
    m_grid = new wxGridBagSizer(kGridGap, kGridColumnGap);
    m_gridRow = 0;
}

void myModelessDialog::AddGridText(const wxString& text) {
    // The text spans both columns and takes a row of its own.
    m_grid->Add(new wxStaticText(this, wxID_ANY, text), wxGBPosition(m_gridRow++, 0),
                wxGBSpan(1, 2));
}

wxWindow* myModelessDialog::AddGridRow(const wxString& label, wxWindow* control) {
    // The label sits in column 0, centred on the control, which fills column 1 of the same row.
    m_grid->Add(new wxStaticText(this, wxID_ANY, label), wxGBPosition(m_gridRow, 0), wxDefaultSpan,
                wxALIGN_CENTER_VERTICAL);
    m_grid->Add(control, wxGBPosition(m_gridRow++, 1), wxDefaultSpan, wxEXPAND);
    return control;
}

void myModelessDialog::AddGridSpacer() { m_grid->Add(1, 5, wxGBPosition(m_gridRow++, 0)); }

wxChoice* myModelessDialog::AddScenarioRow(const wxString& label, const char* const* scenarios,
                                           int count) {
    auto* choice = new wxChoice(this, wxID_ANY);
    for (int i = 0; i < count; ++i) choice->Append(scenarios[i]);
    // The first entry, the default scenario, starts selected.
    choice->SetSelection(0);
    AddGridRow(label, choice);
    return choice;
}

void myModelessDialog::AddDateRange() {
    const Settings& s = GlobalSettings();
    // The To picker starts on the reference day, and From on the later of the registration day and
    // the day 364 days before the reference.
    const DayNumber reference = DefaultToDay(UsingSandbox, Today(), s.VatRegistration);
    const DayNumber from = DefaultFromDay(reference, s.VatRegistration);
    constexpr long kStyle = wxDP_DROPDOWN | wxDP_SHOWCENTURY;
    auto* fromPicker = new wxDatePickerCtrl(this, wxID_ANY, PickerDate(from), wxDefaultPosition,
                                            wxDefaultSize, kStyle);
    auto* toPicker = new wxDatePickerCtrl(this, wxID_ANY, PickerDate(reference), wxDefaultPosition,
                                          wxDefaultSize, kStyle);
    // From is registered before To, and RunRequest finds the two by that position.
    AddControl(AddGridRow("From ", fromPicker));
    AddControl(AddGridRow("To ", toPicker));
}

void myModelessDialog::AddButtons() {
    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(this, wxID_OK);
    // The default button takes Return, so pressing Return in the dialog presses OK.
    ok->SetDefault();
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();
    m_sizer->Add(buttons, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
}

void myModelessDialog::EndGridAndAddButtons() {
    // Adding the grid to m_sizer hands it over, and the pointer is cleared because the grid now
    // belongs to m_sizer.
    m_sizer->Add(m_grid, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 15);
    m_grid = nullptr;
    m_sizer->AddSpacer(15);
    m_sizer->AddSpacer(10);
    AddButtons();
}

void myModelessDialog::Finish(int kind) {
    m_dialogKind = kind;
    // true deletes any sizer set earlier; from here on the window owns m_sizer, which the
    // destructor checks.
    SetSizer(m_sizer, true);
    m_sizer->SetSizeHints(this);
    Fit();
    const wxSize size = GetSize();
    // Worked: a fitted size of 300 by 240 is widened to 360 by 240, while a fit already that wide
    // is kept.
    const int wide = size.y * 3 / 2;
    if (size.x < wide) SetSize(wide, size.y);
    CentreOnScreen(wxBOTH);
    // Show, not ShowModal: the dialog does not block, and OK is handled later by OnButton.
    Show();
}

// ---- Builders ------------------------------------------------------------------------------

wxString ImportWildcard(const wxString& extension) {
    // The given extension is the first filter, so the picker opens on it.
    return wxString::Format(
        "*.%s|*.%s|Spreadsheets (*.xlsx;*.xlsm;*.ods)|*.xlsx;*.xlsm;*.ods|All files (*)|*",
        extension, extension);
}

void myModelessDialog::BuildImport(const wxString& extension) {
    const wxString title = wxString::Format("Import from a .%s file", extension);
    SetTitle(title);
    m_sizer->AddSpacer(25);

    const char* stored = GlobalSettings().ImportFile;
    const char* resolved = mox_resolve_path(stored);
    // The resolver answers with an explanation instead of a path when the name is too long;
    // the name as stored is the better start then.
    const bool refused = std::strcmp(resolved, "spec to parse is way too long") == 0 ||
                         std::strcmp(resolved, "parsed spec is too long") == 0;
    const wxString initial = wxString::FromUTF8(refused ? stored : resolved);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, "Name : "), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    auto* picker = new wxFilePickerCtrl(
        this, wxID_ANY, initial, title, ImportWildcard(extension), wxDefaultPosition, wxDefaultSize,
        wxFLP_OPEN | wxFLP_FILE_MUST_EXIST | wxFLP_USE_TEXTCTRL, wxDefaultValidator, "filepicker");
    // Room for a path of a usual length.
    picker->SetMinSize(wxSize(FromDIP(360), -1));
    row->Add(picker, 1, wxALIGN_CENTER_VERTICAL);
    // The picker is the only control, index 0, and RunRequest reads it as text.
    AddControl(picker);
    m_sizer->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
    m_sizer->AddSpacer(10);
    AddButtons();
    Finish(ID_IMPORT);
}

void myModelessDialog::BuildSubmission() {
    // Outside the sandbox nothing is built or shown, and the destructor later deletes the unused
    // sizer.
    if (!UsingSandbox) return;
    StartGrid("VAT Submission Settings");
    wxChoice* scenario =
        AddScenarioRow("Test Scenario", kSubmissionScenarios, CountOf(kSubmissionScenarios));
    const VatPeriod* open = FirstOpenObligation();
    // The key starts as the first open obligation's key, or empty when there is none.
    auto* key = new wxTextCtrl(this, wxID_ANY,
                               open != nullptr ? wxString::FromUTF8(open->PeriodKey) : wxString());
    key->SetMaxLength(4);
    AddGridRow("Period Key xxxx", key);
    // The scenario is control 0 and the key control 1, the order the submission reads them.
    AddControl(scenario);
    AddControl(key);
    EndGridAndAddButtons();
    Finish(ID_SUBMIT_RETURN);
}

void myModelessDialog::BuildViewReturn() {
    StartGrid("View VAT Return Settings");
    wxChoice* scenario = nullptr;
    if (UsingSandbox) {
        scenario =
            AddScenarioRow("Test Scenario", kViewReturnScenarios, CountOf(kViewReturnScenarios));
    }
    std::vector<std::string> periods;
    // With no filed periods the only choice is "undefined", which RunRequest then does not look
    // up.
    if (ListFiledPeriods(periods) == 0) periods.push_back("undefined");
    auto* period = new wxChoice(this, wxID_ANY);
    for (const std::string& text : periods) period->Append(wxString::FromUTF8(text));
    period->SetSelection(0);
    AddGridRow("Period", period);
    // The period is control 0 and the scenario, when present, control 1, even though the scenario
    // row is shown above.
    AddControl(period);
    if (scenario != nullptr) AddControl(scenario);
    EndGridAndAddButtons();
    Finish(ID_VIEW_RETURN);
}

void myModelessDialog::BuildObligations() {
    StartGrid("VAT Obligations");
    AddGridText("Define the type(s) of Obligation to show.");
    auto* status = new wxChoice(this, wxID_ANY);
    for (const char* text : {"<all>", "Open", "Fulfilled"}) status->Append(text);
    // The choice starts on "Open", index 1, for which RunRequest sends no dates.
    status->SetSelection(1);
    AddGridRow("Type ", status);
    AddControl(status);
    wxChoice* scenario = nullptr;
    if (UsingSandbox) {
        scenario =
            AddScenarioRow("Test Scenario ", kObligationScenarios, CountOf(kObligationScenarios));
    }
    AddGridSpacer();
    AddGridText("The following fields can be omitted for OPEN obligations.");
    AddDateRange();
    // The controls are the type, From and To, then the scenario in the sandbox.
    if (scenario != nullptr) AddControl(scenario);
    EndGridAndAddButtons();
    Finish(ID_GET_OBLIGATIONS);
}

void myModelessDialog::BuildLiabilities() {
    StartGrid("View VAT Liabilities Settings");
    wxChoice* scenario = nullptr;
    if (UsingSandbox) {
        scenario =
            AddScenarioRow("Test Scenario ", kLiabilityScenarios, CountOf(kLiabilityScenarios));
        AddGridSpacer();
    }
    AddGridText("Maximum Date Range, 1 year.");
    AddDateRange();
    // The controls are From and To, then the scenario in the sandbox; RunRequest reads the dates
    // at 0 and 1.
    if (scenario != nullptr) AddControl(scenario);
    EndGridAndAddButtons();
    Finish(ID_GET_LIABILITIES);
}

void myModelessDialog::BuildPayments() {
    StartGrid("View VAT Payments Settings");
    wxChoice* scenario = nullptr;
    if (UsingSandbox) {
        scenario = AddScenarioRow("Test Scenario", kPaymentScenarios, CountOf(kPaymentScenarios));
        AddGridSpacer();
    }
    AddGridText("Maximum Date Range, 1 year.");
    AddDateRange();
    if (scenario != nullptr) AddControl(scenario);
    EndGridAndAddButtons();
    Finish(ID_GET_PAYMENTS);
}

void myModelessDialog::BuildPenalties() {
    StartGrid("View VAT Penalties Settings");
    if (UsingSandbox) {
        // Outside the sandbox this dialog has no controls, so the request gets a count of 0 and a
        // null first pointer.
        AddControl(AddScenarioRow("Test Scenario", kPenaltyScenarios, CountOf(kPenaltyScenarios)));
    }
    EndGridAndAddButtons();
    Finish(ID_GET_PENALTIES);
}

// ---- Buttons -------------------------------------------------------------------------------

bool myModelessDialog::CheckDateRange(wxDatePickerCtrl* from, wxDatePickerCtrl* to) {
    // A missing picker counts as day 0 and is named "(none)" in the message.
    const std::string failure =
        DateRangeFailure(PickerDay(from), PickerDay(to), GlobalSettings().VatRegistration, Today(),
                         from != nullptr ? PickerText(from) : std::string("(none)"),
                         to != nullptr ? PickerText(to) : std::string("(none)"));
    if (failure.empty()) return true;
    // The error box is modal on this dialog; the caller then returns false, so the dialog stays
    // open.
    wxMessageBox(wxString::FromUTF8(failure), "*** ERROR ***", wxOK | wxICON_ERROR, this);
    return false;
}

void myModelessDialog::Dismiss() {
    Hide();
    // wxWakeUpIdle makes the event loop send an idle event even when no other input follows the
    // hide.
    wxWakeUpIdle();
}

bool myModelessDialog::RunRequest() {
    const std::vector<DialogControl> controls = ReadControls();
    // With no controls the requests get a null pointer rather than a pointer into an empty vector.
    const DialogControl* first = controls.empty() ? nullptr : controls.data();
    const int count = m_controlCount;
    const RequestOperations& operations = DialogOperations();
    myFrame* frame = MainFrame(GetParent());
    // A dummy event for calling the frame's menu handlers directly.
    wxCommandEvent unused(wxEVT_MENU);
    // The cast gives null when the index is out of range or the control is not a date picker.
    auto pickerAt = [this](int index) { return dynamic_cast<wxDatePickerCtrl*>(Control(index)); };

    switch (m_dialogKind) {
        case ID_IMPORT: {
            const std::string path = count > 0 ? controls[0].text : std::string();
            ShowMessage(std::string_view("Reading data file"), false);
            // The import's return value goes to ShowResult, and the values display is refreshed
            // below whatever the result.
            ShowResult(operations.importValuesFromFile(path.c_str()));
            // A workbook import names the cell of each figure (or why it was refused): the
            // same reference can name another cell in an export.
            if (!orvane::CurrentImport().Outcome.empty()) {
                ShowMessage(orvane::CurrentImport().Outcome, false);
            }
            if (frame != nullptr) frame->OnShowValues(unused);
            break;
        }
        case ID_SUBMIT_RETURN:
            if (operations.submitVatReturn(count, first)) ShowResult(0);
            break;
        case ID_VIEW_RETURN: {
            const VatPeriod* period =
                count > 0 ? FindFiledPeriod(controls[0].text.c_str()) : nullptr;
            if (period == nullptr) break;  // "undefined": there is no filed return to ask for
            // Index 0, the default scenario, sends null, so the request carries no scenario.
            const char* scenario =
                count >= 2 && controls[1].index > 0 ? controls[1].text.c_str() : nullptr;
            if (operations.viewReturn(period, scenario)) ShowResult(0);
            break;
        }
        case ID_GET_OBLIGATIONS: {
            // Open obligations are asked for without dates, so only the other filters need a
            // sound range.
            const bool datesSent = count > 0 && controls[0].index != 1;
            // controls[0].index 1 is "Open"; with "<all>" or "Fulfilled", the pickers at 1 and 2
            // must hold a sound range.
            if (datesSent && !CheckDateRange(pickerAt(1), pickerAt(2))) return false;
            if (operations.getObligations(count, first)) {
                ShowResult(0);
                if (frame != nullptr) frame->OnShowStatus(unused);
            }
            break;
        }
        case ID_GET_LIABILITIES:
        case ID_GET_PAYMENTS: {
            // A bad range returns before any request is sent, leaving the dialog open.
            if (!CheckDateRange(pickerAt(0), pickerAt(1))) return false;
            const bool done = m_dialogKind == ID_GET_LIABILITIES
                                  ? operations.getLiabilities(count, first)
                                  : operations.getPayments(count, first);
            if (done) {
                ShowResult(0);
                if (frame != nullptr) frame->OnShowStatus(unused);
            }
            break;
        }
        case ID_GET_PENALTIES:
            if (operations.getPenalties(count, first)) {
                ShowResult(0);
                if (frame != nullptr) frame->OnShowStatus(unused);
            }
            break;
        default:
            break;
    }
    // Every case reaches here, including a request that failed, so the dialog closes; only a
    // refused date range keeps it open.
    return true;
}

void myModelessDialog::OnButton(wxCommandEvent& event) {
    // Cancel and Close dismiss the dialog without running anything.
    if (event.GetId() == wxID_OK && !RunRequest()) return;  // stays open for correction
    Dismiss();
}

// The close event is not skipped, so the window is hidden rather than destroyed.
void myModelessDialog::OnClose(wxCloseEvent&) { Dismiss(); }

// clang-format off
wxBEGIN_EVENT_TABLE(myModelessDialog, wxDialog)
    EVT_BUTTON(wxID_OK, myModelessDialog::OnButton)
    EVT_BUTTON(wxID_CANCEL, myModelessDialog::OnButton)
    EVT_BUTTON(wxID_CLOSE, myModelessDialog::OnButton)
    EVT_CLOSE(myModelessDialog::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

}  // namespace orvane
