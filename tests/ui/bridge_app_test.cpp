// Start-up and exit of the real application object, in this process, with its settings file in
// the test's folder.
//
// The application object belongs to the program's executable, not to a library, so the test
// compiles its source itself.
#include "app/bridge_app.cpp"  // NOLINT(bugprone-suspicious-include)

#include <gtest/gtest.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "hmrc/authorisation.h"
#include "settings/periods.h"
#include "support/fixed_clock.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "ui/commands.h"
#include "ui_fixture.h"
#include "wm_ping.h"

namespace orvane_test {
namespace {

using orvane::BridgeApp;
using orvane::GlobalSettings;

class BridgeAppTest : public GuiTest {
protected:
    // Starts the application as the desktop would, with the given arguments after the
    // program name; returns what OnInit returned.
    bool Start(std::vector<std::string> args = {}) {
        // The application object gets the fixture's settings file path, and app_ keeps only a
        // pointer to it; the test never deletes it itself.
        app_ = new BridgeApp(SettingsFile());
        StartWx(app_, std::move(args));
        // When StartWx could not bring the framework up, started_ stays false and Start reports
        // failure without running OnInit, so a test's ASSERT_TRUE(Start()) stops there.
        if (!started_) return false;
        // CallOnInit hands back OnInit's verdict: false for a refused start (foreign file,
        // unsupported arguments), and then Frame stays null, as the refusal tests check.
        return app_->CallOnInit();
    }

    // Ends the run as the close box does: the window goes, then the application's exit.
    void Exit() {
        // Frame is null after a refused start. Destroy on a top-level window only queues its
        // deletion, so Pump lets that deletion run before OnExit, in the order of a real close.
        if (app_->Frame != nullptr) app_->Frame->Destroy();
        Pump();
        app_->OnExit();
    }

    // Field 0 of the main window's status bar as UTF-8; it needs a frame, so it is only called
    // after a successful Start.
    std::string Status() const {
        return app_->Frame->GetStatusBar()->GetStatusText(0).utf8_string();
    }

    // -1 stands for "no display shown", the state the production start without authorisation ends
    // in.
    int DisplayType() const {
        orvane::myDisplay* display = app_->Frame->CurrentDisplay();
        return display != nullptr ? display->GetType() : -1;
    }

