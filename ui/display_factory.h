// The one place that decides which class shows each display type. The main window asks here
// whenever it creates a display, so a new display class is connected by this file alone.
#pragma once

#include <wx/window.h>

#include "report/user_interface.h"
#include "ui/display.h"

namespace orvane {

// A new, hidden display for type, child of parent (not yet set up or filled).
myDisplay* CreateDisplay(DisplayType type, wxWindow* parent);

}  // namespace orvane
