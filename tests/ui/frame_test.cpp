// The main window: its menus, when their commands are enabled, display selection and size,
// the one-dialog guard, and the wx side of the user-message interface.
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/startup.h"
#include "hmrc/platform_facts.h"
#include "settings/periods.h"
#include "support/fixed_clock.h"
#include "ui/main_frame.h"
#include "ui/wx_user_interface.h"
#include "ui_fixture.h"

namespace orvane_test {
namespace {

using orvane::GlobalSettings;
using orvane::myFrame;

// Fixture that starts a wx application and installs the wx user interface for each GUI test. Each
// test builds its own frame through MakeFrame, so the interface is tied to a frame only from that
// point on.
class FrameTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // If the base setup skipped the test, no wx application is started and no interface is
        // installed, so the test body must not run either.
        if (IsSkipped()) return;
        StartWx(new wxApp());
        // Installing ui_ routes the core's ShowMessage, ShowResult and AskYesNo calls through this
        // wx implementation. ui_ is a fixture member, so it outlives every frame a test makes.
        orvane::InstallUserInterface(&ui_);
    }

    myFrame* MakeFrame(bool sandbox = false) {
        // The mode is set before the frame is constructed, so the menu bar it builds shows the
        // sandbox Testing menu only when sandbox is true.
        orvane::UsingSandbox = sandbox;
        frame_ = new myFrame("Orvane Bridge", wxSize(500, 300));
        // Linking the interface to this frame is what sends later messages to its status bar
        // instead of to an error box.
        ui_.SetMainFrame(frame_);
        frame_->Show();
        // Pumping lets the show and the first size events run before any test inspects the window.
        Pump();
        return frame_;
    }

    // Runs a menu command; a dialog it opens is then on screen, as for the user.
    void Command(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        // The event goes synchronously through the frame's handler chain, just as a menu click
        // would, so the command handler has run when this returns.
        frame_->ProcessWindowEvent(event);
        Pump();
    }

    // Opens a menu as the user does, which recomputes the enabling.
    void OpenMenu(int index) {
        // The event carries the menu at this index, but the tests show that enabling is recomputed
        // for every menu. For example, opening menu 0 also updates the Show menu, and opening menu
        // 1 also updates File.
        wxMenuEvent event(wxEVT_MENU_OPEN, 0, frame_->MenuBar()->GetMenu(index));
        event.SetEventObject(frame_);
        frame_->ProcessWindowEvent(event);
    }

    bool Enabled(const char* menu, int id) {
        wxMenuBar* bar = frame_->MenuBar();
        // Looking up the menu by label matters because ID_AUTHORIZE appears in both File and HMRC,
        // and IsEnabled on a wxMenu only checks that menu's own items.
        return bar->GetMenu(bar->FindMenu(menu))->IsEnabled(id);
    }

    // Supplies the VAT number and registration. Without them Authorize stays disabled even when a
    // valid token is present.
    void CompleteSettings() {
        orvane::Settings& s = GlobalSettings();
        mox_text_copy(s.VatNumber, "123456789");
        s.VatRegistration = 19000;
    }

    void Authorise(int daysAgo, const char* scope = "read:vat write:vat") {
        orvane::Settings& s = GlobalSettings();
        mox_text_copy(s.AccessToken, "tok123");
        mox_text_copy(s.AccessScope, scope);
        // AccessCodeDate counts days, so subtracting daysAgo backdates the token. A token from 540
        // days ago still enables downloads, but one from 541 days ago does not.
        s.AccessCodeDate = Today() - daysAgo;
    }

    static std::vector<std::string> Labels(wxMenu* menu) {
        std::vector<std::string> labels;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            // Separators are written as "-" so the expected lists show where they fall.
            // GetItemLabelText drops mnemonics and accelerators, which keeps the comparisons to
            // plain words.
            labels.push_back(item->IsSeparator() ? "-" : item->GetItemLabelText().utf8_string());
        }
        return labels;
    }

    // The fixture never deletes frame_. It is destroyed through Exit or Close, and after that the
    // pointer is stale until MakeFrame is called again.
    myFrame* frame_ = nullptr;
    orvane::WxUserInterface ui_;
};