    // Set by Start. It is cleared by hand once the framework's own cleanup has freed the
    // application.
    BridgeApp* app_ = nullptr;
};

TEST_F(BridgeAppTest, FirstStartCreatesTheFileAndAsksForTheInitialData) {
    ASSERT_TRUE(Start());
    EXPECT_TRUE(std::filesystem::exists(SettingsFile()));
    // The file was written by this run, not read, so the settings count as not loaded.
    EXPECT_FALSE(GlobalSettings().Loaded);
    ASSERT_NE(app_->Frame, nullptr);
    EXPECT_EQ(wxTheApp->GetTopWindow(), app_->Frame);
    EXPECT_TRUE(app_->Frame->IsShown());
    EXPECT_EQ(app_->Frame->GetTitle(), "Orvane Bridge");
    // The welcome text does not replace the initialisation message.
    EXPECT_EQ(Status(), "Initialisation, Initial Data Entry");
    EXPECT_EQ(DisplayType(), orvane::DISPLAY_HMRC_SETTINGS);
    EXPECT_TRUE(orvane::Startup().StartupComplete);
    EXPECT_TRUE(Boxes().empty());

    // After start-up every message reaches the status bar.
    orvane::ShowMessage(L"Reading data file", false);
    EXPECT_EQ(Status(), "Reading data file");

    // A file created in this run is not saved at exit, although the window size was noted.
    const std::string created = ReadFile(SettingsFile());
    EXPECT_TRUE(GlobalSettings().Changed);
    Exit();
    EXPECT_EQ(ReadFile(SettingsFile()), created);
}

TEST_F(BridgeAppTest, WindowTakesTheStoredSize) {
    // Width and Height from the file decide the frame's size.
    WriteFile(SettingsFile(), SettingsText(CompleteMain() + "Width=640\nHeight=360\n"));
    ASSERT_TRUE(Start());
    EXPECT_EQ(app_->Frame->GetSize(), wxSize(640, 360));
    Exit();
}

TEST_F(BridgeAppTest, ForeignFileEndsTheProgramAndIsLeftAsItWas) {
    // The Application key names another tool, so the file is refused before any window exists and
    // is never rewritten.
    const std::string foreign =
        "[Orvane_VATBridge]\nVersion=v2.1\nApplication=Some Other Tool\nVatNumber=999\n";
    WriteFile(SettingsFile(), foreign);
    EXPECT_FALSE(Start());
    // Exactly one box, with the error icon and a Cancel button; the program ends because OnInit
    // returned false.
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "*** ERROR ***");
    EXPECT_EQ(Boxes()[0].text, "Invalid Settings File");
    EXPECT_NE(Boxes()[0].style & wxICON_ERROR, 0);
    EXPECT_NE(Boxes()[0].style & wxCANCEL, 0);
    EXPECT_EQ(app_->Frame, nullptr);
    EXPECT_EQ(ReadFile(SettingsFile()), foreign);
}

TEST_F(BridgeAppTest, FailedStartLeavesNoInterfaceBehind) {
    WriteFile(SettingsFile(), "[Orvane_VATBridge]\nApplication=Some Other Tool\n");
    EXPECT_FALSE(Start());
    // Before cleanup, the interface the application installed is still registered.
    EXPECT_NE(orvane::InstalledUserInterface(), nullptr);
    // As after a failed OnInit: the framework deletes the application without OnExit.
    recorder_.reset();
    // wxEntryCleanup plays the framework's teardown after a refused OnInit. started_ and app_ are
    // then cleared, so nothing later in the fixture treats the application as alive.
    wxEntryCleanup();
    started_ = false;
    app_ = nullptr;
    // Stop here otherwise: the message below would go through freed memory.
    ASSERT_EQ(orvane::InstalledUserInterface(), nullptr);
    orvane::ShowMessage(L"A late message", true);  // reaches nothing, and touches nothing freed
}

TEST_F(BridgeAppTest, MissingRegistrationDateIsInvalidSettings) {
    // A registration day of 0 counts as no date. Start-up still completes, but it lands on the
    // HMRC settings display with the invalid-settings status.
    WriteFile(SettingsFile(), SettingsText("VatNumber=123456789\nVatRegistration=0\n"));
    ASSERT_TRUE(Start());
    EXPECT_EQ(Status(), "Initialisation, Invalid Settings");
    EXPECT_EQ(DisplayType(), orvane::DISPLAY_HMRC_SETTINGS);
    Exit();
}

TEST_F(BridgeAppTest, ProductionWithoutAuthorisationShowsNoDisplay) {
    // A scope without "write:vat" is no authorisation, so no download runs.
    WriteFile(SettingsFile(),
              SettingsText(CompleteMain() + "AutoFetchObligations=1\n", Token(0, "read:vat")));
    // Without UsingSandbox this is the production service: the status names the missing
    // authorisation and the frame shows no display (-1).
    ASSERT_TRUE(Start());
    EXPECT_EQ(Status(), "Initialisation, Authorisation is Required");
    EXPECT_EQ(DisplayType(), -1);
    Exit();
}

TEST_F(BridgeAppTest, SandboxWithoutAuthorisationShowsTheValues) {
    WriteFile(SettingsFile(), SettingsText(CompleteMain() + "UsingSandbox=1\n", Token(541)));
    ASSERT_TRUE(Start());
    // In the sandbox a missing authorisation still shows the VAT values, and the menu bar has 4
    // menus, against 3 in the authorised start below.
    EXPECT_EQ(DisplayType(), orvane::DISPLAY_VAT_VALUES);
    EXPECT_EQ(Status(), "Welcome to the Orvane VAT Bridge Utility...");
    EXPECT_EQ(app_->Frame->MenuBar()->GetMenuCount(), 4u);
    Exit();
}

TEST_F(BridgeAppTest, AuthorisedStartEndsOnADataDisplay) {
    WriteFile(SettingsFile(), SettingsText(CompleteMain(), Token(540)));
    ASSERT_TRUE(Start());
    EXPECT_EQ(DisplayType(), orvane::DISPLAY_VAT_VALUES);
    EXPECT_EQ(app_->Frame->MenuBar()->GetMenuCount(), 3u);
    Exit();
}

TEST_F(BridgeAppTest, ChangedSettingsAreBackedUpAndSavedAtExit) {
    // The resize makes the settings changed. A FixedClock pins the date around Exit, so the
    // backup's name ends in 2026-03-05 and the backup holds the file exactly as it was loaded.
    WriteFile(SettingsFile(), SettingsText(CompleteMain(), Token(0)));
    ASSERT_TRUE(Start());
    const std::string loaded = ReadFile(SettingsFile());
    app_->Frame->SetSize(720, 480);
    Pump();
    {
        // The clock must cover Exit, because the backup is written there; its scope ends before
        // the files are read.
        FixedClock clock(MakeDayNumber(2026, 3, 5), FixedClock::At(12, 0));
        Exit();
    }
    const std::string saved = ReadFile(SettingsFile());
    EXPECT_NE(saved.find("Width=720"), std::string::npos);
    EXPECT_EQ(ReadFile(Path("Orvane_VATBridge.ini_2026-03-05")), loaded);
}

TEST_F(BridgeAppTest, AuthorisedSandboxStartDownloadsAndShowsTheHistory) {
    // The whole path against the offline sandbox: real user tokens, the installation pointed at
    // its host, credentials and CA, then a start that downloads obligations.
    Sandbox sandbox({"--auto-grant"});
    ASSERT_TRUE(sandbox.Started()) << sandbox.Log();
    // With --auto-grant, UserTokens completes the authorisation without a browser. A refresh token
    // is the sign that it worked.
    const Tokens tokens = sandbox.UserTokens();
    ASSERT_FALSE(tokens.refreshToken.empty()) << sandbox.Log();
    orvane::InstallSettings install;
    install.Sandbox = {sandbox.Host(), sandbox.ClientId(), sandbox.ClientSecret()};
    install.CAFile = sandbox.CaFile();
    // This replaces the fixture's installation, so this run talks only to the sandbox child.
    orvane::SetInstallation(install);
    // The test machine's address is no business LAN address, so that check is bypassed.
    WriteFile(SettingsFile(),
              SettingsText("UsingSandbox=1\nBypassE19210=1\nAutoFetchObligations=1\n"
                           "VatNumber=" +
                               sandbox.Vrn() + "\nVatRegistration=19000\n",
                           "AccessToken=" + tokens.accessToken + "\nRefreshToken=" +
                               tokens.refreshToken + "\nAccessScope=" + tokens.scope +
                               "\nAccessCodeDate=" + std::to_string(Today()) + "\n"));
    ASSERT_TRUE(Start());
    // The streamed text is evaluated only when the expectation fails, that is when at least one
    // box exists, so indexing [0] stays in range.
    EXPECT_TRUE(Boxes().empty()) << Boxes()[0].text;
    EXPECT_GT(orvane::CountPeriods(GlobalSettings()), 0);
    EXPECT_EQ(DisplayType(), orvane::DISPLAY_SUBMISSIONS_HISTORY);
    EXPECT_EQ(Status(), "Welcome to the Orvane VAT Bridge Utility...");
    bool askedForObligations = false;
    // The sandbox's own record shows the start really asked for obligations rather than relying on
    // stored periods.
    for (const RecordedRequest& request : sandbox.Requests()) {
        if (request.path.find("/obligations") != std::string::npos) askedForObligations = true;
    }
    EXPECT_TRUE(askedForObligations);
    Exit();
}

// ---- A window that stays alive while HMRC or the browser is slow ------------------------------

class SlowHmrcTest : public BridgeAppTest {
protected:
    // An authorised sandbox business whose obligations reply HMRC holds back for delayMs;
    // autoFetch adds the obligations download to the start-up.
    void Prepare(int delayMs, bool autoFetch) {
        // The unique_ptr keeps the child alive after Prepare returns, until the fixture is
        // destroyed.
        sandbox_ = std::make_unique<Sandbox>(std::vector<std::string>{"--auto-grant"});
        ASSERT_TRUE(sandbox_->Started()) << sandbox_->Log();
        const Tokens tokens = sandbox_->UserTokens();
        ASSERT_FALSE(tokens.refreshToken.empty()) << sandbox_->Log();
        orvane::InstallSettings install;
        install.Sandbox = {sandbox_->Host(), sandbox_->ClientId(), sandbox_->ClientSecret()};
        install.CAFile = sandbox_->CaFile();
        orvane::SetInstallation(install);
        WriteFile(SettingsFile(),
                  SettingsText(std::string("UsingSandbox=1\nBypassE19210=1\n") +
                                   (autoFetch ? "AutoFetchObligations=1\n" : "") +
                                   "VatNumber=" + sandbox_->Vrn() + "\nVatRegistration=19000\n",
                               "AccessToken=" + tokens.accessToken + "\nRefreshToken=" +
                                   tokens.refreshToken + "\nAccessScope=" + tokens.scope +
                                   "\nAccessCodeDate=" + std::to_string(Today()) + "\n"));
        // The rule has no status or action, so the sandbox still answers normally. It only holds
        // back every obligations request (times -1) by delayMs.
        FailureRule slow;
        slow.path = "/organisations/vat/" + sandbox_->Vrn() + "/obligations";
        slow.delayMs = delayMs;
        slow.times = -1;
        ASSERT_TRUE(sandbox_->Fail(slow));
    }

