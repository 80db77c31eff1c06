/*
 * Runs the main window. One command table feeds both the menus and FindCommand, and the event
 * table routes each menu command to a handler. Each handler selects a display, opens a request
 * dialog or calls an ops operation directly. Displays are made on first use by the factory, kept
 * in one field per class, and shown one at a time through m_display; the first selection destroys
 * the checklist. At most one request dialog lives in m_dialog, and idle and menu-open events keep
 * the place field, the checklist ticks and the menu states in step with the global settings.
 */
#include "ui/main_frame.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/icon.h>
#include <wx/msgdlg.h>
#include <wx/time.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/startup.h"
#include "settings/settings.h"
#include "ui/commands.h"
#include "ui/dialog_factory.h"
#include "ui/display_factory.h"
#include "ui/first_run_checklist.h"
#include "ui/penalty_displays.h"
#include "ui/receipts_display.h"
#include "ui/request_dialog.h"
#include "ui/settings_displays.h"
#include "ui/status_display.h"
#include "ui/values_display.h"

namespace orvane {

namespace {

// Each label carries its keyboard mnemonic ("&"), unique within every menu it stands in, as
// desktop programs have them: Alt+F opens File, then S chooses Settings.
constexpr CommandInfo kCommands[] = {
    {ID_CSV_SETTINGS, "&CSV Settings", "CSV Import Column Settings"},
    {ID_USER_SETTINGS, "&Settings", "User Settings for access to HMRC"},
    {ID_AUTHORIZE, "&Authorize", "Enable this Application to handle your VAT Data"},
    {ID_IMPORT, "&Import Tabbed", "Import Data from CSV or Tab-Delimited file"},
    {ID_TEST_HELLO_WORLD, "Hello &World", "test Tutorial 1"},
    {ID_TEST_HELLO_USER, "Hello &User", "test Tutorial 3"},
    {ID_TEST_REFRESH_TOKEN, "&Refresh Token", "test Tutorial 4"},
    {ID_TEST_FRAUD_HEADERS, "&Fraud Detection", "test Fraud Headers"},
    {ID_TEST_ENCRYPTION, "&Encryption", "test Encryption"},
    {ID_SHOW_VALUES, "&Values", "Data to be sent to HMRC"},
    {ID_SHOW_STATUS, "&Status", "History of Submissions (etc)"},
    {ID_SHOW_PENALTIES, "&Penalties", "Info for ALL Penalties"},
    {ID_SHOW_PENALTY_DETAIL, "Penalty&Detail", "Info for Specific Penalty"},
    {ID_SHOW_RECEIPTS, "&Receipts", "Receipts of the returns HMRC accepted"},
    {ID_SUBMIT_RETURN, "&Submit Return", "Send values to HMRC"},
    {ID_VIEW_RETURN, "Show &VAT Return", "View a previous VAT return"},
    {ID_GET_OBLIGATIONS, "Get &Obligations", "Download what you need to do soon"},
    {ID_GET_LIABILITIES, "Get &Liabilities", "Download outstanding payments"},
    {ID_GET_PAYMENTS, "Get Pa&yments", "Download payment history"},
    {ID_GET_PENALTIES, "Get Pe&nalties", "Download penalty history"},
    {wxID_EXIT, "E&xit", "Exit this Application"},
};

// Stands for a separator in a menu's list of commands.
constexpr int kSeparator = 0;

// A resizable frame with close and minimise boxes but no maximise box.
constexpr long kFrameStyle =
    wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxRESIZE_BORDER;

// Runs the initial data sequence's requests against this window and the HMRC client.
class FrameInitialisation : public InitialisationActions {
public:
    explicit FrameInitialisation(myFrame& frame) : m_frame(frame) {}

    void ShowDisplay(DisplayType type) override { m_frame.ShowDisplay(type); }

