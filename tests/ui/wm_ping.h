// Plays the window manager's part in _NET_WM_PING (Xvfb has no window manager): a thread with
// its own X connection pings the top-level window of a title four times a second and measures
// how long each reply takes. A window whose client does not read its events does not answer:
// that is what a desktop greys out and offers to kill. (Xlib stays in wm_ping.cpp: its macros
// would clash with the tests' names.)
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace orvane_test {

class WmPinger {
public:
    // Starts pinging the top-level window titled title on the display DISPLAY names.
    explicit WmPinger(std::string title);
    ~WmPinger();
    WmPinger(const WmPinger&) = delete;
    WmPinger& operator=(const WmPinger&) = delete;

    // Ends the pinging (a ping still waiting counts with the time it has waited).
    void Stop();
    // Pings answered, and the longest time one took.
    int Answered() const { return m_answered.load(); }
    long LongestMs() const { return m_longestMs.load(); }
    // Why the pinger could not work, or "".
    std::string Problem() const;

private:
    void Run();
    void Record(long ms);
    void SetProblem(const std::string& problem);

    std::string m_title;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::atomic<long> m_longestMs{0};
    mutable std::mutex m_mutex;
    std::string m_problem;
    std::thread m_thread;
};

}  // namespace orvane_test
