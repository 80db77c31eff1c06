// The trace facility: routing of traces, the output line format, the event ring, the thread
// table, the event lock and the life of the diagnostics section.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox/date.h"
#include "mox/error.h"
#include "mox/file.h"
#include "mox/mem.h"
#include "mox/tcp.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/trace.h"
#include "support/thread_table.h"
#include "support/wait.h"

namespace {

// Every line the output handler receives.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void capture_line(char* line, int length) {
    std::lock_guard<std::mutex> guard(g_lines_mutex);
    g_lines.emplace_back(line, static_cast<std::size_t>(length));
}

std::vector<std::string> captured() {
    std::lock_guard<std::mutex> guard(g_lines_mutex);
    return g_lines;
}

// Each case gets its own folder for the section's backing file, so that cases running side by
// side never meet on the section name.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mox_trace_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("MOX_TEMP", folder_.c_str(), 1);
        g_lines.clear();
    }
    void TearDown() override {
        mox_trace_handler(nullptr);
        mox_diags_init(0, 0, 0);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string BackingFile() const {
        return folder_ + "/MOXMEM_" + MOX_DIAGS_SECTION_NAME + ".map";
    }

    // The records of the ring in slot order, slot 0 included.
    static std::vector<EventRecord> Ring() {
        std::vector<EventRecord> records;
        const DiagsHeader* header = mox_diags_header();
        if (header == nullptr) return records;
        for (int slot = 0; slot < header->event_slots; ++slot)
            records.push_back(*mox_event_slot(slot));
        return records;
    }

    static std::string Text(const EventRecord& record) {
        return std::string(record.text, record.length);
    }

    std::string folder_;
};

// An output line with its time "HH:MM:SS.SS " (hour blank-padded) taken out, so that the rest
// can be compared exactly. The time is left out only at midnight.
std::string WithoutTime(const std::string& line) {
    const char* shape = "\r#9:59:59.99 ";  // '#' blank or digit, '9' digit, '5' 0 to 5
    if (line.size() < 13) return line;
    for (int at = 0; at < 13; ++at) {
        const char c = line[at];
        const bool digit = c >= '0' && c <= '9';
        const bool fits = shape[at] == '#'   ? digit || c == ' '
                          : shape[at] == '9' ? digit
                          : shape[at] == '5' ? c >= '0' && c <= '5'
                                             : c == shape[at];
        if (!fits) return line;
    }
    return "\r" + line.substr(13);
}

TEST_F(TraceTest, FreshSectionHasTheStartUpLayout) {
    mox_diags_init(50, 0, 0);
    ASSERT_TRUE(mox_events_enabled);
    const DiagsHeader* header = mox_diags_header();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->thread_slots, 25);
    EXPECT_EQ(header->header_size, 868);
    EXPECT_EQ(header->event_slots, 51);
    EXPECT_EQ(header->events_offset, 868 + 56 * 25);
    EXPECT_EQ(header->next_event, 1);
    EXPECT_EQ(header->thread_overflow, 0);
    EXPECT_EQ(header->locked_by, -1);
    EXPECT_EQ(header->lock_location, 0);
    EXPECT_STREQ(mox_diags_banner(), "MOX v2.1-1 Trace Dump");

    // The diagnostics block and tables A and B lie in front of the header.
    const char* base = reinterpret_cast<const char*>(header) - 2520;
    const DiagsBlock* block = reinterpret_cast<const DiagsBlock*>(base);
    EXPECT_EQ(block->table_a_count, 20);
    EXPECT_EQ(block->table_b_count, 36);
    EXPECT_EQ(block->process_slot, 0);
    EXPECT_EQ(block->process_name[0], '\0');

    // 11112 bytes ask for 22 library pages, mapped as three 4096-byte pages.
    struct stat info {};
    ASSERT_EQ(stat(BackingFile().c_str(), &info), 0);
    const long page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(info.st_size, (22 * 512 + page - 1) / page * page);

    for (const EventRecord& record : Ring()) {
        EXPECT_EQ(record.magic, MOX_EVENT_MAGIC);
        EXPECT_EQ(record.in_use, 0);
    }
}

