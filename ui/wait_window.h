// The window that keeps the program answering while the core waits for HMRC or the browser:
// after a short wait (kWaitWindowDelay) it stands application-modal over the main window,
// names the step, counts the seconds and offers Cancel; shorter waits show a busy cursor only.
// While it is open the other windows are disabled, so no second command can start.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <chrono>
#include <memory>

#include "report/user_interface.h"

namespace orvane {

inline constexpr std::chrono::milliseconds kWaitWindowDelay{300};

class WaitWindow : public wxDialog {
public:
    explicit WaitWindow(wxWindow* parent);

    // Shows the step, the whole seconds waited, and Cancel only while the wait can be given up.
    void ShowProgress(const WaitProgress& progress);
    // True once the user pressed Cancel or closed the window.
    bool CancelPressed() const { return m_cancelPressed; }

    wxString StepText() const { return m_what->GetLabel(); }
    wxString ElapsedText() const { return m_elapsed->GetLabel(); }
    bool CancelOffered() const { return m_cancel->IsEnabled(); }

private:
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    wxStaticText* m_what;
    wxGauge* m_gauge;
    wxStaticText* m_elapsed;
    wxButton* m_cancel;
    bool m_cancelPressed = false;
};

// The wx side of the wait seam: a busy cursor from the first tick, the wait window from
// kWaitWindowDelay on, events pumped while it is open, all gone when the wait ends.
class WaitPresenter {
public:
    WaitPresenter();
    ~WaitPresenter();
    WaitPresenter(const WaitPresenter&) = delete;
    WaitPresenter& operator=(const WaitPresenter&) = delete;

    // The window stands over parent (may be null).
    WaitAnswer Waiting(wxWindow* parent, const WaitProgress& progress);
    void WaitEnded();
    // The open wait window, or null.
    WaitWindow* Window() const { return m_window; }

private:
    std::unique_ptr<wxBusyCursor> m_busy;
    WaitWindow* m_window = nullptr;
    std::unique_ptr<wxWindowDisabler> m_disabler;
    bool m_pumping = false;
};

}  // namespace orvane
