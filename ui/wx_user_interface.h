// The wx implementation of the core's UserInterface: the status bar of the main frame,
// message boxes, and the browser (BROWSER when set, else the desktop's default).
#pragma once

#include <wx/frame.h>

#include "app/user_interface.h"

namespace orvane {

class WxUserInterface : public UserInterface {
public:
    // The frame whose status bar receives messages; nullptr while there is none.
    void SetMainFrame(wxFrame* frame) { m_frame = frame; }

    bool HasMainWindow() const override { return m_frame != nullptr; }
    void ShowStatus(std::wstring_view text) override;
    void ShowErrorBox(std::wstring_view text) override;
    bool AskYesNo(std::wstring_view caption, std::wstring_view text) override;
    void OpenUrl(const std::string& url) override;
    // The main frame picks the display; until it exists nothing is selected.
    void SelectDisplay(DisplayType type) override;

private:
    wxFrame* m_frame = nullptr;
};

}  // namespace orvane
