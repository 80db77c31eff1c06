// The wait window: a busy cursor for short waits, then the application-modal window that names
// the step, counts the seconds and offers Cancel while the wait can be given up.
#include "ui/wait_window.h"

#include <gtest/gtest.h>
#include <wx/utils.h>

#include <chrono>
#include <string>

#include "ui/main_frame.h"
#include "ui/wx_user_interface.h"
#include "ui_fixture.h"

namespace orvane_test {
namespace {

using orvane::WaitAnswer;
using orvane::WaitProgress;
using std::chrono::milliseconds;

// Each test starts the GUI library with a plain application object, routes orvane's wait calls to
// ui_ and shows a main frame, which the wait window takes as its parent.
class WaitWindowTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // GTEST_SKIP in the base SetUp only leaves that function, so without this return StartWx
        // would run with no display.
        if (IsSkipped()) return;
        StartWx(new wxApp());
        // orvane::Waiting and orvane::WaitEnded reach ui_ through this; GuiTest::TearDown installs
        // nullptr again.
        orvane::InstallUserInterface(&ui_);
        frame_ = new orvane::myFrame("Orvane Bridge", wxSize(500, 300));
        ui_.SetMainFrame(frame_);
        frame_->Show();
        Pump();
    }
    void TearDown() override {
        // A wait left open by a failed assertion is ended first, so the base TearDown does not
        // destroy the frame while it is disabled and the wait window is still open.
        if (started_) ui_.WaitEnded();
        GuiTest::TearDown();
    }

    // One tick of a wait: ms is the time since the wait began, so within a test the values must
    // only rise. The window shows whole seconds, cut down: 350 ms reads "0 s" and 2700 ms reads "2
    // s".
    WaitAnswer Tell(const wchar_t* what, long ms, bool cancellable = true) {
        WaitProgress progress;
        progress.what = what;
        progress.elapsed = milliseconds(ms);
        progress.cancellable = cancellable;
        return orvane::Waiting(progress);
    }

    // Sends the Cancel button's click event straight to the open window, with no pointer or screen
    // involved. The ASSERT leaves only this helper, not the test.
    void PressCancel() {
        orvane::WaitWindow* window = ui_.OpenWaitWindow();
        ASSERT_NE(window, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        click.SetEventObject(window->FindWindow(wxID_CANCEL));
        window->ProcessWindowEvent(click);
    }

    orvane::WxUserInterface ui_;
    orvane::myFrame* frame_ = nullptr;
};

TEST_F(WaitWindowTest, ShortWaitShowsOnlyABusyCursor) {
    // Both 0 ms and 250 ms still fall below the point where the window opens, while 350 ms (next
    // test) is past it.
    EXPECT_EQ(Tell(L"Downloading Latest Obligations", 0), WaitAnswer::GoOn);
    EXPECT_EQ(Tell(L"Downloading Latest Obligations", 250), WaitAnswer::GoOn);
    EXPECT_TRUE(wxIsBusy());
    EXPECT_EQ(ui_.OpenWaitWindow(), nullptr);
    EXPECT_TRUE(frame_->IsEnabled());
    orvane::WaitEnded();
    EXPECT_FALSE(wxIsBusy());
    EXPECT_EQ(ui_.OpenWaitWindow(), nullptr);
}

TEST_F(WaitWindowTest, LongerWaitOpensTheWindowOverTheDisabledFrame) {
    Tell(L"Downloading Latest Obligations", 100);
    EXPECT_EQ(Tell(L"Downloading Latest Obligations", 350), WaitAnswer::GoOn);
    orvane::WaitWindow* window = ui_.OpenWaitWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(window->GetParent(), frame_);
    EXPECT_EQ(window->StepText(), "Downloading Latest Obligations");
    EXPECT_EQ(window->ElapsedText(), "0 s");
    EXPECT_TRUE(window->CancelOffered());
    EXPECT_FALSE(frame_->IsEnabled()) << "no other command can start";
    EXPECT_FALSE(wxIsBusy()) << "the window says what goes on";

    Tell(L"Downloading Latest Obligations", 2700);
    EXPECT_EQ(ui_.OpenWaitWindow(), window) << "one window for the whole wait";
    EXPECT_EQ(window->ElapsedText(), "2 s");

    orvane::WaitEnded();
    EXPECT_EQ(ui_.OpenWaitWindow(), nullptr);
    EXPECT_TRUE(frame_->IsEnabled());
    Pump();
    for (wxWindow* top : wxTopLevelWindows) EXPECT_EQ(top, frame_) << "the window is gone";
}

TEST_F(WaitWindowTest, CancelIsAnsweredOnTheNextTick) {
    Tell(L"Waiting for HMRC in your browser: sign in and grant authority", 500);
    PressCancel();
    // The click itself returns nothing; the Cancel only reaches the caller as the answer to the
    // next tick.
    EXPECT_EQ(Tell(L"Waiting for HMRC in your browser: sign in and grant authority", 600),
              WaitAnswer::Cancel);
    orvane::WaitEnded();

    // The next wait starts afresh.
    Tell(L"Downloading Payments", 400);
    EXPECT_EQ(Tell(L"Downloading Payments", 500), WaitAnswer::GoOn);
}

TEST_F(WaitWindowTest, ClosingTheWindowAsksForTheCancel) {
    Tell(L"Downloading Penalties", 400);
    ASSERT_NE(ui_.OpenWaitWindow(), nullptr);
    ui_.OpenWaitWindow()->Close();
    EXPECT_NE(ui_.OpenWaitWindow(), nullptr) << "it stays until the wait ends";
    EXPECT_EQ(Tell(L"Downloading Penalties", 500), WaitAnswer::Cancel);
}

TEST_F(WaitWindowTest, BodyOnItsWayCannotBeCancelled) {
    Tell(L"Submitting the VAT return", 400);
    PressCancel();
    const wchar_t* sending = L"The VAT return is being sent and can no longer be cancelled";
    // A tick that is not cancellable overrides the Cancel pressed before it, and a later Close is
    // ignored as well.
    EXPECT_EQ(Tell(sending, 500, false), WaitAnswer::GoOn);
    orvane::WaitWindow* window = ui_.OpenWaitWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->StepText(), sending);
    EXPECT_FALSE(window->CancelOffered());
    window->Close();
    EXPECT_EQ(Tell(sending, 900, false), WaitAnswer::GoOn);
}

}  // namespace
}  // namespace orvane_test