    // Before the first download only, the window is given a chance to paint through DrawNow, since
    // each download runs synchronously on the GUI thread.
    void Download(AutoDownload which) override {
        // A refused refresh token clears the access token. The downloads after it would only
        // repeat the refusal, one error box each; the user is asked once to authorise again.
        if (!TokenAuthorised(GlobalSettings(), Today())) return;
        if (!m_drawn) {
            m_frame.DrawNow();
            m_drawn = true;
        }
        switch (which) {
            case AutoDownload::Obligations:
                ops::GetObligations(0, nullptr);
                break;
            case AutoDownload::Liabilities:
                ops::GetLiabilities(0, nullptr);
                break;
            case AutoDownload::Payments:
                ops::GetPayments(0, nullptr);
                break;
            case AutoDownload::Penalties:
                ops::GetPenalties(0, nullptr);
                break;
        }
    }

    void LoadCommandLineValues() override { ops::LoadCommandLineValues(); }

private:
    myFrame& m_frame;
    // Set after the first DrawNow, so one initial sequence waits for painting at most once.
    bool m_drawn = false;
};

}  // namespace

// Linear search of kCommands. wxID_EXIT is found too, but identifiers absent from the table, such
// as the context-menu commands 22 to 26, give nullptr.
const CommandInfo* FindCommand(int id) {
    for (const CommandInfo& command : kCommands) {
        if (command.id == id) return &command;
    }
    return nullptr;
}

// clang-format off
wxBEGIN_EVENT_TABLE(myFrame, wxFrame)
    EVT_CLOSE(myFrame::OnClose)
    EVT_SIZE(myFrame::OnSize)
    EVT_IDLE(myFrame::OnIdle)
    EVT_MENU_OPEN(myFrame::OnMenuOpen)
    EVT_MENU(ID_CSV_SETTINGS, myFrame::OnCSVSettings)
    EVT_MENU(ID_USER_SETTINGS, myFrame::OnUserSettings)
    EVT_MENU(ID_AUTHORIZE, myFrame::OnAuthorize)
    EVT_MENU(ID_IMPORT, myFrame::OnImport)
    EVT_MENU(ID_TEST_HELLO_WORLD, myFrame::OnHelloWorld)
    EVT_MENU(ID_TEST_HELLO_USER, myFrame::OnHelloUser)
    EVT_MENU(ID_TEST_REFRESH_TOKEN, myFrame::OnRefreshToken)
    EVT_MENU(ID_TEST_FRAUD_HEADERS, myFrame::OnFraudHeaders)
    EVT_MENU(ID_TEST_ENCRYPTION, myFrame::OnEncryption)
    EVT_MENU(ID_SHOW_VALUES, myFrame::OnShowValues)
    EVT_MENU(ID_SHOW_STATUS, myFrame::OnShowStatus)
    EVT_MENU(ID_SHOW_PENALTIES, myFrame::OnShowPenalties)
    EVT_MENU(ID_SHOW_PENALTY_DETAIL, myFrame::OnShowPenaltyDetail)
    EVT_MENU(ID_SHOW_RECEIPTS, myFrame::OnShowReceipts)
    EVT_MENU(ID_SUBMIT_RETURN, myFrame::OnSubmitReturn)
    EVT_MENU(ID_VIEW_RETURN, myFrame::OnViewReturn)
    EVT_MENU(ID_GET_OBLIGATIONS, myFrame::OnGetObligations)
    EVT_MENU(ID_GET_LIABILITIES, myFrame::OnGetLiabilities)
    EVT_MENU(ID_GET_PAYMENTS, myFrame::OnGetPayments)
    EVT_MENU(ID_GET_PENALTIES, myFrame::OnGetPenalties)
    EVT_MENU(wxID_EXIT, myFrame::OnExit)
wxEND_EVENT_TABLE()
    // clang-format on

