/*
 * Tests the application log. Each test works in a temporary folder from the fixture and writes
 * through the orvane logging calls. It then reads the day's file back with Lines() and strips the
 * time stamp with Text() before comparing. The tests cover the file name, appending, the stamp
 * format, indentation, refusal of links and of files owned by another user, mode 0600, a single
 * error report through ui_, whole lines under concurrent writers, and MaskSecret.
 */
#include "report/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "mox/date.h"
#include "settings_fixture.h"

namespace {

class AppLogTest : public orvane_test::TempFolderTest {
protected:
    // Reads today's log in full and splits it on newlines. getline drops each '\n', so a trailing
    // newline adds no empty entry.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::stringstream in(ReadFile(Path(orvane::ApplicationLogFileName())));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // An entry as written: the time "HH:MM:SS" (hour blank-padded), a blank, the text.
    static std::string Text(const std::string& line) {
        EXPECT_TRUE(IsStamped(line)) << line;
        // 9 is the eight characters of "HH:MM:SS" plus the blank. A line holding only the stamp
        // yields an empty text.
        return line.size() > 9 ? line.substr(9) : std::string();
    }
    // The hour's first character must be a blank, '1' or '2'. So " 9:05:03 x" and "23:59:59 x"
    // pass, while a zero-padded "09:05:03 x" fails.
    static bool IsStamped(const std::string& line) {
        auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
        return line.size() >= 9 && (line[0] == ' ' || line[0] == '1' || line[0] == '2') &&
               digit(1) && line[2] == ':' && line[3] >= '0' && line[3] <= '5' && digit(4) &&
               line[5] == ':' && line[6] >= '0' && line[6] <= '5' && digit(7) && line[8] == ' ';
    }
};

TEST_F(AppLogTest, FirstEntryOpensTheDayFileInTheCurrentFolder) {
    // Whole days since the epoch in UTC. For example, time 172800 gives day 2 and the name
    // "OrvaneBridge_2.log".
    auto day = static_cast<long>(std::time(nullptr) / 86400);
    EXPECT_EQ(orvane::ApplicationLogFileName(), "OrvaneBridge_" + std::to_string(day) + ".log");
    // Content left by an earlier run, so the test can show that opening appends rather than
    // truncates.
    WriteFile(Path(orvane::ApplicationLogFileName()), "earlier run\n");

    orvane::LogLine("Get Obligations");
    orvane::LogLine("Done");
    std::vector<std::string> lines = Lines();
    // The earlier line, the open marker and the two entries.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "earlier run");  // every run of the day appends
    EXPECT_EQ(Text(lines[1]), "Applic Log Opened");
    EXPECT_EQ(Text(lines[2]), "Get Obligations");
    EXPECT_EQ(Text(lines[3]), "Done");
}

TEST_F(AppLogTest, EntriesAreStampedWithABlankPaddedHour) {
    TimeOfDay();  // measures the local offset once
    const std::int64_t day = 86400000;
    // Local milliseconds since midnight: the clock's milliseconds plus LocalOffset (seconds) times
    // 1000, reduced modulo one day.
    std::int64_t local = (mox_clock_ms() + std::int64_t{LocalOffset.load()} * 1000) % day;
    // 09:05:03.300, which is 32703300 ms. The extra 300 ms keeps the second from rolling over
    // while LogLine runs.
    std::int64_t target = (9 * 3600 + 5 * 60 + 3) * 1000 + 300;
    // The shift is made non-negative because % keeps the dividend's sign. For example, local
    // 40000000 gives -7296700, and adding a day gives 79103300.
    mox_clock_set_shift_for_test(((target - local) % day + day) % day);

    orvane::LogLine("stamped");
    // Resets the shift so later entries and tests use the real clock.
    mox_clock_set_shift_for_test(0);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], " 9:05:03 stamped");
}

TEST_F(AppLogTest, ElementsAreIndentedThreeBlanksPerLevel) {
    // Level 2 gives six blanks. The name and value are joined by a tab and " = ".
    orvane::LogElement(2, "amount", "12.34");
    // A null value writes the name alone, with no separator.
    orvane::LogElement(0, "\"penalties\"", nullptr);
    // A negative level gives no indent, and an empty value still gets the separator.
    orvane::LogElement(-1, "name", "");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Text(lines[1]), "      amount\t = 12.34");
    EXPECT_EQ(Text(lines[2]), "\"penalties\"");
    EXPECT_EQ(Text(lines[3]), "name\t = ");
}

TEST_F(AppLogTest, PiecesMakeOneEntry) {
    // WriteStamped starts an entry with the stamp, WriteRaw adds to it, and EndLine ends it. Both
    // writes return true when something was written.
    EXPECT_TRUE(orvane::WriteStamped("Authorization: "));
    EXPECT_TRUE(orvane::WriteRaw("Bearer " + orvane::MaskSecret("abcdefghij")));
    orvane::EndLine();
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Text(lines[1]), "Authorization: Bearer abcd******");
}

TEST_F(AppLogTest, FileThatCannotBeOpenedIsReportedOnceAndWritesDoNothing) {
    // A current folder that no longer exists cannot take the file, even for root.
    std::string gone = Path("gone");
    // Enters a folder and then removes it, leaving the process's current folder deleted.
    std::filesystem::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    std::filesystem::remove(gone);

    orvane::LogLine("first");
    orvane::LogElement(1, "second", "x");
    EXPECT_FALSE(orvane::WriteStamped("third"));
    EXPECT_FALSE(orvane::WriteRaw("fourth"));
    orvane::EndLine();
    // Five write attempts produce only one message.
    ASSERT_EQ(ui_.Shown().size(), 1u);
    EXPECT_EQ(ui_.Shown()[0], "Error 2, Failed to create logfile");
}

