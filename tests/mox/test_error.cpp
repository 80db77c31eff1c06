// Status texts, signal reports and the fatal reports that end the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mox/date.h"
#include "mox/error.h"
#include "mox/trace.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

// 09:05:30.50 local: half a second either way keeps "%t" stable while a test runs.
constexpr int32_t kNineOhFive = (9 * 3600 + 5 * 60 + 30) * 100 + 50;

// Moves the library's clock so that the local time of day reads `hundredths`.
void SetTimeOfDay(int32_t hundredths) {
    // The shift is cleared first so that TimeOfDay reads the unshifted clock. The gap in
    // hundredths is then scaled by ten for the shift. For example, if the clock reads 14:00:00.00
    // (5040000) and the target is 3273050, the gap is -1766950 and the shift is -17669500.
    mox_clock_set_shift_for_test(0);
    TimeOfDay();  // measures the local offset once
    // Widening to 64 bits before the multiply keeps the scaled gap from being computed in int.
    int32_t now = TimeOfDay();
    mox_clock_set_shift_for_test(static_cast<int64_t>(hundredths - now) * 10);
}

// Uses the form of mox_error_text that takes no size, with a buffer of MOX_ERROR_TEXT_SIZE. The
// check confirms that the returned length counts the characters before the terminator.
std::string Text(long status, const MoxArgs* args = nullptr) {
    char buffer[MOX_ERROR_TEXT_SIZE];
    std::size_t length = mox_error_text(buffer, status, args);
    EXPECT_EQ(length, std::strlen(buffer));
    return buffer;
}

// This strerror_r returns a char pointer, which may point at a static string rather than at
// buffer. Either way it is copied into the std::string before buffer goes out of scope.
std::string SystemText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

// Collects everything handed to the trace output.
std::string captured;
// Appends by the given length rather than relying on a terminator.
void Capture(char* line, int length) { captured.append(line, static_cast<std::size_t>(length)); }

// Sends trace output to standard error, where a death test can match it.
void ToStderr(char* line, int length) { (void)!write(2, line, static_cast<std::size_t>(length)); }

// Death tests re-run the test in a fresh process: the parent may already run library threads.
class FreshChild : public ::testing::Test {
protected:
    // The threadsafe style re-executes the test binary for each death test instead of forking a
    // process that may hold running threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

class ErrorText : public FreshChild {
protected:
    // The clock is moved after the base setup so that every expected text in these suites begins
    // with " 9:05".
    void SetUp() override {
        FreshChild::SetUp();
        SetTimeOfDay(kNineOhFive);
    }
    // Removes the shift so that later suites see the real time of day.
    void TearDown() override { mox_clock_set_shift_for_test(0); }
};

// When no_vector is set, the case passes a null argument vector rather than an empty one. In both
// cases the expected text follows the six-character time prefix.
struct CatalogueCase {
    long status;
    MoxArgs args;
    bool no_vector;
    const char* text;  // after " 9:05 "
};

// Lets gtest describe a failing case by status and argument count, with -1 marking a null vector.
void PrintTo(const CatalogueCase& c, std::ostream* os) {
    *os << c.status << " with " << (c.no_vector ? -1 : c.args.count) << " arguments";
}

class Catalogue : public ErrorText, public ::testing::WithParamInterface<CatalogueCase> {};

TEST_P(Catalogue, TimeBlankAndSubstitutedText) {
    const CatalogueCase& c = GetParam();
    // For example, status 10174 with a null vector must give " 9:05 Lock Timeout\n".
    EXPECT_EQ(Text(c.status, c.no_vector ? nullptr : &c.args), std::string(" 9:05 ") + c.text);
}

// Missing or null arguments substitute as empty text, so 10144 with one argument reads "area  is
// corrupt". The -1 given to 10088 prints as an unsigned 64-bit number, while 10134 prints -7
// signed. Some catalogue texts carry no closing newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, Catalogue,
    ::testing::Values(
        CatalogueCase{10174, {}, true, "Lock Timeout\n"},
        CatalogueCase{10144,
                      {"EVENT-DUMP", "EVBLK"},
                      false,
                      "EVENT-DUMP, Internal memory area EVBLK is corrupt\n"},
        CatalogueCase{
            10144, {"EVENT-DUMP"}, false, "EVENT-DUMP, Internal memory area  is corrupt\n"},
        CatalogueCase{10144, {}, true, ", Internal memory area  is corrupt\n"},
        CatalogueCase{10144, {nullptr, "X"}, false, ", Internal memory area X is corrupt\n"},
        CatalogueCase{10018, {}, true, "Ambiguous Command, specify more characters."},
        CatalogueCase{10020, {}, true, "Syntax Error, No Such Command"},
        CatalogueCase{10112, {}, true, "Out of memory, unable to execute request."},
        CatalogueCase{10132, {}, true, "Unable to create thread, too many threads."},
        CatalogueCase{
            10004, {"timers"}, false, "Library service timers has not been initialised\n"},
        CatalogueCase{10094, {"host", 443}, false, "Unable to connect to host port 443\n"},
        CatalogueCase{10088, {-1}, false, "Unable to bind to port 18446744073709551615\n"},
        CatalogueCase{10134, {-7}, false, "Internal error -7\n"},
        CatalogueCase{10060, {}, true, "Too many memory sections\n"},
        CatalogueCase{10186, {"Bridge", 0}, false, "Bridge started at  9:05:30\n"},
        // %t uses up an argument like every other sequence.
        CatalogueCase{10182, {}, true, "Process aborted at \n"},
        CatalogueCase{10244, {"VAT"}, false, "Form VAT has unsaved changes\n"}));