TEST_F(TraceTest, CategoryLabelsAreEightCharacters) {
    mox_diags_init(50, 0, 0);
    const DiagsHeader* header = mox_diags_header();
    ASSERT_NE(header, nullptr);
    const struct {
        int category;
        const char* label;
    } cases[] = {
        {0, "        "},  {1, "1       "},  {31, "31      "}, {32, "Ipc     "}, {33, "Sess    "},
        {35, "Llfio   "}, {37, "fm2     "}, {38, "38      "}, {39, "39      "}, {40, "Cmds    "},
        {46, "Tcp     "}, {50, "Thread  "}, {52, "Mrdb    "}, {53, "53      "}, {63, "63      "},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(header->category_labels[c.category], c.label) << c.category;
        char label[13];
        mox_category_label(c.category, label, sizeof label);
        EXPECT_STREQ(label, c.label) << c.category;
    }
    char label[13];
    mox_category_label(70, label, sizeof label);
    EXPECT_STREQ(label, "70      ");
}

TEST_F(TraceTest, SlotCountsAreNormalised) {
    const struct {
        int events, threads;
        int event_slots, thread_slots;
    } cases[] = {
        {50, 0, 51, 25}, {10000, 0, 10001, 25}, {10001, 0, 10000, 25},
        {50, 3, 51, 5},  {1, 1, 2, 5},          {50, 5, 51, 5},
        {50, 6, 51, 6},  {50, -4, 51, 25},      {50, 20000, 51, 10000},
    };
    for (const auto& c : cases) {
        mox_diags_init(c.events, c.threads, 0);
        const DiagsHeader* header = mox_diags_header();
        ASSERT_NE(header, nullptr) << c.events << "," << c.threads;
        EXPECT_EQ(header->event_slots, c.event_slots) << c.events << "," << c.threads;
        EXPECT_EQ(header->thread_slots, c.thread_slots) << c.events << "," << c.threads;
        EXPECT_EQ(header->events_offset, 868 + 56 * c.thread_slots);
    }
    mox_diags_init(0, 0, 0);
    EXPECT_EQ(mox_diags_header(), nullptr);
    EXPECT_FALSE(mox_events_enabled);
}

TEST_F(TraceTest, SameCountsKeepTheRingAndNewCountsRecreateIt) {
    mox_diags_init(50, 0, 0);
    mox_trace(3, MOX_CAT_TCP, "kept");
    mox_diags_init(50, 0, 0);
    ASSERT_NE(mox_diags_header(), nullptr);
    EXPECT_EQ(mox_diags_header()->next_event, 2);
    EXPECT_EQ(Text(Ring()[1]), "kept");

    mox_diags_init(200, 0, 0);
    const DiagsHeader* header = mox_diags_header();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->event_slots, 201);
    EXPECT_EQ(header->next_event, 1);
    for (const EventRecord& record : Ring()) {
        EXPECT_EQ(record.magic, MOX_EVENT_MAGIC);
        EXPECT_EQ(record.in_use, 0);
    }

    mox_diags_init(0, 0, 0);
    EXPECT_EQ(mox_diags_header(), nullptr);
    EXPECT_FALSE(mox_events_enabled);
    EXPECT_FALSE(std::filesystem::exists(BackingFile()));
}

TEST_F(TraceTest, RefreshRestampsAKeptSection) {
    mox_diags_init(50, 0, 0);
    char* base = reinterpret_cast<char*>(mox_diags_header()) - 2520;
    DiagsBlock* block = reinterpret_cast<DiagsBlock*>(base);
    block->process_slot = 9;
    mox_text_copy(block->process_name, "scribbled");
    block->spare[3] = 'x';
    base[88 + 64 * 5] = 'y';  // table A
    mox_trace(1, 1, "still here");

    mox_diags_init(50, 0, 1);
    EXPECT_EQ(block->process_slot, 0);
    EXPECT_EQ(block->process_name[0], '\0');
    EXPECT_EQ(block->spare[3], '\0');
    EXPECT_EQ(base[88 + 64 * 5], '\0');
    EXPECT_EQ(block->table_a_count, 20);
    EXPECT_EQ(Text(Ring()[1]), "still here");
}

