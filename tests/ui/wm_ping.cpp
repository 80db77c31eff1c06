/*
 * Acts as the window manager for the _NET_WM_PING protocol. A background thread opens its own X
 * connection and finds a viewable child of the root window whose _NET_WM_NAME equals the title. It
 * sends that window a WM_PROTOCOLS ping, waits for the echo, then pauses 250 ms. Test code reads
 * the counters while the thread runs, so they are atomics and the problem text sits behind a
 * mutex.
 */
#include "wm_ping.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>

namespace orvane_test {

namespace {

using Clock = std::chrono::steady_clock;

struct Atoms {
    Atom netName;
    Atom utf8;
};

// Reads up to 1024 32-bit units (4096 bytes) of the UTF-8 name. A missing property or a failed
// call yields an empty string, which never matches a non-empty title.
std::string Title(Display* display, Window window, const Atoms& atoms) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, atoms.netName, 0, 1024, False, atoms.utf8, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Without a window manager a top-level window is a child of the root window.
Window FindTopLevel(Display* display, const std::string& wanted, const Atoms& atoms) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    // Only the root's direct children are searched. When the query fails, no window is found and
    // Run tries again later.
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable && Title(display, children[i], atoms) == wanted)
            found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

WmPinger::WmPinger(std::string title) : m_title(std::move(title)) {
    m_thread = std::thread([this] { Run(); });
}

WmPinger::~WmPinger() { Stop(); }

// A second call, including the one from the destructor, finds the thread no longer joinable and
// returns at once.
void WmPinger::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

std::string WmPinger::Problem() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_problem;
}

void WmPinger::SetProblem(const std::string& problem) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_problem = problem;
}

// Keeps the maximum with a compare-and-swap loop. A failed exchange reloads longest, so the loop
// ends once the stored value is at least ms: with 40 stored, 35 leaves it and 45 replaces it.
void WmPinger::Record(long ms) {
    long longest = m_longestMs.load();
    while (ms > longest && !m_longestMs.compare_exchange_weak(longest, ms)) {
    }
}

void WmPinger::Run() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        // Without a display the thread ends at once, so Answered stays 0 and Problem says why.
        SetProblem("no X display");
        return;
    }
    const Atoms atoms{XInternAtom(display, "_NET_WM_NAME", False),
                      XInternAtom(display, "UTF8_STRING", False)};
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    // The client answers by sending the message back to the root window.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // Each ping carries a fresh serial, starting at 2, so a reply can be matched to the ping it
    // answers.
    long serial = 1;
    while (!m_stop) {
        const Window window = FindTopLevel(display, m_title, atoms);
        if (window == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = ++serial;
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        const Clock::time_point sent = Clock::now();
        bool answered = false;
        while (!answered && !m_stop) {
            // Sampled before each drain of the queue, so an unanswered ping raises the maximum in
            // steps of about 20 ms while it waits.
            Record(static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent)
                    .count()));
            // Every queued event is consumed. Structure notifications and replies carrying another
            // serial are dropped.
            while (!answered && XPending(display) > 0) {
                XEvent reply;
                XNextEvent(display, &reply);
                answered = reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                           reply.xclient.data.l[0] == static_cast<long>(ping) &&
                           reply.xclient.data.l[1] == serial;
            }
            if (!answered) {
                // Waits at most 20 ms for data on the connection, so the elapsed time and m_stop
                // are rechecked that often.
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                ::poll(&fd, 1, 20);
            }
        }
        if (answered) ++m_answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    XCloseDisplay(display);
}

}  // namespace orvane_test
