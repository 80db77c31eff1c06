// A right click on a row of a display made as the user makes it: the X server's pointer moves
// onto the row and its right button is pressed and released (XTest, through the GUI library's
// input simulator), so the grid's own hit test, its right-click event and the display's
// handler all run, and the real popup menu opens. While it is open, the given keys are typed
// into it (Up and Return pick the last item); without keys Escape closes it.
//
// The GUI tests share one X server and run side by side, and there is one pointer: a click
// holds a lock of the X display for its whole course, and is made in the screen's bottom-right
// corner, away from the other tests' windows (top-left, or centred). Keys are typed only while
// this menu is up and holds the keyboard, so they never reach another window.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/propgrid/propgrid.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/wait.h"
#include "ui/display.h"

namespace orvane_test {

// What the user saw of the context menu: whether it opened, and each item's state meanwhile.
struct ContextMenuSeen {
    bool opened = false;
    bool closed = false;
    std::map<int, bool> enabled;  // by command identifier
};

// Holds the pointer of this X display for as long as it lives.
class PointerLock {
public:
    PointerLock() {
        std::string name = "/tmp/orvane-ui-pointer";
        for (const char* p = std::getenv("DISPLAY"); p != nullptr && *p != '\0'; ++p) {
            name += (*p >= '0' && *p <= '9') ? *p : '_';
        }
        fd_ = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        held_ =
            fd_ >= 0 && WaitFor([this] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 120000);
    }
    ~PointerLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    PointerLock(const PointerLock&) = delete;
    PointerLock& operator=(const PointerLock&) = delete;
    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

inline ContextMenuSeen RightClick(orvane::myDisplay* display, wxPGProperty* row,
                                  std::vector<int> keys = {}) {
    auto pump = [] {
        for (int i = 0; i < 5; ++i) {
            wxMilliSleep(2);
            wxTheApp->Yield(true);
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
        }
    };
    ContextMenuSeen seen;
    wxPropertyGrid* grid = display->Grid();
    if (row == nullptr || grid == nullptr) {
        ADD_FAILURE() << "no row to click";
        return seen;
    }
    PointerLock lock;
    if (!lock.Held()) {
        ADD_FAILURE() << "the pointer of this X display stayed taken";
        return seen;
    }

    wxWindow* top = wxGetTopLevelParent(display);
    const wxRect screen = wxDisplay(0u).GetGeometry();
    top->Move(screen.GetRight() + 1 - top->GetSize().x, screen.GetBottom() + 1 - top->GetSize().y);
    top->Raise();
    pump();
    grid->EnsureVisible(row);
    pump();

    if (keys.empty()) keys.push_back(WXK_ESCAPE);
    wxMenu* menu = display->Menu();
    auto onOpen = [&](wxMenuEvent& event) {
        event.Skip();
        if (seen.opened) return;
        seen.opened = true;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (!item->IsSeparator()) seen.enabled[item->GetId()] = item->IsEnabled();
        }
        display->CallAfter([keys] {
            wxUIActionSimulator typist;
            for (int key : keys) typist.Char(key);
        });
    };
    auto onClose = [&](wxMenuEvent& event) {
        event.Skip();
        seen.closed = true;
    };
    if (menu != nullptr) {
        menu->Bind(wxEVT_MENU_OPEN, onOpen);
        menu->Bind(wxEVT_MENU_CLOSE, onClose);
    }

    // A click that another window took (it was on top for a moment) is made again.
    for (int attempt = 0; attempt < 3 && !seen.opened; ++attempt) {
        top->Raise();
        pump();
        const wxRect rect = grid->GetPropertyRect(row, row);
        const wxPoint inRow(rect.x + rect.width * 3 / 4, rect.y + rect.height / 2);
        wxUIActionSimulator mouse;
        mouse.MouseMove(grid->ClientToScreen(grid->CalcScrolledPosition(inRow)));
        pump();
        mouse.MouseClick(wxMOUSE_BTN_RIGHT);
        // The popup runs its own loop inside the click's handling; a bounded wait for it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            pump();
        } while (menu != nullptr && !(seen.opened && seen.closed) &&
                 std::chrono::steady_clock::now() < deadline);
        if (menu == nullptr) break;
    }
    pump();

    if (menu != nullptr) {
        menu->Unbind(wxEVT_MENU_OPEN, onOpen);
        menu->Unbind(wxEVT_MENU_CLOSE, onClose);
    }
    return seen;
}

}  // namespace orvane_test
