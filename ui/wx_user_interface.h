// The wx implementation of the core's UserInterface: the status bar of the main frame,
// message boxes, the display selection and the browser (BROWSER when set, else the desktop's
// default); and the screen facts the fraud-prevention headers describe.
#pragma once

// wx/weakref.h uses std::is_base_of without including its header.
// clang-format off
#include <type_traits>
#include <wx/weakref.h>
// clang-format on

#include "report/user_interface.h"
#include "ui/main_frame.h"
#include "ui/wait_window.h"

namespace orvane {

class WxUserInterface : public UserInterface {
public:
    // The frame that receives messages and display selections; nullptr while there is none.
    // The frame is tracked: once destroyed, messages go to the box again.
    void SetMainFrame(myFrame* frame) { m_frame = frame; }
    myFrame* MainFrame() const { return m_frame; }

    bool HasMainWindow() const override { return m_frame != nullptr; }
    void ShowStatus(std::wstring_view text) override;
    void ShowErrorBox(std::wstring_view text) override;
    bool AskYesNo(std::wstring_view caption, std::wstring_view text) override;
    void OpenUrl(const std::string& url) override;
    // Runs the frame's selection handler of the type; nothing while there is no frame.
    void SelectDisplay(DisplayType type) override;
    // The wait window over the main frame (see ui/wait_window.h).
    WaitAnswer Waiting(const WaitProgress& progress) override;
    void WaitEnded() override;
    // The wait window now open, or null.
    WaitWindow* OpenWaitWindow() const { return m_wait.Window(); }
    void ShowInfoBox(std::wstring_view caption, std::wstring_view text) override;
    // The review window (ui/review_dialog.h), modal over the main frame.
    bool ReviewReturn(const ReturnReview& review) override;

private:
    wxWeakRef<myFrame> m_frame;
    WaitPresenter m_wait;
};

// Tells the fraud-prevention headers the primary display's size and colour depth. Needs the
// GUI library to be initialised.
void ReportScreenFacts();

}  // namespace orvane