using Strings = std::vector<std::string>;

// A new frame has no display until a command picks one. It can be resized but not maximised.
TEST_F(FrameTest, WindowCarriesItsIdentifiersTitleAndStyle) {
    MakeFrame();
    EXPECT_EQ(frame_->GetId(), orvane::ID_FRAME);
    EXPECT_EQ(frame_->GetTitle(), "Orvane Bridge");
    EXPECT_EQ(frame_->GetStatusBar()->GetId(), orvane::ID_STATUS_BAR);
    EXPECT_EQ(frame_->GetStatusBar()->GetFieldsCount(), 2);  // messages, then live or sandbox
    EXPECT_EQ(frame_->GetWindowStyleFlag() & wxMAXIMIZE_BOX, 0);
    EXPECT_NE(frame_->GetWindowStyleFlag() & wxRESIZE_BORDER, 0);
    EXPECT_EQ(frame_->CurrentDisplay(), nullptr);
}

// In production each menu ends in its own Exit item, and the testing command ID_TEST_HELLO_WORLD
// is not on the bar at all.
TEST_F(FrameTest, ProductionShowsThreeMenus) {
    MakeFrame(false);
    wxMenuBar* bar = frame_->MenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "File");
    EXPECT_EQ(bar->GetMenuLabelText(1), "Show");
    EXPECT_EQ(bar->GetMenuLabelText(2), "HMRC");
    EXPECT_EQ(Labels(bar->GetMenu(0)),
              (Strings{"Settings", "Authorize", "CSV Settings", "Import Tabbed", "-", "Exit"}));
    EXPECT_EQ(Labels(bar->GetMenu(1)),
              (Strings{"Values", "Status", "Penalties", "PenaltyDetail", "Receipts", "-", "Exit"}));
    EXPECT_EQ(Labels(bar->GetMenu(2)),
              (Strings{"Submit Return", "Show VAT Return", "-", "Authorize", "Get Obligations",
                       "Get Liabilities", "Get Payments", "Get Penalties", "-", "Exit"}));
    EXPECT_EQ(bar->FindItem(orvane::ID_TEST_HELLO_WORLD), nullptr);
}

// The Testing menu is inserted at index 1, which moves Show to 2 and HMRC to 3. The OpenMenu(2)
// calls elsewhere assume a production frame, where HMRC is 2.
TEST_F(FrameTest, SandboxAddsTheTestingMenuSecond) {
    MakeFrame(true);
    wxMenuBar* bar = frame_->MenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 4u);
    EXPECT_EQ(bar->GetMenuLabelText(1), "Testing");
    EXPECT_EQ(Labels(bar->GetMenu(1)), (Strings{"Hello World", "Hello User", "Refresh Token",
                                                "Fraud Detection", "Encryption", "-", "Exit"}));
}

TEST_F(FrameTest, MenuItemsCarryTheirHelpTexts) {
    MakeFrame(true);
    const struct {
        int id;
        const char* help;
    } cases[] = {
        {orvane::ID_CSV_SETTINGS, "CSV Import Column Settings"},
        {orvane::ID_AUTHORIZE, "Enable this Application to handle your VAT Data"},
        {orvane::ID_TEST_HELLO_USER, "test Tutorial 3"},
        {orvane::ID_SHOW_STATUS, "History of Submissions (etc)"},
        {orvane::ID_GET_OBLIGATIONS, "Download what you need to do soon"},
        {wxID_EXIT, "Exit this Application"},
    };
    for (const auto& c : cases) {
        // GetHelpString on the bar finds the item by id across all menus. For ID_AUTHORIZE, which
        // appears in two menus, it returns the help of the first item it finds.
        EXPECT_EQ(frame_->MenuBar()->GetHelpString(c.id), c.help) << c.id;
    }
}

