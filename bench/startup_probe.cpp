// Measures a windowed program's start from outside, the same way for every program:
//   startup_probe [--name TITLE] [--settle-ms N] [--timeout-ms N] -- program [args...]
// It watches the X server for the mapping of a top-level window titled TITLE, starts the
// program, and then watches the program's main thread until it has used no processor time for
// settle-ms. It prints one JSON object:
//   {"shown_ms": start to the window mapped, "idle_ms": start to the main thread's last run
//    before going quiet, "vmhwm_kb": peak resident memory, "ok": true}
// With --hold-ms N the program is left running N ms more and "vmhwm_held_kb" gives the peak
// then (work the program defers until after start-up shows there).
// and stops the program (SIGTERM, SIGKILL after 5 s). The X server is the one DISPLAY names;
// without a window manager a top-level window is a child of the root window, and its MapNotify
// arrives the moment the server maps it, without polling.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start, Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - start).count();
}

// The window's title from _NET_WM_NAME (UTF-8), else WM_NAME.
std::string WindowTitle(Display* display, Window window) {
    static const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!title.empty()) return title;
    }
    XTextProperty text{};
    if (XGetWMName(display, window, &text) != 0 && text.value != nullptr) {
        title.assign(reinterpret_cast<char*>(text.value), text.nitems);
        XFree(text.value);
    }
    return title;
}

// Nanoseconds the thread has run so far, or -1 once it is gone.
long long RunTimeNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/schedstat");
    long long ns = -1;
    if (!(in >> ns)) return -1;
    return ns;
}

long VmHwmKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < 500; ++waited) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int Fail(const char* why, pid_t pid) {
    if (pid > 0) Stop(pid);
    std::printf("{\"ok\": false, \"error\": \"%s\"}\n", why);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "Orvane Bridge";
    int settleMs = 300;
    int timeoutMs = 30000;
    int holdMs = 0;
    int at = 1;
    for (; at < argc; ++at) {
        std::string arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (at + 1 >= argc) break;
        if (arg == "--name") {
            name = argv[++at];
        } else if (arg == "--settle-ms") {
            settleMs = std::atoi(argv[++at]);
        } else if (arg == "--timeout-ms") {
            timeoutMs = std::atoi(argv[++at]);
        } else if (arg == "--hold-ms") {
            holdMs = std::atoi(argv[++at]);
        }
    }
    if (at >= argc) {
        std::fprintf(stderr,
                     "usage: startup_probe [--name TITLE] [--settle-ms N] [--timeout-ms N] "
                     "[--hold-ms N] -- program [args...]\n");
        return 2;
    }

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return Fail("cannot open the X display", -1);
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, argv[at], nullptr, nullptr, argv + at, environ) != 0) {
        return Fail("cannot start the program", -1);
    }

    // Shown: the server maps a top-level window with the title.
    const int fd = ConnectionNumber(display);
    Clock::time_point shown{};
    bool found = false;
    while (!found) {
        while (!found && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && WindowTitle(display, event.xmap.window) == name) {
                shown = Clock::now();
                found = true;
            }
        }
        if (found) break;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return Fail("the program ended", -1);
        if (MsSince(start, Clock::now()) > timeoutMs) return Fail("no window in time", pid);
        pollfd wait{fd, POLLIN, 0};
        ::poll(&wait, 1, 20);
    }

    // Idle: the main thread has not run for settleMs.
    long long lastRun = RunTimeNs(pid);
    Clock::time_point lastChange = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const long long run = RunTimeNs(pid);
        const Clock::time_point now = Clock::now();
        if (run < 0) return Fail("the program ended", -1);
        if (run != lastRun) {
            lastRun = run;
            lastChange = now;
        } else if (MsSince(lastChange, now) >= settleMs) {
            break;
        }
        if (MsSince(start, now) > timeoutMs) return Fail("never idle", pid);
    }
    const long hwm = VmHwmKb(pid);
    long held = -1;
    if (holdMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        held = VmHwmKb(pid);
    }
    Stop(pid);
    if (lastChange < shown) lastChange = shown;
    XCloseDisplay(display);
    std::printf("{\"ok\": true, \"shown_ms\": %.1f, \"idle_ms\": %.1f, \"vmhwm_kb\": %ld, "
                "\"vmhwm_held_kb\": %ld}\n",
                MsSince(start, shown), MsSince(start, lastChange), hwm, held);
    return 0;
}
