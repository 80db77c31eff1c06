#include "ui/wait_window.h"

#include <wx/app.h>
#include <wx/sizer.h>

namespace orvane {

namespace {

wxString ToWx(std::wstring_view text) { return wxString(text.data(), text.size()); }

}  // namespace

WaitWindow::WaitWindow(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Orvane Bridge: please wait", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_what = new wxStaticText(this, wxID_ANY, wxString());
    m_gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(360, -1));
    m_elapsed = new wxStaticText(this, wxID_ANY, wxString());
    m_cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    column->Add(m_what, 0, wxALL | wxEXPAND, 12);
    column->Add(m_gauge, 0, wxLEFT | wxRIGHT | wxEXPAND, 12);
    column->Add(m_elapsed, 0, wxALL | wxEXPAND, 12);
    column->Add(m_cancel, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_RIGHT, 12);
    SetSizerAndFit(column);
    if (parent != nullptr) CentreOnParent();
    Bind(wxEVT_BUTTON, &WaitWindow::OnCancel, this, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, &WaitWindow::OnClose, this);
}

void WaitWindow::ShowProgress(const WaitProgress& progress) {
    const wxString what = ToWx(progress.what);
    if (m_what->GetLabel() != what) {
        m_what->SetLabel(what);
        Fit();
    }
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(progress.elapsed).count());
    const wxString elapsed = wxString::Format("%ld s", seconds);
    if (m_elapsed->GetLabel() != elapsed) m_elapsed->SetLabel(elapsed);
    if (m_cancel->IsEnabled() != progress.cancellable) m_cancel->Enable(progress.cancellable);
    m_gauge->Pulse();
}

void WaitWindow::OnCancel(wxCommandEvent&) { m_cancelPressed = true; }

void WaitWindow::OnClose(wxCloseEvent& event) {
    // The window goes when the wait ends; closing it asks for the cancel, when one is offered.
    if (m_cancel->IsEnabled()) m_cancelPressed = true;
    event.Veto();
}

WaitPresenter::WaitPresenter() = default;

WaitPresenter::~WaitPresenter() { WaitEnded(); }

WaitAnswer WaitPresenter::Waiting(wxWindow* parent, const WaitProgress& progress) {
    // A wait met while events are pumped for another one (nothing should start one then)
    // stays quiet rather than pump inside the pump.
    if (m_pumping) return WaitAnswer::GoOn;
    if (progress.elapsed < kWaitWindowDelay) {
        if (m_window == nullptr && !m_busy) m_busy = std::make_unique<wxBusyCursor>();
        return WaitAnswer::GoOn;
    }
    if (m_window == nullptr) {
        m_busy.reset();  // the window says what goes on; its Cancel takes the ordinary pointer
        m_window = new WaitWindow(parent);
        m_window->ShowProgress(progress);
        m_window->Show();
        m_disabler = std::make_unique<wxWindowDisabler>(m_window);
    } else {
        m_window->ShowProgress(progress);
    }
    // Paint, the window manager's pings and the Cancel button are served; every other window
    // is disabled, so no command can start meanwhile.
    m_pumping = true;
    if (wxTheApp != nullptr) wxTheApp->Yield(true);
    m_pumping = false;
    return m_window != nullptr && m_window->CancelPressed() && progress.cancellable
               ? WaitAnswer::Cancel
               : WaitAnswer::GoOn;
}

void WaitPresenter::WaitEnded() {
    m_disabler.reset();
    if (m_window != nullptr) {
        m_window->Hide();
        m_window->Destroy();
        m_window = nullptr;
    }
    m_busy.reset();
}

}  // namespace orvane