// Authorize is offered only while the settings are complete and there is no usable token. A token
// counts as usable when its scope includes both read:vat and write:vat and it is at most 540 days
// old. Downloads are enabled exactly when such a token exists.
TEST_F(FrameTest, AuthorisationDecidesWhichCommandsAreEnabled) {
    struct Case {
        const char* name;
        bool complete;
        int daysAgo;  // -1: no token
        const char* scope;
        bool authorize;
        bool downloads;
    } cases[] = {
        {"incomplete settings", false, 0, "read:vat write:vat", false, false},
        {"no token", true, -1, "", true, false},
        {"hello scope only", true, 0, "hello", true, false},
        {"read scope only", true, 0, "read:vat", true, false},
        {"authorised 540 days ago", true, 540, "read:vat write:vat", false, true},
        {"authorised 541 days ago", true, 541, "read:vat write:vat", true, false},
    };
    MakeFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets to defaults first, so a token or VAT number left over from the previous
        // case cannot affect its result.
        orvane::SetDefaults(GlobalSettings());
        if (c.complete) CompleteSettings();
        if (c.daysAgo >= 0) Authorise(c.daysAgo, c.scope);
        // Index 2 is the HMRC menu because this frame was built without sandbox.
        OpenMenu(2);
        EXPECT_EQ(Enabled("File", orvane::ID_AUTHORIZE), c.authorize);
        EXPECT_EQ(Enabled("HMRC", orvane::ID_AUTHORIZE), c.authorize);
        for (int id :
             {orvane::ID_VIEW_RETURN, orvane::ID_GET_OBLIGATIONS, orvane::ID_GET_LIABILITIES,
              orvane::ID_GET_PAYMENTS, orvane::ID_GET_PENALTIES}) {
            EXPECT_EQ(Enabled("HMRC", id), c.downloads) << id;
        }
        // The display selections are never disabled.
        for (int id : {orvane::ID_USER_SETTINGS, orvane::ID_CSV_SETTINGS}) {
            EXPECT_TRUE(Enabled("File", id));
        }
        EXPECT_TRUE(Enabled("Show", orvane::ID_SHOW_VALUES));
        EXPECT_TRUE(Enabled("Show", orvane::ID_SHOW_STATUS));
        EXPECT_TRUE(Enabled("Show", orvane::ID_SHOW_RECEIPTS));
    }
}

// Import depends on ImportFormat being non-zero. The penalty list depends on a penalty record
// existing, and penalty detail depends on a detail record existing, so adding the penalty alone
// enables only the list.
TEST_F(FrameTest, ImportAndPenaltyCommandsFollowTheirData) {
    MakeFrame();
    orvane::Settings& s = GlobalSettings();
    s.ImportFormat = 0;
    OpenMenu(0);
    EXPECT_FALSE(Enabled("File", orvane::ID_IMPORT));
    EXPECT_FALSE(Enabled("Show", orvane::ID_SHOW_PENALTIES));
    EXPECT_FALSE(Enabled("Show", orvane::ID_SHOW_PENALTY_DETAIL));

    s.ImportFormat = 2;
    orvane::AddPenalty(0, "totalisations", nullptr, false);
    OpenMenu(1);
    EXPECT_TRUE(Enabled("File", orvane::ID_IMPORT));
    EXPECT_TRUE(Enabled("Show", orvane::ID_SHOW_PENALTIES));
    EXPECT_FALSE(Enabled("Show", orvane::ID_SHOW_PENALTY_DETAIL));

    orvane::AddPenaltyDetail(0, "chargeReference", "XC1", false);
    OpenMenu(1);
    EXPECT_TRUE(Enabled("Show", orvane::ID_SHOW_PENALTY_DETAIL));
}

