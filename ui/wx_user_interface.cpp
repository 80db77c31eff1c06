/*
 * Carries the wx side of the user interface: status text, message boxes, the review dialog, yes/no
 * questions, opening a URL, switching displays and the wait seam. Each of these goes to the main
 * frame when there is one. Waiting and WaitEnded pass straight to the WaitPresenter.
 * ReportScreenFacts hands the first display's size and colour depth to the platform facts.
 */
#include "ui/wx_user_interface.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/msgdlg.h>
#include <wx/statusbr.h>
#include <wx/utils.h>

#include <cstdlib>
#include <thread>

#include "app/crash_handler.h"
#include "hmrc/platform_facts.h"
#include "ui/review_dialog.h"

// The spawned browser inherits this process's environment through this POSIX variable.
extern char** environ;

namespace orvane {

namespace {

wxString ToWx(std::wstring_view text) { return wxString(text.data(), text.size()); }

// Runs "$BROWSER url" without a shell, so nothing in the URL is ever interpreted.
void RunBrowserCommand(const char* browser, const std::string& url) {
    const char* argv[] = {browser, url.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp looks the command up on PATH; when the spawn fails nothing is shown and no
    // other browser is tried.
    if (posix_spawnp(&pid, browser, nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        // Reap it in the background so no zombie is left; its result is not examined.
        std::thread([pid] {
            static_cast<void>(CrashHandlerThreadStart());
            waitpid(pid, nullptr, 0);
        }).detach();
    }
}

}  // namespace

void WxUserInterface::ShowStatus(std::wstring_view text) {
    if (m_frame != nullptr && m_frame->GetStatusBar() != nullptr) {
        m_frame->SetStatusText(ToWx(text), 0);
    }
}

void WxUserInterface::ShowErrorBox(std::wstring_view text) {
    // The answer is not read, so OK and Cancel both just close the box.
    wxMessageBox(ToWx(text), "*** ERROR ***", wxOK | wxCANCEL | wxICON_ERROR, m_frame.get());
}

void WxUserInterface::ShowInfoBox(std::wstring_view caption, std::wstring_view text) {
    wxMessageBox(ToWx(text), ToWx(caption), wxOK | wxICON_INFORMATION, m_frame.get());
}

bool WxUserInterface::ReviewReturn(const ReturnReview& review) {
    return RunReviewDialog(m_frame.get(), review);
}

bool WxUserInterface::AskYesNo(std::wstring_view caption, std::wstring_view text) {
    // Only Yes gives true; any other answer gives false.
    return wxMessageBox(ToWx(text), ToWx(caption), wxYES_NO | wxICON_QUESTION, m_frame.get()) ==
           wxYES;
}

void WxUserInterface::OpenUrl(const std::string& url) {
    const char* browser = std::getenv("BROWSER");
    // An empty BROWSER counts as unset, so the desktop's default browser is used.
    if (browser != nullptr && *browser != '\0') {
        RunBrowserCommand(browser, url);
    } else {
        wxLaunchDefaultBrowser(wxString::FromUTF8(url.c_str()));
    }
}

void WxUserInterface::SelectDisplay(DisplayType type) {
    if (m_frame != nullptr) m_frame->ShowDisplay(type);
}

WaitAnswer WxUserInterface::Waiting(const WaitProgress& progress) {
    return m_wait.Waiting(m_frame.get(), progress);
}

void WxUserInterface::WaitEnded() { m_wait.WaitEnded(); }

void ReportScreenFacts() {
    ScreenFacts screen;
    wxRect area = wxDisplay(0u).GetGeometry();
    // A display that reports no size, or a depth of 0 or less, leaves the values ScreenFacts
    // starts with in place.
    if (area.width > 0 && area.height > 0) {
        screen.Width = area.width;
        screen.Height = area.height;
    }
    int depth = wxDisplayDepth();
    if (depth > 0) screen.ColourDepth = depth;
    DefaultPlatformFacts().SetScreen(screen);
}

}  // namespace orvane