TEST_F(TraceTest, LongTraceMakesThreeRecordsAndThreeLines) {
    mox_diags_init(50, 0, 0);
    mox_trace_handler(capture_line);
    std::string text;
    for (int i = 0; i < 250; ++i) text += static_cast<char>('a' + i % 26);
    mox_trace(7, MOX_CAT_TCP, text.c_str());

    const std::vector<EventRecord> ring = Ring();
    EXPECT_EQ(mox_diags_header()->next_event, 4);
    const struct {
        int slot, category, length;
    } records[] = {{1, MOX_CAT_TCP, 100}, {2, 0, 100}, {3, 0, 50}};
    for (const auto& r : records) {
        const EventRecord& record = ring[r.slot];
        EXPECT_EQ(record.in_use, 1);
        EXPECT_EQ(record.category, r.category);
        EXPECT_EQ(record.thread_id, 7);
        EXPECT_EQ(record.length, r.length);
        EXPECT_EQ(Text(record), text.substr((r.slot - 1) * 100, r.length));
        EXPECT_EQ(record.text[r.length], '\0');
        if (r.slot > 1) {
            EXPECT_EQ(record.time, 0);
        }
    }
    EXPECT_EQ(ring[4].in_use, 0);

    const std::vector<std::string> lines = captured();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(WithoutTime(lines[0]), "\r7,Tcp     " + text.substr(0, 100) + "\n");
    EXPECT_EQ(lines[1], "        " + text.substr(100, 100) + "\n");
    EXPECT_EQ(lines[2], "        " + text.substr(200) + "\n");
}

TEST_F(TraceTest, EmptyTraceMakesOneEmptyRecord) {
    mox_diags_init(50, 0, 0);
    mox_trace_handler(capture_line);
    mox_trace(0, MOX_CAT_TIMER, "");
    const std::vector<EventRecord> ring = Ring();
    EXPECT_EQ(ring[1].in_use, 1);
    EXPECT_EQ(ring[1].length, 0);
    EXPECT_EQ(ring[1].text[0], '\0');
    EXPECT_EQ(ring[2].in_use, 0);
    const std::vector<std::string> lines = captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutTime(lines[0]), "\rTimer   \n");
}

TEST_F(TraceTest, OutputLineFormats) {
    mox_trace_handler(capture_line);
    const struct {
        int thread_id, category;
        const char* text;
        int length;
        const char* expected;  // without the time
    } cases[] = {
        {0, -1, "plain", 0, "\rplain\n"},
        {12, -1, "no id either", 0, "\rno id either\n"},
        {0, 70, "seventy", 0, "\r70      seventy\n"},
        {4, 0, "zero", 0, "\r4,        zero\n"},
        {5, MOX_CAT_HEAP, "cut here", 3, "\r5,Heap    cut\n"},
        {-2, MOX_CAT_MEM, "negative id", 0, "\rMem     negative id\n"},
    };
    for (const auto& c : cases) {
        g_lines.clear();
        mox_put_to_output(c.thread_id, c.category, c.text, c.length);
        const std::vector<std::string> lines = captured();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(WithoutTime(lines[0]), c.expected);
        if (c.category < 0) {
            EXPECT_EQ(lines[0], c.expected);
        }
    }
}