// Submit needs authorisation, the VAT values display as the current display, and a non-zero
// Values.Date. Clearing the date alone is enough to disable it again.
TEST_F(FrameTest, SubmitReturnOnlyOnTheValuesDisplay) {
    MakeFrame();
    CompleteSettings();
    Authorise(0);
    GlobalSettings().Values.Date = Today();
    OpenMenu(2);
    EXPECT_FALSE(Enabled("HMRC", orvane::ID_SUBMIT_RETURN));  // no display yet

    Command(orvane::ID_SHOW_STATUS);
    OpenMenu(2);
    EXPECT_FALSE(Enabled("HMRC", orvane::ID_SUBMIT_RETURN));

    Command(orvane::ID_SHOW_VALUES);
    OpenMenu(2);
    EXPECT_TRUE(Enabled("HMRC", orvane::ID_SUBMIT_RETURN));

    GlobalSettings().Values.Date = 0;  // no values loaded
    OpenMenu(2);
    EXPECT_FALSE(Enabled("HMRC", orvane::ID_SUBMIT_RETURN));
}

// Each command in turn must create its display, show only that one, hide every earlier one, and
// size it to the frame's client area.
TEST_F(FrameTest, DisplaySelectionCreatesEachDisplayOnceAndFillsTheClientArea) {
    MakeFrame();
    const struct {
        int command;
        orvane::DisplayType type;
        const char* page;
    } cases[] = {
        {orvane::ID_USER_SETTINGS, orvane::DISPLAY_HMRC_SETTINGS, "HMRC Settings"},
        {orvane::ID_CSV_SETTINGS, orvane::DISPLAY_CSV_SETTINGS, "CSV Settings"},
        {orvane::ID_SHOW_VALUES, orvane::DISPLAY_VAT_VALUES, "VAT Values"},
        {orvane::ID_SHOW_STATUS, orvane::DISPLAY_SUBMISSIONS_HISTORY, "Submissions History"},
        {orvane::ID_SHOW_PENALTIES, orvane::DISPLAY_PENALTY_DETAILS, "Penalty Details"},
        {orvane::ID_SHOW_PENALTY_DETAIL, orvane::DISPLAY_PENALTY_DETAIL, "Penalty Detail"},
        {orvane::ID_SHOW_RECEIPTS, orvane::DISPLAY_RECEIPTS, "Receipts"},
    };
    std::vector<orvane::myDisplay*> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        Command(c.command);
        orvane::myDisplay* display = frame_->CurrentDisplay();
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(display->GetType(), c.type);
        EXPECT_EQ(display->GetPageName(0), c.page);
        EXPECT_TRUE(display->IsShown());
        EXPECT_EQ(display->GetSize(), frame_->GetClientSize());
        // Earlier displays are hidden rather than destroyed, which is why the same objects can be
        // found again below.
        for (orvane::myDisplay* earlier : seen) EXPECT_FALSE(earlier->IsShown());
        seen.push_back(display);
    }
    // The same command again keeps the display it made.
    Command(orvane::ID_SHOW_VALUES);
    // Index 2 is the VAT values display, the third row of the table, so a repeated command must
    // reuse that object.
    EXPECT_EQ(frame_->CurrentDisplay(), seen[2]);
    // And the core's selection seam reaches the same handlers.
    orvane::SelectDisplay(orvane::DISPLAY_HMRC_SETTINGS);
    // SelectDisplay by type must return the very first display object, HMRC settings, not build a
    // new one.
    EXPECT_EQ(frame_->CurrentDisplay(), seen[0]);
}

// With no display shown, resizing changes nothing in the settings: Width keeps the 500 passed to
// the constructor and Changed stays false. Once a display is shown, the new outer size is stored
// and the display is refitted to the client area.
TEST_F(FrameTest, ResizingRecordsTheSizeOnlyWhileADisplayIsShown) {
    MakeFrame();
    orvane::Settings& s = GlobalSettings();
    s.Changed = false;
    frame_->SetSize(640, 360);
    Pump();
    EXPECT_FALSE(s.Changed);
    EXPECT_EQ(s.Width, 500);

    Command(orvane::ID_SHOW_STATUS);
    frame_->SetSize(700, 420);
    Pump();
    EXPECT_TRUE(s.Changed);
    EXPECT_EQ(s.Width, frame_->GetSize().x);
    EXPECT_EQ(s.Height, frame_->GetSize().y);
    EXPECT_EQ(frame_->CurrentDisplay()->GetSize(), frame_->GetClientSize());
}