    static void ExpectAnsweredThroughout(WmPinger& pinger, int atLeast) {
        // The pinger is stopped before its counters are read. A gap of 1000 ms or more between
        // answers fails the case.
        pinger.Stop();
        EXPECT_EQ(pinger.Problem(), "");
        EXPECT_GE(pinger.Answered(), atLeast);
        EXPECT_LT(pinger.LongestMs(), 1000) << "the window manager would grey the window out";
    }

    std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(SlowHmrcTest, MainWindowAnswersPingsDuringSlowDownloadsAndTheBrowserWait) {
    Prepare(8000, true);
    // ASSERT failures inside Prepare only leave Prepare, so the test body checks HasFatalFailure
    // itself to stop.
    if (HasFatalFailure()) return;
    {
        SCOPED_TRACE("start-up download");
        WmPinger pinger("Orvane Bridge");
        ASSERT_TRUE(Start());
        // The minimum answered count grows with the length of the hold-back: 8 for 8000 ms, 4 for
        // the shorter browser wait below.
        ExpectAnsweredThroughout(pinger, 8);
    }
    EXPECT_GT(orvane::CountPeriods(GlobalSettings()), 0) << "the download ended after its delay";
    EXPECT_EQ(DisplayType(), orvane::DISPLAY_SUBMISSIONS_HISTORY);
    {
        SCOPED_TRACE("download from the menu");
        WmPinger pinger("Orvane Bridge");
        // The menu command path meets the same 8000 ms hold-back as the start-up download.
        EXPECT_TRUE(orvane::ops::GetObligations(0, nullptr));
        ExpectAnsweredThroughout(pinger, 8);
    }
    {
        SCOPED_TRACE("a browser that never comes back");
        // BROWSER=true runs a command that exits at once and never calls back. The shortened
        // authorisation wait then lets the listener give up, which yields false and the "No
        // Response" status.
        setenv("BROWSER", "true", 1);
        orvane::SetAuthorisationWaitForTest(500);
        WmPinger pinger("Orvane Bridge");
        EXPECT_FALSE(orvane::ops::RequestClientAuthorisation("read:vat write:vat"));
        ExpectAnsweredThroughout(pinger, 4);
        EXPECT_EQ(Status(), "Listener Thread Terminated, No Response");
        // The variable is removed so that later cases launch no browser command.
        unsetenv("BROWSER");
    }
    Exit();
}

TEST_F(SlowHmrcTest, CancelInTheWaitWindowEndsTheDownloadAndChangesNothing) {
    Prepare(8000, false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Start());
    // The open wait window is only reachable through the installed WxUserInterface, so the cast
    // must succeed.
    auto* ui = dynamic_cast<orvane::WxUserInterface*>(orvane::InstalledUserInterface());
    ASSERT_NE(ui, nullptr);
    const int periodsBefore = orvane::CountPeriods(GlobalSettings());

    // The user presses Cancel a moment after the window opened. By then the token has been
    // renewed and saved; the file must stay as it is from there on.
    Clock::time_point started = Clock::now();
    // A default time_point means "not pressed yet". It is also the guard that makes the timer
    // press only once.
    Clock::time_point pressed{};
    std::string fileBefore;
    wxTimer presser;
    // Every 50 ms the timer checks three conditions: a wait window is open, no press happened yet,
    // and at least 1000 ms have passed since started. It clicks only when all three hold.
    presser.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        orvane::WaitWindow* window = ui->OpenWaitWindow();
        if (window == nullptr || pressed != Clock::time_point{} || ElapsedMs(started) < 1000)
            return;
        EXPECT_EQ(window->StepText(), "Downloading Latest Obligations");
        EXPECT_FALSE(app_->Frame->IsEnabled());
        // The file is read at the moment of the press, after the token renewal was saved, so the
        // final comparison covers only what happens after Cancel.
        fileBefore = ReadFile(SettingsFile());
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        // The click reaches the window as a Cancel button event, the same event a user's press
        // would produce.
        window->ProcessWindowEvent(click);
        pressed = Clock::now();
    });
    presser.Start(50);
    // The timer can only fire while GetObligations keeps events flowing; a cancelled download
    // returns false.
    EXPECT_FALSE(orvane::ops::GetObligations(0, nullptr));
    const Clock::time_point ended = Clock::now();
    presser.Stop();