TEST_F(TraceTest, NoTimeIsPrintedAtMidnight) {
    mox_trace_handler(capture_line);
    (void)TimeOfDay();  // measures the local offset
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        mox_clock_set_shift_for_test(0);
        const std::int64_t local = mox_clock_ms() + std::int64_t{LocalOffset.load()} * 1000;
        const std::int64_t to_midnight = 86400000 - local % 86400000;
        mox_clock_set_shift_for_test(to_midnight + 1);
        g_lines.clear();
        const std::int32_t before = TimeOfDay();
        mox_put_to_output(3, MOX_CAT_TCP, "midnight", 0);
        const std::int32_t after = TimeOfDay();
        if (before != 0 || after != 0) continue;  // the clock moved on: try again
        seen = true;
        ASSERT_EQ(captured().size(), 1u);
        EXPECT_EQ(captured()[0], "\r3,Tcp     midnight\n");
    }
    mox_clock_set_shift_for_test(0);
    EXPECT_TRUE(seen) << "never caught the clock at midnight";
}

TEST_F(TraceTest, RingWrapsToSlotOne) {
    mox_diags_init(50, 0, 0);
    for (int i = 1; i <= 50; ++i) mox_trace(1, 2, ("t" + std::to_string(i)).c_str());
    EXPECT_EQ(mox_diags_header()->next_event, 1);
    EXPECT_EQ(Text(Ring()[50]), "t50");
    EXPECT_EQ(Text(Ring()[1]), "t1");

    mox_trace(1, 2, "t51");
    const std::vector<EventRecord> ring = Ring();
    EXPECT_EQ(mox_diags_header()->next_event, 2);
    EXPECT_EQ(Text(ring[1]), "t51");
    EXPECT_EQ(Text(ring[2]), "t2");
    EXPECT_EQ(ring[0].in_use, 0);  // slot 0 is never written
}

TEST_F(TraceTest, TracesGoWhereSomebodyListens) {
    // Nobody listens: the trace is dropped.
    mox_trace(1, 1, "lost");
    EXPECT_TRUE(captured().empty());

    // Only a handler: the line still comes out.
    mox_trace_handler(capture_line);
    mox_trace(1, 1, "to handler");
    ASSERT_EQ(captured().size(), 1u);

    // Only the event log: stored, no output.
    mox_trace_handler(nullptr);
    mox_diags_init(50, 0, 0);
    mox_trace(1, 1, "to ring");
    EXPECT_EQ(Text(Ring()[1]), "to ring");
    EXPECT_EQ(captured().size(), 1u);

    // Both.
    mox_trace_handler(capture_line);
    mox_trace(1, 1, "to both");
    EXPECT_EQ(Text(Ring()[2]), "to both");
    EXPECT_EQ(captured().size(), 2u);
}

TEST_F(TraceTest, ErrorAlwaysAndSyserrVariants) {
    mox_diags_init(50, 0, 0);
    mox_trace_error(0, "quiet error", false);
    EXPECT_EQ(Text(Ring()[1]), "quiet error");
    EXPECT_TRUE(captured().empty());

    mox_trace_handler(capture_line);
    mox_trace_error(0, "loud error", false);
    mox_trace_always(MOX_CAT_TCP, "always");
    mox_trace_syserr(MOX_CAT_THREAD, EACCES, "mox_cond_init");
    mox_trace_syserr(MOX_CAT_THREAD, EACCES, nullptr);

    const std::vector<EventRecord> ring = Ring();
    EXPECT_EQ(Text(ring[2]), "loud error");
    EXPECT_EQ(Text(ring[3]), "always");
    char error_text[MOX_ERROR_TEXT_SIZE];
    mox_error_text(error_text, EACCES, nullptr);
    // The error text starts with the time "HH:MM", which may turn over between the calls.
    const std::string error_rest = std::string(error_text).substr(5);
    EXPECT_EQ(Text(ring[4]).substr(0, 14), "mox_cond_init-");
    EXPECT_EQ(Text(ring[4]).substr(14 + 5), error_rest.substr(0, 100 - 19));
    EXPECT_EQ(Text(ring[5]).substr(5), error_rest.substr(0, 95));
    EXPECT_EQ(ring[4].category, MOX_CAT_THREAD);

    const std::vector<std::string> lines = captured();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[0].find("loud error"), std::string::npos);
    EXPECT_NE(lines[1].find("Tcp     always"), std::string::npos);
    EXPECT_NE(lines[2].find("Thread  mox_cond_init-"), std::string::npos);

    // Forced output without a handler reaches nobody, but the record is still written.
    mox_trace_handler(nullptr);
    mox_trace_error(0, "forced", true);
    EXPECT_EQ(Text(Ring()[6]), "forced");
}