// Only one request dialog may be open. A second request shows an information box and keeps the
// first dialog as the open one.
TEST_F(FrameTest, OneRequestDialogAtATime) {
    MakeFrame();
    Command(orvane::ID_GET_LIABILITIES);
    wxDialog* liabilities = frame_->OpenDialog();
    ASSERT_NE(liabilities, nullptr);
    EXPECT_EQ(liabilities->GetTitle(), "View VAT Liabilities Settings");
    EXPECT_EQ(liabilities->GetId(), orvane::ID_DIALOG);
    EXPECT_TRUE(liabilities->IsShown());

    Command(orvane::ID_GET_OBLIGATIONS);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "Unable to Handle Request");
    EXPECT_EQ(Boxes()[0].text, "Please close other dialogues first.");
    EXPECT_NE(Boxes()[0].style & wxICON_INFORMATION, 0);
    EXPECT_EQ(frame_->OpenDialog(), liabilities);

    // Closed but not yet destroyed: still refused until the application has been idle.
    wxWeakRef<wxDialog> closed(liabilities);
    // Close only hides the dialog. It still counts as open until idle processing destroys it, so
    // the request made next is refused again, which is the second box.
    liabilities->Close();
    EXPECT_FALSE(liabilities->IsShown());
    Command(orvane::ID_GET_OBLIGATIONS);
    EXPECT_EQ(Boxes().size(), 2u);

    // Pumping runs the idle handling that destroys the closed dialog, and the weak reference
    // confirms it is gone before the new request succeeds.
    Pump();
    EXPECT_EQ(frame_->OpenDialog(), nullptr);
    EXPECT_EQ(closed.get(), nullptr);
    Command(orvane::ID_GET_OBLIGATIONS);
    ASSERT_NE(frame_->OpenDialog(), nullptr);
    EXPECT_EQ(frame_->OpenDialog()->GetTitle(), "VAT Obligations");
    EXPECT_EQ(Boxes().size(), 2u);
}