// codes lists an inclusive range by steps of two, so 10002 to 10134 yields 67 codes. Every listed
// code must start with " 9:05 " (the blank marks a catalogue text) and must not fall back to the
// platform wording. It must also run beyond the prefix by at least three characters.
TEST_F(ErrorText, EveryListedCodeHasCatalogueText) {
    auto codes = [](int first, int last, int step) {
        std::vector<int> v;
        for (int c = first; c <= last; c += step) v.push_back(c);
        return v;
    };
    std::vector<int> all = codes(10002, 10134, 2);
    for (int c : {10138, 10140, 10176, 10180, 10182, 10186, 10188, 10190, 10194, 10196, 10198,
                  10232, 10234, 10236, 10240, 10244}) {
        all.push_back(c);
    }
    for (int c : codes(10142, 10174, 2)) all.push_back(c);
    for (int c : codes(10202, 10212, 2)) all.push_back(c);
    for (int c : codes(10218, 10228, 2)) all.push_back(c);
    for (int code : all) {
        std::string text = Text(code);
        EXPECT_EQ(text.rfind(" 9:05 ", 0), 0u) << code << ": " << text;
        EXPECT_EQ(text.find("unknown win32"), std::string::npos) << code << ": " << text;
        EXPECT_GT(text.size(), 8u) << code;
    }
}

// Statuses with no entry, including negative ones and ones beyond 32 bits, print as given after
// the fallback wording.
TEST_F(ErrorText, CodesWithoutEntryArePlatformCodes) {
    // 10136 lies between the tables; 10001, 10178 and 10246 lie inside a range with no entry.
    for (long code : {10136L, 10001L, 10178L, 10246L, 10248L, 99999L, -1L, 5000000000L}) {
        EXPECT_EQ(Text(code), " 9:05 unknown win32 system error " + std::to_string(code)) << code;
    }
}

// Platform texts follow the time with no blank, unlike catalogue texts. MOX_STS_NOT_ENOUGH_MEMORY
// shares the ENOMEM text.
TEST_F(ErrorText, PlatformCodeFollowsTheTimeDirectly) {
    EXPECT_EQ(Text(EIO), " 9:05" + SystemText(EIO));
    EXPECT_EQ(Text(ENOENT), " 9:05" + SystemText(ENOENT));
    EXPECT_EQ(Text(MOX_STS_NOT_ENOUGH_MEMORY), " 9:05" + SystemText(ENOMEM));
    // Arguments mean nothing to a platform text.
    MoxArgs args{"x"};
    EXPECT_EQ(Text(EIO, &args), " 9:05" + SystemText(EIO));
}

// These library statuses have fixed platform-style wording and take the same no-blank form.
TEST_F(ErrorText, LibraryPlatformStyleStatusesHaveTexts) {
    EXPECT_EQ(Text(MOX_STS_TIMEOUT),
              " 9:05This operation returned because the timeout period expired.");
    EXPECT_EQ(Text(MOX_STS_ALREADY_EXISTS),
              " 9:05Cannot create a file when that file already exists.");
    EXPECT_EQ(Text(MOX_STS_CANCELLED), " 9:05The operation was canceled by the user.");
    EXPECT_EQ(Text(MOX_STS_END_OF_STREAM), " 9:05" + SystemText(32));
}

