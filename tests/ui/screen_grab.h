// A screenshot as the X server holds it: the pixels of a rectangle of the root window, read
// through the test's own X connection (what a user sees, other windows included). Xlib stays
// in screen_grab.cpp: its macros would clash with the tests' names.
#pragma once

#include <string>
#include <vector>

namespace orvane_test {

struct ScreenPixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel, row after row
    std::string problem;             // why nothing was read, or ""
};

// The rectangle (screen coordinates) of the display DISPLAY names.
ScreenPixels GrabScreen(int x, int y, int width, int height);

}  // namespace orvane_test