    ASSERT_NE(pressed, Clock::time_point{}) << "the wait window was open";
    // Cancel must end the download within a second, long before the 8000 ms hold-back would have
    // ended it.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - pressed).count(), 1000);
    EXPECT_EQ(Status(), "Cancelled");
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(orvane::CountPeriods(GlobalSettings()), periodsBefore);
    EXPECT_EQ(ReadFile(SettingsFile()), fileBefore);
    // After Cancel the wait window is gone and the main frame is enabled again.
    EXPECT_EQ(ui->OpenWaitWindow(), nullptr);
    EXPECT_TRUE(app_->Frame->IsEnabled());
    Exit();
}

struct RefusalCase {
    // The arguments after the program name, and the exact text of the error box they must produce.
    std::vector<std::string> args;
    std::string text;
};

// GoogleTest prints parameters through this. Each argument longer than 12 characters is cut to its
// first 12 plus "...", so the 203-character value prints as "/1=999999999...".
void PrintTo(const RefusalCase& c, std::ostream* os) {
    for (const std::string& arg : c.args) {
        *os << (arg.size() > 12 ? arg.substr(0, 12) + "..." : arg) << ' ';
    }
}

class CommandLineRefusalTest : public BridgeAppTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

// Every refusal ends start-up with one error box carrying the case's text, no main window, and the
// settings file untouched.
TEST_P(CommandLineRefusalTest, EndsTheProgramWithTheReason) {
    WriteFile(SettingsFile(), SettingsText(CompleteMain(), Token(0)));
    const std::string before = ReadFile(SettingsFile());
    EXPECT_FALSE(Start(GetParam().args));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "*** ERROR ***");
    EXPECT_EQ(Boxes()[0].text, GetParam().text);
    EXPECT_EQ(app_->Frame, nullptr);
    EXPECT_EQ(ReadFile(SettingsFile()), before);
}

