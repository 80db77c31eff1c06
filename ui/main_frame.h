// The main window: menu bar, status bar, one display at a time filling the client area, and at
// most one request dialog. Every user command enters here; HMRC operations run synchronously on
// the GUI thread and report through ShowMessage and ShowResult.
#pragma once

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/statusbr.h>

#include <initializer_list>

#include "report/user_interface.h"
#include "ui/display.h"
#include "ui/ids.h"

namespace orvane {

class myUserSettingsDisplay;
class myCSVSettingsDisplay;
class myValuesDisplay;
class myStatusDisplay;
class myPenaltyDisplay;
class myPenaltyDetailDisplay;
class myReceiptsDisplay;
class myModelessDialog;
class myChecklist;

// The command table: identifier, label (with its "&" mnemonic) and status-bar help of every
// menu command.
struct CommandInfo {
    int id;
    const char* label;
    const char* help;
};
// The entry of a command identifier (menu commands only), or nullptr.
const CommandInfo* FindCommand(int id);

class myFrame : public wxFrame {
public:
    // Creates the window, its status bar and its menu bar (the "Testing" menu only with
    // UsingSandbox); centred, not shown.
    myFrame(const wxString& title, const wxSize& size);
    ~myFrame() override;

    // The initial data sequence, run once after the window is shown.
    void RunInitialisation();
    // Lets the shown window be drawn now (at most two seconds), before a request that may
    // take long; only drawing and window events are served, no command can start.
    void DrawNow();

    // Display selection: create the display on first use, refill the data displays, then
    // SelectDisplay. The event is not read.
    void OnUserSettings(wxCommandEvent& event);
    void OnCSVSettings(wxCommandEvent& event);
    void OnShowValues(wxCommandEvent& event);
    void OnShowStatus(wxCommandEvent& event);
    void OnShowPenalties(wxCommandEvent& event);
    void OnShowPenaltyDetail(wxCommandEvent& event);
    void OnShowReceipts(wxCommandEvent& event);
    // The selection handler of a display type (DISPLAY_PROPERTIES selects nothing).
    void ShowDisplay(DisplayType type);

    // Makes display the one shown; selecting the shown display rebuilds its rows.
    void SelectDisplay(myDisplay* display);
    // Records the window size in Settings (Width, Height, Changed) and fits the shown display;
    // nothing while no display is shown.
    void ResizeDisplay();

    // The one-dialog guard: true (and the user told) while a request dialog is open.
    bool DialogIsOpen();
    // Opens the request dialog of a command (kind 5, 16 to 21) unless one is open; extension
    // is the import file's ("txt" or "csv"). True when a dialog was opened.
    bool OpenRequestDialog(int kind, const wxString& extension = wxString());
    // The submission of "Submit Return", "Submit to HMRC" and the command-line start: the
    // submission dialog in the sandbox, else SubmitVatReturn at once and "OK" on success.
    void SubmitReturn();

    // Recomputes which menu items are enabled (done whenever a menu opens).
    void UpdateMenus();

    myDisplay* CurrentDisplay() const { return m_display; }
    // The request dialog now open, or nullptr.
    wxDialog* OpenDialog() const;
    wxMenuBar* MenuBar() const { return m_menuBar; }
    // The first-run checklist, shown until the first display opens; then nullptr.
    myChecklist* Checklist() const { return m_checklist; }
    // The status bar's second field: "SANDBOX" or "LIVE" and the VAT number in use.
    static wxString PlaceText();
    // Brings that field and the checklist's ticks up to date with the settings.
    void UpdatePlace();

protected:
    void OnClose(wxCloseEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnMenuOpen(wxMenuEvent& event);

    void OnAuthorize(wxCommandEvent& event);
    void OnImport(wxCommandEvent& event);
    void OnHelloWorld(wxCommandEvent& event);
    void OnHelloUser(wxCommandEvent& event);
    void OnRefreshToken(wxCommandEvent& event);
    void OnFraudHeaders(wxCommandEvent& event);
    void OnEncryption(wxCommandEvent& event);
    void OnSubmitReturn(wxCommandEvent& event);
    void OnViewReturn(wxCommandEvent& event);
    void OnGetObligations(wxCommandEvent& event);
    void OnGetLiabilities(wxCommandEvent& event);
    void OnGetPayments(wxCommandEvent& event);
    void OnGetPenalties(wxCommandEvent& event);
    void OnExit(wxCommandEvent& event);

private:
    wxMenuBar* BuildMenuBar();
    wxMenu* BuildMenu(std::initializer_list<int> ids);
    // Creates (first use, Setup and Populate) or, when refill is set, refills the display
    // kept in field, then selects it.
    template <typename DisplayClass>
    void ShowDisplayIn(DisplayClass*& field, DisplayType type, bool refill);
    void OnStatusBarPaint(wxPaintEvent& event);

    wxStatusBar* m_statusBar = nullptr;
    myDisplay* m_display = nullptr;
    // The displays, each created on first use and kept until the frame goes.
    myUserSettingsDisplay* m_userSettingsDisplay = nullptr;
    myCSVSettingsDisplay* m_csvSettingsDisplay = nullptr;
    myValuesDisplay* m_valuesDisplay = nullptr;
    myStatusDisplay* m_statusDisplay = nullptr;
    myPenaltyDisplay* m_penaltyDisplay = nullptr;
    myPenaltyDetailDisplay* m_penaltyDetailDisplay = nullptr;
    myReceiptsDisplay* m_receiptsDisplay = nullptr;
    wxMenuBar* m_menuBar = nullptr;
    wxMenu* m_fileMenu = nullptr;
    wxMenu* m_testMenu = nullptr;
    wxMenu* m_showMenu = nullptr;
    wxMenu* m_hmrcMenu = nullptr;
    // The open request dialog (a child window), destroyed by OnIdle once hidden.
    myModelessDialog* m_dialog = nullptr;
    bool m_drawn = false;  // the status bar was painted since DrawNow began
    myChecklist* m_checklist = nullptr;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace orvane
