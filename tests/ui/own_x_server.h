// An X server (Xvfb) of the test's own, for the tests that type on the keyboard or read the
// screen: the GUI tests share one X server and run side by side, and any of them may take the
// keyboard focus or cover a window for a moment. Started before the GUI library, it becomes
// the DISPLAY of this test process; it ends with the object.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace orvane_test {

class OwnXServer {
public:
    OwnXServer() = default;
    ~OwnXServer() { Stop(); }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    // Starts the server and points DISPLAY at it; false (and why) when it did not come up
    // within ten seconds.
    bool Start(std::string* why) {
        int fds[2];
        if (::pipe(fds) != 0) {
            *why = "no pipe";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // Xvfb writes the number of the display it took, then a newline.
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen",  "0",
                              "1280x1024x24", "-nolisten",  "tcp",      "-noreset", nullptr};
        const int rc =
            posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = 0;
            *why = "Xvfb could not be started";
            return false;
        }
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            *why = "Xvfb named no display";
            Stop();
            return false;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// Fixture on an X server of the test's own (started before the GUI library, when there is an X
// server at all): for the tests that click, type or read the screen.
template <class Fixture>
class OnOwnXServer : public Fixture {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") != nullptr) {
            std::string why;
            ASSERT_TRUE(server_.Start(&why)) << why;
        }
        Fixture::SetUp();
    }
    void TearDown() override {
        Fixture::TearDown();
        server_.Stop();
    }

private:
    OwnXServer server_;
};

}  // namespace orvane_test