    myFrame::myFrame(const wxString& title, const wxSize& size)
    : wxFrame(nullptr, ID_FRAME, title, wxDefaultPosition, size, kFrameStyle) {
    m_statusBar = new wxStatusBar(this, ID_STATUS_BAR, wxSTB_DEFAULT_STYLE);
    // Field 0 carries the messages; field 1 says which HMRC and which business this is.
    const int widths[] = {-1, FromDIP(230)};
    // A width of -1 lets field 0 stretch over whatever the fixed 230-DIP field 1 leaves.
    m_statusBar->SetFieldsCount(2, widths);
    SetStatusBar(m_statusBar);
    SetTitle("Orvane Bridge");
    SetIcon(wxIcon());
    Centre(wxBOTH);
    // The Testing menu is built only when UsingSandbox is set; otherwise m_testMenu stays nullptr.
    m_menuBar = BuildMenuBar();
    SetMenuBar(m_menuBar);
    // The checklist fills the client area until SelectDisplay destroys it; until then OnSize keeps
    // it sized.
    m_checklist = new myChecklist(this);
    m_checklist->SetSize(GetClientSize());
    // Fills the place field and ticks the checklist at once, rather than on the first idle event.
    UpdatePlace();
}

wxString myFrame::PlaceText() {
    const Settings& s = GlobalSettings();
    wxString text = UsingSandbox ? "SANDBOX" : "LIVE";
    // strnlen stops at the array's end, so a number that fills every byte without a terminator is
    // still read within bounds.
    const std::string number(s.VatNumber, ::strnlen(s.VatNumber, sizeof s.VatNumber));
    // A first character at or below a space counts as no number. For example, a number 123456789
    // in the live service gives "LIVE  VAT 123456789".
    text += s.VatNumber[0] > ' ' ? "  VAT " + wxString::FromUTF8(number)
                                 : wxString("  no VAT number yet");
    return text;
}

void myFrame::UpdatePlace() {
    const wxString place = PlaceText();
    // The text is set only when it differs, because UpdatePlace runs on every idle event.
    if (m_statusBar != nullptr && m_statusBar->GetStatusText(1) != place) {
        m_statusBar->SetStatusText(place, 1);
    }
    // After the first display opens, m_checklist is nullptr and only the place field is updated.
    if (m_checklist != nullptr) m_checklist->UpdateSteps();
}

myFrame::~myFrame() = default;

// Each identifier other than kSeparator (0) must have an entry in kCommands, whose label and help
// the item takes; kSeparator becomes a separator line.
wxMenu* myFrame::BuildMenu(std::initializer_list<int> ids) {
    auto* menu = new wxMenu();
    for (int id : ids) {
        if (id == kSeparator) {
            menu->AppendSeparator();
        } else {
            const CommandInfo* command = FindCommand(id);
            menu->Append(command->id, command->label, command->help);
        }
    }
    return menu;
}

wxMenuBar* myFrame::BuildMenuBar() {
    auto* bar = new wxMenuBar();
    // The menu pointers are kept so UpdateMenus can enable items in each menu separately.
    m_fileMenu = BuildMenu(
        {ID_USER_SETTINGS, ID_AUTHORIZE, ID_CSV_SETTINGS, ID_IMPORT, kSeparator, wxID_EXIT});
    bar->Append(m_fileMenu, "&File");
    if (UsingSandbox) {
        m_testMenu = BuildMenu({ID_TEST_HELLO_WORLD, ID_TEST_HELLO_USER, ID_TEST_REFRESH_TOKEN,
                                ID_TEST_FRAUD_HEADERS, ID_TEST_ENCRYPTION, kSeparator, wxID_EXIT});
        bar->Append(m_testMenu, "&Testing");
    }
    m_showMenu = BuildMenu({ID_SHOW_VALUES, ID_SHOW_STATUS, ID_SHOW_PENALTIES,
                            ID_SHOW_PENALTY_DETAIL, ID_SHOW_RECEIPTS, kSeparator, wxID_EXIT});
    bar->Append(m_showMenu, "&Show");
    // Authorize appears here as well as in File under the same identifier, which is why
    // UpdateMenus enables it in both menus.
    m_hmrcMenu =
        BuildMenu({ID_SUBMIT_RETURN, ID_VIEW_RETURN, kSeparator, ID_AUTHORIZE, ID_GET_OBLIGATIONS,
                   ID_GET_LIABILITIES, ID_GET_PAYMENTS, ID_GET_PENALTIES, kSeparator, wxID_EXIT});
    bar->Append(m_hmrcMenu, "&HMRC");
    return bar;
}

// The sequence may show displays and download through FrameInitialisation. ResizeDisplay then fits
// whichever display ends up shown and records the window size.
void myFrame::RunInitialisation() {
    FrameInitialisation actions(*this);
    RunInitialSequence(GlobalSettings(), Today(), UsingSandbox, Startup().CommandLineMode, actions);
    ResizeDisplay();
}

void myFrame::DrawNow() {
    // Returns at once before the application exists or while the window is hidden, since a hidden
    // window sends no paint to wait for.
    if (wxTheApp == nullptr || m_statusBar == nullptr || !IsShown()) return;
    // Start-up runs before the application's event loop: a loop of our own serves the events.
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    std::unique_ptr<wxEventLoopBase> temporary;
    if (loop == nullptr) {
        temporary.reset(wxTheApp->GetTraits()->CreateEventLoop());
        loop = temporary.get();
    }
    // The flag is cleared and the paint handler bound just for this wait, so only a status-bar
    // paint after this point ends the loop.
    m_drawn = false;
    m_statusBar->Bind(wxEVT_PAINT, &myFrame::OnStatusBarPaint, this);
    // Gives up after 2000 ms. Each try yields to UI events only, then sleeps 5 ms before the next,
    // so the wait does not spin.
    const wxLongLong end = wxGetLocalTimeMillis() + 2000;
    while (!m_drawn && wxGetLocalTimeMillis() < end) {
        loop->YieldFor(wxEVT_CATEGORY_UI);
        if (!m_drawn) wxMilliSleep(5);
    }
    m_statusBar->Unbind(wxEVT_PAINT, &myFrame::OnStatusBarPaint, this);
}

void myFrame::OnStatusBarPaint(wxPaintEvent& event) {
    // Skip lets the status bar's own painting go ahead after the flag is set.
    m_drawn = true;
    event.Skip();
}

// ---- Displays ------------------------------------------------------------------------------

template <typename DisplayClass>
void myFrame::ShowDisplayIn(DisplayClass*& field, DisplayType type, bool refill) {
    // Setup and Populate run once, when the display is first made. Later calls refill the display
    // only when refill is set.
    if (field == nullptr) {
        myDisplay* created = CreateDisplay(type, this);
        // dynamic_cast checks the factory's class against the field's type. A mismatch gives
        // nullptr, and the created window is destroyed instead of staying as a child of the frame.
        field = dynamic_cast<DisplayClass*>(created);
        if (field == nullptr) {
            // The factory and these fields disagree on the type's class: a build fault.
            created->Destroy();
            wxFAIL_MSG("display class does not match its type");
            return;
        }
        field->Setup(type);
        field->Populate();
    } else if (refill) {
        field->Refill();
    }
    SelectDisplay(field);
}

void myFrame::OnUserSettings(wxCommandEvent&) {
    // Settings displays pass refill false, so reopening one keeps its entries; SelectDisplay still
    // refills one that is already shown.
    ShowDisplayIn(m_userSettingsDisplay, DISPLAY_HMRC_SETTINGS, false);
}

void myFrame::OnCSVSettings(wxCommandEvent&) {
    ShowDisplayIn(m_csvSettingsDisplay, DISPLAY_CSV_SETTINGS, false);
}

void myFrame::OnShowValues(wxCommandEvent&) {
    // Data displays pass refill true, so each reopening shows the current data held in the
    // settings.
    ShowDisplayIn(m_valuesDisplay, DISPLAY_VAT_VALUES, true);
}

void myFrame::OnShowStatus(wxCommandEvent&) {
    ShowDisplayIn(m_statusDisplay, DISPLAY_SUBMISSIONS_HISTORY, true);
}

void myFrame::OnShowPenalties(wxCommandEvent&) {
    ShowDisplayIn(m_penaltyDisplay, DISPLAY_PENALTY_DETAILS, true);
}

void myFrame::OnShowPenaltyDetail(wxCommandEvent&) {
    ShowDisplayIn(m_penaltyDetailDisplay, DISPLAY_PENALTY_DETAIL, true);
}

void myFrame::OnShowReceipts(wxCommandEvent&) {
    ShowDisplayIn(m_receiptsDisplay, DISPLAY_RECEIPTS, true);
}

// Routes through the menu handlers so that start-up and the menus take one path; the constructed
// event is never read.
void myFrame::ShowDisplay(DisplayType type) {
    wxCommandEvent event(wxEVT_MENU);
    switch (type) {
        case DISPLAY_HMRC_SETTINGS:
            OnUserSettings(event);
            break;
        case DISPLAY_CSV_SETTINGS:
            OnCSVSettings(event);
            break;
        case DISPLAY_VAT_VALUES:
            OnShowValues(event);
            break;
        case DISPLAY_SUBMISSIONS_HISTORY:
            OnShowStatus(event);
            break;
        case DISPLAY_PENALTY_DETAILS:
            OnShowPenalties(event);
            break;
        case DISPLAY_PENALTY_DETAIL:
            OnShowPenaltyDetail(event);
            break;
        case DISPLAY_RECEIPTS:
            OnShowReceipts(event);
            break;
        case DISPLAY_PROPERTIES:
            break;
    }
}

void myFrame::SelectDisplay(myDisplay* display) {
    if (display == nullptr) return;
    // Selecting the shown display again rebuilds its rows instead of hiding and reshowing it.
    if (display == m_display) {
        display->Refill();
        return;
    }
    // The previous display is only hidden and stays in its field for the next selection.
    if (m_display != nullptr) m_display->Hide();
    if (m_checklist != nullptr) {
        // Once the first display is shown the checklist is gone for good; OnSize and UpdatePlace
        // test m_checklist for nullptr.
        m_checklist->Destroy();
        m_checklist = nullptr;
    }
    m_display = display;
    const wxSize client = GetClientSize();
    // The display is sized and its columns fitted before Show, so it first appears at the client
    // area's size.
    m_display->SetSize(0, 0, client.x, client.y, wxSIZE_AUTO);
    m_display->GetGrid()->FitColumns();
    m_display->Show();
    // The keyboard goes where the user now looks: arrows move between rows at once.
    m_display->GetGrid()->SetFocus();
}

void myFrame::ResizeDisplay() {
    if (m_display == nullptr) return;
    Settings& settings = GlobalSettings();
    const wxSize outer = GetSize();
    // The outer frame size is stored, not the client size. Changed is set on every call, even when
    // the size is unchanged.
    settings.Width = static_cast<std::int16_t>(outer.x);
    settings.Height = static_cast<std::int16_t>(outer.y);
    settings.Changed = true;
    const wxSize client = GetClientSize();
    m_display->SetSize(0, 0, client.x, client.y, wxSIZE_AUTO);
    m_display->GetGrid()->FitColumns();
}

void myFrame::OnSize(wxSizeEvent&) {
    // The checklist is resized by hand, because the frame gives it no sizer; once it is destroyed,
    // only the display is fitted.
    if (m_checklist != nullptr) m_checklist->SetSize(GetClientSize());
    ResizeDisplay();
}

// ---- Menus ---------------------------------------------------------------------------------

void myFrame::UpdateMenus() {
    const Settings& settings = GlobalSettings();
    const DayNumber today = Today();
    const bool complete = SettingsComplete(settings);
    // Authorised needs complete settings and a token valid today. Authorize is enabled exactly
    // when the settings are complete but not yet authorised.
    const bool authorised = complete && TokenAuthorised(settings, today);

    // "Authorize" stands in two menus under one identifier; each needs its own update.
    const bool authorize = complete && !TokenAuthorised(settings, today);
    m_fileMenu->Enable(ID_AUTHORIZE, authorize);
    m_hmrcMenu->Enable(ID_AUTHORIZE, authorize);
    // Import is off while ImportFormat is 0; OnImport accepts only 1 (csv) and 2 (txt).
    m_fileMenu->Enable(ID_IMPORT, settings.ImportFormat != 0);
    for (int id : {ID_VIEW_RETURN, ID_GET_OBLIGATIONS, ID_GET_LIABILITIES, ID_GET_PAYMENTS,
                   ID_GET_PENALTIES}) {
        m_hmrcMenu->Enable(id, authorised);
    }
    // Submit needs authorisation, a Values date above 0, and the Values display being the one
    // shown.
    m_hmrcMenu->Enable(ID_SUBMIT_RETURN, authorised && settings.Values.Date > 0 &&
                                             m_display != nullptr &&
                                             m_display->GetType() == DISPLAY_VAT_VALUES);
    // The penalty displays can be opened only once penalties or penalty details are held in the
    // settings.
    m_showMenu->Enable(ID_SHOW_PENALTIES, settings.Penalties != nullptr);
    m_showMenu->Enable(ID_SHOW_PENALTY_DETAIL, settings.PenaltyDetails != nullptr);
}

void myFrame::OnMenuOpen(wxMenuEvent& event) {
    // Menus are recomputed just as one opens, so settings changed anywhere show up without extra
    // events; Skip keeps the default handling.
    UpdateMenus();
    event.Skip();
}

// ---- Request dialogs -----------------------------------------------------------------------

wxDialog* myFrame::OpenDialog() const { return m_dialog; }

bool myFrame::DialogIsOpen() {
    // When this returns true, the user has already seen the message box, so callers simply return.
    if (m_dialog == nullptr) return false;
    wxMessageBox("Please close other dialogues first.", "Unable to Handle Request",
                 wxOK | wxICON_INFORMATION, nullptr);
    return true;
}

bool myFrame::OpenRequestDialog(int kind, const wxString& extension) {
    if (DialogIsOpen()) return false;
    // m_dialog stays nullptr when no dialog is created for kind, so a failed creation does not
    // block later requests.
    m_dialog = CreateRequestDialog(this, kind, extension);
    return m_dialog != nullptr;
}

void myFrame::OnIdle(wxIdleEvent& event) {
    // A closed request dialog is only hidden. On the next idle event it is destroyed here and
    // m_dialog is cleared, so the next request can open.
    if (m_dialog != nullptr && !m_dialog->IsShown()) {
        m_dialog->Destroy();
        m_dialog = nullptr;
    }
    // Runs on every idle event, so the place field and the ticks follow settings changed by any
    // dialog or download.
    UpdatePlace();
    event.Skip();
}

void myFrame::SubmitReturn() {
    // The sandbox goes through the submission dialog. The live service submits at once, and
    // ShowResult(0) runs only when SubmitVatReturn returns true.
    if (UsingSandbox) {
        OpenRequestDialog(ID_SUBMIT_RETURN);
    } else if (ops::SubmitVatReturn(0, nullptr)) {
        ShowResult(0);
    }
}

// ---- Commands ------------------------------------------------------------------------------

void myFrame::OnAuthorize(wxCommandEvent&) {
    // Asks for both the VAT read and write scopes in one authorisation.
    ops::RequestClientAuthorisation("read:vat write:vat");
}

void myFrame::OnImport(wxCommandEvent&) {
    if (DialogIsOpen()) return;
    const std::int32_t format = GlobalSettings().ImportFormat;
    // Format 2 opens the dialog for txt files and 1 for csv; any other format opens nothing and
    // shows no message.
    if (format == 1 || format == 2) {
        m_dialog = CreateRequestDialog(this, ID_IMPORT, format == 2 ? "txt" : "csv");
    }
}

void myFrame::OnHelloWorld(wxCommandEvent&) { ops::TestHelloWorld(); }

// The Hello User test goes through authorisation with the "hello" scope.
void myFrame::OnHelloUser(wxCommandEvent&) { ops::RequestClientAuthorisation("hello"); }

void myFrame::OnRefreshToken(wxCommandEvent&) { ops::TestRefreshToken(); }

void myFrame::OnFraudHeaders(wxCommandEvent&) { ops::TestFraudHeaders(); }

void myFrame::OnEncryption(wxCommandEvent&) { ops::TestEncryption(); }

void myFrame::OnSubmitReturn(wxCommandEvent&) { SubmitReturn(); }

void myFrame::OnViewReturn(wxCommandEvent&) { OpenRequestDialog(ID_VIEW_RETURN); }

void myFrame::OnGetObligations(wxCommandEvent&) { OpenRequestDialog(ID_GET_OBLIGATIONS); }

void myFrame::OnGetLiabilities(wxCommandEvent&) { OpenRequestDialog(ID_GET_LIABILITIES); }

void myFrame::OnGetPayments(wxCommandEvent&) { OpenRequestDialog(ID_GET_PAYMENTS); }

void myFrame::OnGetPenalties(wxCommandEvent&) { OpenRequestDialog(ID_GET_PENALTIES); }

// Exit destroys the frame directly, with no confirmation.
void myFrame::OnExit(wxCommandEvent&) { Destroy(); }

// The close event is neither vetoed nor skipped: the frame is destroyed at once.
void myFrame::OnClose(wxCloseEvent&) { Destroy(); }

}  // namespace orvane