TEST_F(TraceTest, FormattedTraceOnlyWhenItsSwitchIsOn) {
    mox_diags_init(50, 0, 0);
    mox_trace_switches.Tcp = false;
    mox_trace_if(mox_trace_switches.Tcp, MOX_CAT_TCP, "port %d", 1965);
    EXPECT_EQ(mox_diags_header()->next_event, 1);
    mox_trace_switches.Tcp = true;
    mox_trace_if(mox_trace_switches.Tcp, MOX_CAT_TCP, "port %d", 1965);
    mox_trace_switches.Tcp = false;
    EXPECT_EQ(Text(Ring()[1]), "port 1965");
    EXPECT_EQ(Ring()[1].category, MOX_CAT_TCP);
}

TEST_F(TraceTest, TracingLeavesTheSwitchesAsItFoundThem) {
    mox_diags_init(50, 0, 0);
    mox_trace_switches.Thread = true;
    mox_trace_switches.Heap = true;
    mox_trace_switches.Tcp = true;
    mox_trace(1, 1, "switches");
    EXPECT_TRUE(mox_trace_switches.Thread);
    EXPECT_TRUE(mox_trace_switches.Heap);
    EXPECT_TRUE(mox_trace_switches.Tcp);
    EXPECT_FALSE(mox_trace_switches.Mem);
    mox_trace_switches.Thread = false;
    mox_trace_switches.Heap = false;
    mox_trace_switches.Tcp = false;
}

// The thread table also holds the library's own threads (the timer thread, for one), which may
// still be adding themselves while the case runs; so the case looks only at its own entries,
// whose logical ids lie far above theirs and therefore sort to the end.
// A snapshot of the thread table taken under its mutex: library threads (the timer's) add
// themselves at any moment, shifting entries, so the table is never read without it.
struct ThreadTableSnapshot {
    struct Entry {
        int logical_id;
        int os_id;
        std::string name;
    };
    const DiagsHeader* header = nullptr;
    std::vector<Entry> all;
    TraceThreadEntry after_last{};  // the entry just past the used ones

    static void Visit(const TraceThreadEntry& entry, void* context) {
        auto& snapshot = *static_cast<ThreadTableSnapshot*>(context);
        snapshot.all.push_back({entry.logical_id, entry.os_id,
                                std::string(entry.name, strnlen(entry.name, sizeof entry.name))});
        const auto* entries = reinterpret_cast<const TraceThreadEntry*>(snapshot.header + 1);
        if (snapshot.header->thread_count < snapshot.header->thread_slots) {
            snapshot.after_last = entries[snapshot.header->thread_count];
        }
    }

    explicit ThreadTableSnapshot(const DiagsHeader* table_header) : header(table_header) {
        mox_trace_thread_each(Visit, this);
    }

    // This case's entries (logical ids from 1000 on) in table order.
    std::vector<Entry> Ours() const {
        std::vector<Entry> found;
        for (const Entry& entry : all)
            if (entry.logical_id >= 1000) found.push_back(entry);
        return found;
    }
    std::vector<int> OurIds() const {
        std::vector<int> found;
        for (const Entry& entry : Ours()) found.push_back(entry.logical_id);
        return found;
    }
};