// ImportFormat picks the import dialog: 2 gives the .txt dialog, 1 the .csv dialog, and 0 opens
// nothing and shows no box. Submit is checked in sandbox mode, which is switched after the frame
// exists.
TEST_F(FrameTest, RequestCommandsOpenTheirDialogs) {
    const struct {
        int command;
        int importFormat;
        bool sandbox;
        const char* title;  // nullptr: no dialog
    } cases[] = {
        {orvane::ID_IMPORT, 2, false, "Import from a .txt file"},
        {orvane::ID_IMPORT, 1, false, "Import from a .csv file"},
        {orvane::ID_IMPORT, 0, false, nullptr},
        {orvane::ID_VIEW_RETURN, 2, false, "View VAT Return Settings"},
        {orvane::ID_GET_PAYMENTS, 2, false, "View VAT Payments Settings"},
        {orvane::ID_GET_PENALTIES, 2, false, "View VAT Penalties Settings"},
        {orvane::ID_SUBMIT_RETURN, 2, true, "VAT Submission Settings"},
    };
    MakeFrame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        orvane::UsingSandbox = c.sandbox;
        GlobalSettings().ImportFormat = c.importFormat;
        Command(c.command);
        if (c.title == nullptr) {
            EXPECT_EQ(frame_->OpenDialog(), nullptr);
            continue;
        }
        ASSERT_NE(frame_->OpenDialog(), nullptr);
        EXPECT_EQ(frame_->OpenDialog()->GetTitle(), c.title);
        frame_->OpenDialog()->Close();
        // The closed dialog has to be destroyed before the next case runs; otherwise the
        // one-dialog guard would refuse the next command and add a box.
        Pump();
        EXPECT_EQ(frame_->OpenDialog(), nullptr);
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(FrameTest, ExitAndCloseBoxDestroyTheWindowWithoutAQuestion) {
    // A new frame is made on each pass because both Exit and the close box destroy it. An open
    // dialog goes with it, no confirmation box is shown, and the interface forgets its main
    // window.
    for (bool useExit : {true, false}) {
        SCOPED_TRACE(useExit ? "Exit" : "close box");
        MakeFrame();
        Command(orvane::ID_GET_PAYMENTS);
        wxWeakRef<myFrame> frame(frame_);
        wxWeakRef<wxDialog> dialog(frame_->OpenDialog());
        if (useExit) {
            Command(wxID_EXIT);
        } else {
            frame_->Close();
        }
        Pump();
        EXPECT_EQ(frame.get(), nullptr);
        EXPECT_EQ(dialog.get(), nullptr);
        EXPECT_TRUE(Boxes().empty());
        EXPECT_FALSE(ui_.HasMainWindow());
    }
}

TEST_F(FrameTest, MessagesGoToTheStatusBarOnceThereIsAWindow) {
    // Before any frame exists, a message becomes an error box with a Cancel button instead of
    // status text.
    orvane::Startup().StartupComplete = true;
    orvane::ShowMessage(L"before the window", false);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "*** ERROR ***");
    EXPECT_EQ(Boxes()[0].text, "before the window");
    EXPECT_NE(Boxes()[0].style & wxICON_ERROR, 0);
    EXPECT_NE(Boxes()[0].style & wxCANCEL, 0);

    MakeFrame();
    orvane::ShowMessage(L"Download Complete", false);
    EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "Download Complete");
    // A zero result writes "OK" to the status bar and adds no box, so only the box from before the
    // window is counted.
    orvane::ShowResult(0);
    EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "OK");
    EXPECT_EQ(Boxes().size(), 1u);

    {
        // The fixed clock pins the time, so the error boxes can be matched exactly, including
        // their "18:29" prefix.
        FixedClock clock(Today(), FixedClock::At(18, 29, 1));
        orvane::ShowResult(10010);
        EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "Request Failed");
        // ENOENT shows the system's text for the error, while 10010 also sets "Request Failed" in
        // the status bar. Each of the two adds one error box.
        orvane::ShowResult(ENOENT);  // a failed import of a file that is not there
    }
    ASSERT_EQ(Boxes().size(), 3u);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(Boxes()[i].caption, "*** ERROR ***");
        EXPECT_NE(Boxes()[i].style & wxICON_ERROR, 0);
        EXPECT_NE(Boxes()[i].style & wxCANCEL, 0);
    }
    EXPECT_EQ(Boxes()[1].text, "18:29 File  not found\n");
    EXPECT_EQ(Boxes()[2].text, "18:29 No such file or directory");

    // The recorder's answer scripts the reply to the next box, and AskYesNo returns true only for
    // wxID_YES.
    recorder_->answer = wxID_YES;
    EXPECT_TRUE(orvane::AskYesNo(L"Declaration", L"Submit?"));
    recorder_->answer = wxID_NO;
    EXPECT_FALSE(orvane::AskYesNo(L"Declaration", L"Submit?"));
    EXPECT_EQ(Boxes().back().caption, "Declaration");
}

TEST_F(FrameTest, ScreenFactsComeFromTheDisplay) {
    // The facts are gathered first and then read back, and each must match what wx reports for the
    // primary display.
    orvane::ReportScreenFacts();
    const orvane::ScreenFacts screen = orvane::DefaultPlatformFacts().Screen();
    const wxSize size = wxGetDisplaySize();
    EXPECT_EQ(screen.Width, size.x);
    EXPECT_EQ(screen.Height, size.y);
    EXPECT_EQ(screen.ColourDepth, wxDisplayDepth());
    EXPECT_GT(screen.ColourDepth, 0);
}

}  // namespace
}  // namespace orvane_test
