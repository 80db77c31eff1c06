// The wx application object: start-up and shutdown of the program.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/statusbr.h>

#include "ui/wx_user_interface.h"

namespace {

class BridgeApp : public wxApp {
public:
    bool OnInit() override {
        orvane::InstallUserInterface(&m_ui);
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Orvane VAT Bridge", wxDefaultPosition,
                                  wxSize(500, 200));
        frame->CreateStatusBar(2);
        m_ui.SetMainFrame(frame);
        frame->Show();
        orvane::ShowMessage(L"Welcome to the Orvane VAT Bridge Utility...", false);
        return true;
    }

    int OnExit() override {
        m_ui.SetMainFrame(nullptr);
        orvane::InstallUserInterface(nullptr);
        return wxApp::OnExit();
    }

private:
    orvane::WxUserInterface m_ui;
};

}  // namespace

wxIMPLEMENT_APP(BridgeApp);