// At 14:07:30 the hour fills both places, so there is no leading blank, unlike " 9:05".
TEST_F(ErrorText, MorningHourIsBlankPaddedAfternoonIsNot) {
    SetTimeOfDay((14 * 3600 + 7 * 60 + 30) * 100);
    EXPECT_EQ(Text(10174), "14:07 Lock Timeout\n");
}

// With a size of 10, only nine characters fit before the terminator. The text " 9:05 ctx,
// Internal..." is cut to " 9:05 ctx", and byte 10 keeps its 'x', showing that nothing is written
// past the given size.
TEST_F(ErrorText, CutToTheBufferAndAlwaysTerminated) {
    std::string long_area(2000, 'a');
    MoxArgs args{"ctx", long_area.c_str()};
    char small[16];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(mox_error_text(small, 10, 10144, &args), 9u);
    EXPECT_STREQ(small, " 9:05 ctx");
    EXPECT_EQ(small[10], 'x');

    char big[MOX_ERROR_TEXT_SIZE];
    // The 2000-character argument overflows the full buffer, so the length is capped one below its
    // size.
    EXPECT_EQ(mox_error_text(big, 10144, &args), MOX_ERROR_TEXT_SIZE - 1);

    // A size of zero writes nothing: the first byte keeps the blank from the call above. Both this
    // call and the one with a null buffer return zero.
    EXPECT_EQ(mox_error_text(small, 0, 10174), 0u);
    EXPECT_EQ(small[0], ' ');
    EXPECT_EQ(mox_error_text(nullptr, 10, 10174), 0u);
}