TEST_F(TraceTest, ThreadTableStaysSortedByLogicalId) {
    mox_diags_init(50, 0, 0);
    const DiagsHeader* header = mox_diags_header();
    const auto snapshot = [header] { return ThreadTableSnapshot(header); };

    mox_trace_thread_add(1005, 1005, "five");
    mox_trace_thread_add(1002, 1002, "two");
    mox_trace_thread_add(1009, 1009, "nine");
    EXPECT_EQ(snapshot().OurIds(), (std::vector<int>{1002, 1005, 1009}));
    EXPECT_EQ(snapshot().all.back().logical_id, 1009);

    // A known logical id is renamed in place, with its new OS id.
    const std::string long_name(60, 'n');
    mox_trace_thread_add(77, 1005, long_name.c_str());
    const ThreadTableSnapshot renamed = snapshot();
    ASSERT_EQ(renamed.OurIds(), (std::vector<int>{1002, 1005, 1009}));
    EXPECT_EQ(renamed.Ours()[1].os_id, 77);
    EXPECT_EQ(renamed.Ours()[1].name, long_name.substr(0, 45));

    mox_trace_thread_drop(1005, "ignored");
    const ThreadTableSnapshot dropped = snapshot();
    EXPECT_EQ(dropped.OurIds(), (std::vector<int>{1002, 1009}));
    EXPECT_EQ(dropped.all.back().logical_id, 1009);
    EXPECT_EQ(dropped.after_last.logical_id, 0);  // the freed entry is cleared
    EXPECT_EQ(dropped.after_last.name[0], '\0');

    mox_trace_thread_drop(4242, nullptr);  // unknown: nothing
    EXPECT_EQ(snapshot().OurIds(), (std::vector<int>{1002, 1009}));
}

TEST_F(TraceTest, FullThreadTableSetsOverflow) {
    mox_diags_init(50, 5, 0);
    DiagsHeader* header = mox_diags_header();
    ASSERT_EQ(header->thread_slots, 5);
    ASSERT_TRUE(orvane_test::WaitForListedThread("Timer Thread"));
    for (int id = 2000; header->thread_count < 5; ++id) mox_trace_thread_add(id, id, "filler");
    EXPECT_EQ(header->thread_overflow, 0);
    mox_trace_thread_add(1, 3000, "one too many");
    EXPECT_EQ(header->thread_overflow, 1);
    EXPECT_EQ(header->thread_count, 5);
}