// Planted in a shared folder under the log's name: a link to a file of the user's (standing for
// ~/.bashrc) and a file of another user. Neither is written into.
TEST_F(AppLogTest, LinkInTheLogsPlaceIsNotFollowed) {
    const std::string victim = Path("victim");
    WriteFile(victim, "kept\n");
    // The log's name is planted as a symlink pointing at victim.
    ASSERT_EQ(::symlink(victim.c_str(), Path(orvane::ApplicationLogFileName()).c_str()), 0);
    orvane::LogLine("12:00:00 planted");
    EXPECT_EQ(ReadFile(victim), "kept\n");
    ASSERT_EQ(ui_.Shown().size(), 1u);
    EXPECT_EQ(ui_.Shown()[0], "Error 40, Failed to create logfile");
}

TEST_F(AppLogTest, FileOfAnotherUserInTheLogsPlaceIsNotWritten) {
    // Only root can chown, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
    const std::string log = Path(orvane::ApplicationLogFileName());
    WriteFile(log, "theirs\n");
    // The file goes to another uid and is made world-writable, so only an ownership check can keep
    // it from being written.
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    orvane::LogLine("ours");
    EXPECT_EQ(ReadFile(log), "theirs\n");
    ASSERT_EQ(ui_.Shown().size(), 1u);
    EXPECT_EQ(ui_.Shown()[0], "Error 1, Failed to create logfile");
}

TEST_F(AppLogTest, LogIsPrivateToTheUser) {
    const std::string log = Path(orvane::ApplicationLogFileName());
    WriteFile(log, "earlier run\n");
    // The file starts readable by group and others, so opening it must tighten the mode to 0600.
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    orvane::LogLine("now private");
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The earlier line, the open marker and the new entry: the mode change did not truncate the
    // file.
    EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(AppLogTest, NewLogIsCreatedPrivate) {
    // With umask 0, a resulting mode of 0600 must come from the log's own create mode and not from
    // the process mask.
    const mode_t before = ::umask(0);
    orvane::LogLine("first");
    ::umask(before);
    struct stat info {};
    ASSERT_EQ(::stat(Path(orvane::ApplicationLogFileName()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Several threads write their first entries at the same moment, the first of them opening the
// log: every line stays whole, and the open comes first. The open happens once per process, so
// each run is a fresh process (a re-run of this test in its own folder).
TEST_F(AppLogTest, EntriesOfSeveralThreadsStayWhole) {
    constexpr int kRuns = 40;
    constexpr int kThreads = 4;
    constexpr int kEntries = 50;
    // Runs inside EXPECT_EXIT's child process, so the logger's once-per-process open starts fresh
    // in each run.
    auto writeAndCheck = [this] {
        // The latch releases all threads together, so their first entries race for the open.
        std::latch start(kThreads);
        std::vector<std::future<void>> done;
        for (int t = 0; t < kThreads; ++t) {
            done.push_back(std::async(std::launch::async, [t, &start] {
                start.arrive_and_wait();
                for (int i = 0; i < kEntries; ++i) {
                    // Alternating LogLine and LogElement lets both write paths interleave.
                    if (i % 2 == 0) {
                        orvane::LogLine("thread " + std::to_string(t) + " entry " +
                                        std::to_string(i));
                    } else {
                        orvane::LogElement(1, "thread " + std::to_string(t),
                                           std::to_string(i).c_str());
                    }
                }
            }));
        }
        int code = 0;
        for (auto& f : done) {
            // A hung writer ends the child with code 3 instead of blocking forever.
            if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ::_exit(3);
        }
        done.clear();  // joins the writers: the child ends with no thread of its own left
        const std::regex entry("thread [0-9] entry [0-9]+");
        const std::regex element("   thread [0-9]\t = [0-9]+");
        std::vector<std::string> lines = Lines();
        // One open marker plus 4 × 50 entries, which is 201 lines.
        if (lines.size() != 1u + kThreads * kEntries) {
            std::fprintf(stderr, "%zu lines\n", lines.size());
            code = 1;
        }
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const std::string& line = lines[n];
            // An unstamped line gets empty text, which fails the check below.
            std::string text = IsStamped(line) ? line.substr(9) : std::string();
            bool whole = n == 0 ? text == "Applic Log Opened"
                                : std::regex_match(text, entry) || std::regex_match(text, element);
            if (!whole) {
                std::fprintf(stderr, "line %zu: %s\n", n + 1, line.c_str());
                code = 1;
            }
        }
        // _exit skips the fixture's normal teardown in the child, so TearDown is called by hand
        // before exiting.
        TearDown();
        ::_exit(code);
    };
    // The threadsafe style re-executes the test binary to reach this EXPECT_EXIT, so each child
    // starts without the parent's threads or log state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < kRuns; ++run) {
        EXPECT_EXIT(writeAndCheck(), ::testing::ExitedWithCode(0), "") << "run " << run;
    }
}

TEST(MaskSecret, ShowsOnlyTheFirstFourCharacters) {
    struct Case {
        const char* secret;
        const char* masked;
    } cases[] = {{"", ""},
                 {"abc", "abc"},
                 {"abcd", "abcd"},
                 {"abcde", "abcd*"},
                 {"0123456789abcdef0123456789abcdef", "0123****************************"}};
    // Up to four characters come back unchanged. Beyond that, each further character becomes '*'
    // and the length is kept, so 32 characters give 4 shown and 28 stars.
    for (const Case& c : cases) EXPECT_EQ(orvane::MaskSecret(c.secret), c.masked) << c.secret;
}

}  // namespace