// The constructor keeps only MOX_MAX_ARGS of the ten arguments. A count above the vector reads
// only what the vector holds, and a negative count substitutes every argument as empty.
TEST_F(ErrorText, MoreArgumentsThanTheVectorHoldsAreDropped) {
    MoxArgs args{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    EXPECT_EQ(args.count, MOX_MAX_ARGS);
    args.count = 1000;  // a damaged count reads no further than the vector
    EXPECT_EQ(Text(10144, &args), " 9:05 1, Internal memory area 2 is corrupt\n");
    args.count = -3;
    EXPECT_EQ(Text(10144, &args), " 9:05 , Internal memory area  is corrupt\n");
}

// Signal texts reach the trace output after a carriage return with no label. mox_signal_from gives
// the platform text for its code.
TEST_F(ErrorText, SignalGoesToOutputWithoutLabel) {
    captured.clear();
    mox_trace_handler(Capture);
    MoxArgs args{"HEAP", "area"};
    mox_signal(10144, &args);
    mox_signal_from(ENOENT, "open settings");
    mox_trace_handler(nullptr);
    EXPECT_NE(captured.find("\r 9:05 HEAP, Internal memory area area is corrupt\n"),
              std::string::npos)
        << captured;
    EXPECT_NE(captured.find("\r 9:05" + SystemText(ENOENT) + "\n"), std::string::npos) << captured;
    // Without an event log the "SIGNAL of status" lines are not traced.
    EXPECT_EQ(captured.find("SIGNAL of status"), std::string::npos) << captured;
}

// Sets up an event log whose backing file lives in a private folder.
class WithEventLog : public ErrorText {
protected:
    // A death test's child recognises its parent's folder by the prefix in MOX_TEMP. Otherwise the
    // folder name joins the process id and the test name so that runs do not collide.
    void SetUp() override {
        ErrorText::SetUp();
        // A death test's child runs SetUp again; it inherits the parent's folder.
        const char* inherited = std::getenv("MOX_TEMP");
        if (inherited != nullptr && std::strstr(inherited, "mox-error-test-") != nullptr) {
            folder_ = inherited;
        } else {
            folder_ = fs::temp_directory_path() /
                      ("mox-error-test-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        }
        fs::create_directories(folder_);
        setenv("MOX_TEMP", folder_.c_str(), 1);
    }
    // The event log is closed before the folder is removed, and MOX_TEMP is unset before the clock
    // shift is cleared.
    void TearDown() override {
        mox_diags_init(0, 0, 0);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        unsetenv("MOX_TEMP");
        ErrorText::TearDown();
    }
    // Walks the slots from 1 to below event_slots and joins the texts of in-use records, each
    // followed by '|'. It returns an empty string when there is no header.
    std::string EventTexts() {
        std::string all;
        DiagsHeader* header = mox_diags_header();
        if (header == nullptr) return all;
        for (int slot = 1; slot < header->event_slots; ++slot) {
            EventRecord* record = mox_event_slot(slot);
            if (record != nullptr && record->in_use) all += std::string(record->text) + "|";
        }
        return all;
    }
    bool FolderEmpty() const { return fs::is_empty(folder_); }

    fs::path folder_;
};

// One signal leaves two records: the "SIGNAL of status" line (with the operation name, for
// mox_signal_from) and the formatted text itself.
TEST_F(WithEventLog, SignalIsRecordedInTheEventLog) {
    mox_diags_init(50, 0, 0);
    ASSERT_TRUE(mox_events_enabled);
    mox_signal_from(EACCES, "write ini");
    mox_signal(10174);
    std::string events = EventTexts();
    EXPECT_NE(events.find("SIGNAL of status 13 from write ini|"), std::string::npos) << events;
    EXPECT_NE(events.find("|SIGNAL of status 10174|"), std::string::npos) << events;
    EXPECT_NE(events.find(" 9:05 Lock Timeout\n|"), std::string::npos) << events;
}

// The child's standard error must show the corrupt-area text and then the FATAL SIGNAL line, and
// the child must end with status 0. An empty folder afterwards shows that the log and its backing
// file were removed.
TEST_F(WithEventLog, FatalDumpsTheLogRemovesItAndExitsWithZero) {
    EXPECT_EXIT(
        {
            mox_diags_init(50, 0, 0);
            mox_trace_handler(ToStderr);
            mox_trace(-1, 5, "before the end");
            mox_fatal_corrupt("EVENT-DUMP", "EVBLK");
        },
        ExitedWithCode(0),
        "EVENT-DUMP, Internal memory area EVBLK is corrupt(.|\n)*"
        "FATAL SIGNAL of status 10144(.|\n)*");
    // The child removed its event log, backing file included.
    EXPECT_TRUE(FolderEmpty());
}

// The trace is made before the handler is set, so it can only reach standard error through the
// fatal event dump.
TEST_F(WithEventLog, FatalDumpHoldsEarlierTraces) {
    EXPECT_EXIT(
        {
            mox_diags_init(50, 0, 0);
            mox_trace(-1, 5, "traced before the end");
            mox_trace_handler(ToStderr);
            mox_fatal(10174);
        },
        ExitedWithCode(0), "traced before the end");
}

class FatalReport : public FreshChild {};

// This suite does not shift the clock, so the pattern accepts any blank-padded or two-digit hour.
TEST_F(FatalReport, WithoutEventLogStillReportsAndExitsWithZero) {
    EXPECT_EXIT(
        {
            mox_trace_handler(ToStderr);
            mox_fatal(10174);
        },
        ExitedWithCode(0), "\r[ 12][0-9]:[0-5][0-9] Lock Timeout");
}

// With no handler installed, the report goes to standard error.
TEST_F(FatalReport, WithoutHandlerTheTextGoesToStandardError) {
    EXPECT_EXIT(mox_fatal_lock("mutex", " OOPS "), ExitedWithCode(0), "Lock Timeout");
}

// The report names both the status (ENOMEM, 12 here) and the failing operation.
TEST_F(FatalReport, FromNamesTheFailingOperation) {
    EXPECT_EXIT(
        {
            mox_trace_handler(ToStderr);
            mox_fatal_from(ENOMEM, "mxm-time init thr create");
        },
        ExitedWithCode(0), "FATAL SIGNAL of status 12 from mxm-time init thr create");
}

TEST_F(FatalReport, ApplicationOutOfMemoryReport) {
    EXPECT_EXIT(mox_fatal(MOX_STS_NOT_ENOUGH_MEMORY), ExitedWithCode(0), SystemText(ENOMEM));
}

// The exit status is 0 both with an explicit 7 and with the default argument.
TEST_F(FatalReport, MoxExitAlwaysExitsWithZero) {
    EXPECT_EXIT(mox_exit(7), ExitedWithCode(0), "");
    EXPECT_EXIT(mox_exit(), ExitedWithCode(0), "");
}

}  // namespace