int RunUntilReleased(ThreadBlock*, std::uint64_t word) {
    auto* release = reinterpret_cast<std::atomic<bool>*>(static_cast<std::uintptr_t>(word));
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// A thread that ends while the table is rebuilt (the walk has seen it alive, its entry is not in
// yet) must not be entered after it dropped out. Staged with the table's mutex held by a reader:
// the thread ends and waits to drop its entry, a rebuild walks the threads and waits to enter
// them; then the reader lets go.
TEST_F(TraceTest, ThreadEndingDuringARebuildLeavesNoEntry) {
    mox_diags_init(50, 0, 0);
    ASSERT_TRUE(orvane_test::WaitForListedThread("Timer Thread"));
    std::atomic<bool> release{false};
    ThreadBlock* ending = nullptr;
    ASSERT_EQ(mox_thread_create(
                  "Ending", &ending, RunUntilReleased,
                  static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&release)), 0),
              0);
    ASSERT_TRUE(orvane_test::WaitForListedThread("Ending"));

    struct Reader {
        std::atomic<bool> holding{false};
        std::atomic<bool> let_go{false};
    } reader;
    std::thread holder([&reader] {
        mox_trace_thread_each(
            [](const TraceThreadEntry&, void* context) {
                auto* r = static_cast<Reader*>(context);
                r->holding.store(true);
                orvane_test::WaitFor([r] { return r->let_go.load(); });
            },
            &reader);
    });
    ASSERT_TRUE(orvane_test::WaitFor([&] { return reader.holding.load(); }));
    release.store(true);
    EXPECT_TRUE(
        orvane_test::WaitFor([&] { return mox_thread_state(ending) != MOX_THREAD_RUNNING; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // on to its drop
    std::thread rebuild([] { mox_trace_thread_all(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // on to its first entry
    reader.let_go.store(true);
    holder.join();
    rebuild.join();

    EXPECT_TRUE(orvane_test::WaitFor([&] { return mox_thread_state(ending) == MOX_THREAD_ENDED; }));
    EXPECT_EQ(orvane_test::CountListedThreads("Ending"), 0) << "an ended thread is still listed";
    EXPECT_EQ(orvane_test::CountListedThreads("Timer Thread"), 1);
}

// The first use of the TCP sockets traces while the once-only initialiser's lock is held; the
// first diagnostics start then makes the section under the event lock. Neither may wait for the
// other's lock (a ThreadSanitizer build with visible locks reports any such cycle).
TEST_F(TraceTest, TcpSetUpTracedBeforeTheFirstDiagnosticsStart) {
    mox_trace_handler(capture_line);
    mox_trace_switches.Tcp = true;
    EXPECT_EQ(mox_tcp_bind(70000, 1), MOX_STS_CANCELLED);  // sets the sockets up, binds nothing
    mox_trace_switches.Tcp = false;
    mox_diags_init(50, 0, 0);
    ASSERT_NE(mox_diags_header(), nullptr);
    mox_trace(-1, 1, "after the start");
    const std::vector<std::string> lines = captured();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("successfully started WSA") != std::string::npos;
                            }),
              1);
    EXPECT_EQ(Text(*mox_event_slot(1)), "after the start");
}

// A section made before the first diagnostics start takes its record under "Memory FCB"; the
// start enters the threads under "global synchr" and "Event Header"; removing the log releases
// the view. Those locks must never be taken in a circle.
TEST_F(TraceTest, SectionMadeBeforeTheDiagnosticsStartAndRemoval) {
    MoxMemRange other;
    ASSERT_EQ(mox_mem_create_system_section(&other, "OTHER_SECTION", 1), 0);
    // The timer thread runs, so that the start has a thread to enter.
    (void)TimeOfDay();
    ASSERT_TRUE(orvane_test::WaitFor([] {
        bool found = false;
        mox_thread_walk(
            [](std::int32_t, std::int32_t, const char* name, void* context) {
                if (std::strcmp(name, "Timer Thread") == 0) *static_cast<bool*>(context) = true;
            },
            &found);
        return found;
    }));
    mox_diags_init(50, 0, 0);
    ASSERT_NE(mox_diags_header(), nullptr);
    EXPECT_EQ(orvane_test::CountListedThreads("Timer Thread"), 1);
    mox_diags_init(0, 0, 0);
    EXPECT_EQ(mox_diags_header(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(BackingFile()));
    other.first[0] = 'x';  // still mapped
    mox_mem_unmap(&other);
    mox_mem_detach_system_section("OTHER_SECTION", true);
}

TEST_F(TraceTest, EventLockRecordsTheOuterHolder) {
    mox_diags_init(50, 0, 0);
    const DiagsHeader* header = mox_diags_header();
    mox_events_lock(7, MOX_LOCN_DUMP);
    EXPECT_EQ(header->locked_by, 7);
    EXPECT_EQ(header->lock_location, MOX_LOCN_DUMP);
    mox_events_lock(7, MOX_LOCN_TRACE);
    EXPECT_EQ(header->lock_location, MOX_LOCN_DUMP);
    mox_events_unlock(7, MOX_LOCN_TRACE);
    EXPECT_EQ(header->locked_by, 7);
    EXPECT_EQ(header->lock_location, MOX_LOCN_DUMP);
    mox_events_unlock(7, MOX_LOCN_DUMP);
    EXPECT_EQ(header->locked_by, -1);
    EXPECT_EQ(header->lock_location, 0);

    // Released for good: another thread gets it at once.
    std::atomic<bool> done{false};
    std::thread other([&] {
        mox_events_lock(9, MOX_LOCN_TRACE);
        mox_events_unlock(9, MOX_LOCN_TRACE);
        done = true;
    });
    other.join();
    EXPECT_TRUE(done);
    mox_events_unlock(7, MOX_LOCN_DUMP);  // nothing held: nothing happens
}

TEST_F(TraceTest, TraceInsideAHeldLockKeepsTheRecord) {
    mox_diags_init(50, 0, 0);
    mox_events_lock(0, MOX_LOCN_DUMP);
    mox_trace(5, 1, "nested with another id");
    EXPECT_EQ(mox_diags_header()->locked_by, 0);
    EXPECT_EQ(mox_diags_header()->lock_location, MOX_LOCN_DUMP);
    mox_events_unlock(0, MOX_LOCN_DUMP);
    EXPECT_EQ(mox_diags_header()->locked_by, -1);
    std::thread other([] { mox_trace(6, 1, "from another thread"); });
    other.join();
    EXPECT_EQ(Text(Ring()[2]), "from another thread");
}

TEST_F(TraceTest, ReleaseByAnotherThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");  // a plain fork: no second temporary folder
    EXPECT_EXIT(
        {
            mox_events_lock(0, MOX_LOCN_TRACE);
            std::thread other([] { mox_events_unlock(3, MOX_LOCN_TRACE); });
            other.join();
            std::_Exit(7);  // not reached
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TraceTest, SectionThatCannotBeCreatedLeavesTheLogOff) {
    // Holding the name in this process makes every attempt fail with 183.
    MoxMemRange held;
    ASSERT_EQ(mox_mem_create_system_section(&held, MOX_DIAGS_SECTION_NAME, 1), 0);
    mox_trace_handler(capture_line);
    mox_diags_init(50, 0, 0);
    EXPECT_FALSE(mox_events_enabled);
    EXPECT_EQ(mox_diags_header(), nullptr);
    bool reported = false;
    for (const std::string& line : captured()) {
        reported |= line.find("STANDALONE_EVENTS not created, status 183") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    mox_mem_unmap(&held);
    mox_mem_detach_system_section(MOX_DIAGS_SECTION_NAME, true);

    // Once the name is free the log comes back.
    mox_diags_init(50, 0, 0);
    EXPECT_TRUE(mox_events_enabled);
    EXPECT_NE(mox_diags_header(), nullptr);
}

TEST_F(TraceTest, ConcurrentTracesKeepTheRingWhole) {
    mox_diags_init(100, 0, 0);
    mox_trace_handler(capture_line);
    constexpr int kThreads = 4;
    constexpr int kTraces = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kTraces; ++i) {
                mox_trace(
                    t + 1, MOX_CAT_TCP,
                    ("thread " + std::to_string(t + 1) + " trace " + std::to_string(i)).c_str());
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < kTraces; ++i) {
            mox_trace_thread_add(5000 + i % 7, 5000 + i % 7, "churn");
            mox_trace_thread_drop(5000 + (i + 3) % 7, nullptr);
        }
    });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(captured().size(), size_t{kThreads * kTraces});
    for (const EventRecord& record : Ring()) {
        ASSERT_EQ(record.magic, MOX_EVENT_MAGIC);
        if (record.in_use == 0) continue;
        const std::string text = Text(record);
        int thread = 0, trace = -1, used = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d trace %d%n", &thread, &trace, &used), 2)
            << text;
        EXPECT_EQ(used, static_cast<int>(text.size())) << text;
        EXPECT_EQ(thread, record.thread_id);
        EXPECT_GE(trace, 0);
        EXPECT_LT(trace, kTraces);
    }
    const DiagsHeader* header = mox_diags_header();
    const TraceThreadEntry* entries = reinterpret_cast<const TraceThreadEntry*>(header + 1);
    for (int at = 1; at < header->thread_count; ++at) {
        EXPECT_LT(entries[at - 1].logical_id, entries[at].logical_id);
    }
}

}  // namespace
