/*
 * Reads a rectangle of the X root window through a connection opened just for the call, and
 * returns each pixel as three 8-bit bytes, red, green and blue, row after row. Each channel is cut
 * out by its mask in the image and scaled to 0..255. On failure the pixels stay empty and problem
 * says why.
 */
#include "screen_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvane_test {

namespace {

// The 8-bit value of a channel of a pixel, from its mask in the visual.
unsigned char Channel(unsigned long pixel, unsigned long mask) {
    // A zero mask gives 0 and keeps the shift loop below from running without end.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    // E.g. mask 0xF800: shift 11, max 31; raw 31 gives 255, raw 16 gives 16 * 255 / 31 = 131.
    const unsigned long max = mask >> shift;
    return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

ScreenPixels GrabScreen(int x, int y, int width, int height) {
    ScreenPixels shot;
    // A null name opens the display named by DISPLAY.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        shot.problem = "no X display";
        return shot;
    }
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        shot.problem = "the X server gave no image";
    } else {
        shot.width = width;
        shot.height = height;
        shot.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
        for (int row = 0; row < height; ++row) {
            for (int col = 0; col < width; ++col) {
                const unsigned long pixel = XGetPixel(image, col, row);
                shot.rgb.push_back(Channel(pixel, image->red_mask));
                shot.rgb.push_back(Channel(pixel, image->green_mask));
                shot.rgb.push_back(Channel(pixel, image->blue_mask));
            }
        }
        // The image is freed before its connection is closed.
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return shot;
}

}  // namespace orvane_test