// The cases: a lone command word; a lone value; the unsupported "print", reported in upper case as
// <PRINT>; and a value of 3 + 200 characters, refused with kTooLongCommandText.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CommandLineRefusalTest,
    ::testing::Values(
        RefusalCase{{"SUBMIT"}, "Orvane VAT Bridge, Command Line arguments are NOT supported (2)."},
        RefusalCase{{"/1=120.00"},
                    "Orvane VAT Bridge, Command Line arguments are NOT supported (2)."},
        RefusalCase{{"VAT", "print"}, "Orvane VAT Bridge, Command NOT supported <PRINT>"},
        RefusalCase{{"VAT", "SUBMIT", "/1=" + std::string(200, '9')},
                    orvane::kTooLongCommandText}));

TEST_F(BridgeAppTest, LowerCaseSubmitStartsInCommandLineMode) {
    WriteFile(SettingsFile(), SettingsText(CompleteMain() + "AutoFetchLiabilities=1\n"
                                                            "UsingSandbox=1\n"));
    // Unlike "print", a lower-case "submit" is accepted.
    ASSERT_TRUE(Start({"VAT", "submit", "/1=120.00"}));
    EXPECT_TRUE(app_->CommandLineMode);
    EXPECT_TRUE(orvane::Startup().CommandLineMode);
    // Command-line mode switches the liabilities fetch off even though the file asks for it.
    EXPECT_FALSE(GlobalSettings().AutoFetchLiabilities);
    // In the sandbox the submission is prepared in its dialog; the program stays open.
    ASSERT_NE(app_->Frame->OpenDialog(), nullptr);
    EXPECT_EQ(app_->Frame->OpenDialog()->GetTitle(), "VAT Submission Settings");
    Exit();
}

TEST_F(BridgeAppTest, ProductionCommandLineSubmitWithoutAnOpenPeriodStaysOpen) {
    // Nothing stored and, without authorisation, nothing downloaded: no period to submit for.
    // Should anything try the service all the same, it finds a closed local port.
    orvane::InstallSettings install;
    // Port 1 on the local host is assumed closed, so any unexpected request fails fast instead of
    // leaving the machine.
    install.Production = {"127.0.0.1:1", "id", "secret"};
    orvane::SetInstallation(install);
    WriteFile(SettingsFile(), SettingsText(CompleteMain()));

    ASSERT_TRUE(Start({"VAT", "SUBMIT", "/1=1"}));
    EXPECT_FALSE(orvane::UsingSandbox);
    EXPECT_TRUE(app_->CommandLineMode);
    EXPECT_EQ(orvane::FirstOpenObligation(GlobalSettings()), nullptr);
    ASSERT_NE(app_->Frame, nullptr);
    EXPECT_EQ(Status(), "There are no OPEN Vat Periods.");
    EXPECT_TRUE(Boxes().empty()) << Boxes()[0].caption << ": " << Boxes()[0].text;
    EXPECT_EQ(app_->Frame->OpenDialog(), nullptr);
    // The events are pumped before checking that the frame is still the shown top window, so a
    // close queued by the no-period path would have taken effect.
    Pump();
    EXPECT_EQ(wxTheApp->GetTopWindow(), app_->Frame);
    EXPECT_TRUE(app_->Frame->IsShown());
    Exit();
}

}  // namespace
}  // namespace orvane_test
