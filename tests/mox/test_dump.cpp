// Diagnostic dumps: the event dump's layout and order, the stack dump, the three destinations
// and the exit-time dump file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mox/dump.h"
#include "mox/file.h"
#include "mox/mem.h"
#include "mox/trace.h"
#include "support/thread_table.h"

namespace {

std::mutex g_output_mutex;
std::string g_output;

void capture_output(char* line, int length) {
    std::lock_guard<std::mutex> guard(g_output_mutex);
    g_output.append(line, static_cast<std::size_t>(length));
}

// The text of a chain, and the chain given back to the pool.
std::string Consume(MoxMessage* chain) {
    std::string text;
    while (chain != nullptr) {
        EXPECT_EQ(static_cast<std::size_t>(chain->length), std::strlen(chain->data) + 1);
        text += chain->data;
        MoxMessage* next = chain->chain;
        mox_msg_free(chain);
        chain = next;
    }
    return text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether a line starts with the time "HH:MM:SS.SS " (hour blank-padded).
bool StartsWithTime(const std::string& line) {
    const char* shape = "#9:59:59.99 ";  // '#' blank or digit, '9' digit, '5' 0 to 5
    if (line.size() < 12) return false;
    for (int at = 0; at < 12; ++at) {
        const char c = line[at];
        switch (shape[at]) {
            case '#':
                if (c != ' ' && !std::isdigit(static_cast<unsigned char>(c))) return false;
                break;
            case '9':
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
                break;
            case '5':
                if (c < '0' || c > '5') return false;
                break;
            default:
                if (c != shape[at]) return false;
        }
    }
    return true;
}

// Records take the time (none at midnight); take it out to compare exactly.
std::string WithoutTimes(const std::string& text) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        result += StartsWithTime(line) ? line.substr(12) : line;
        start = end;
    }
    return result;
}

// Whether a line ends in a blank and a number.
bool EndsWithNumber(const std::string& line) {
    std::size_t at = line.size();
    while (at > 0 && std::isdigit(static_cast<unsigned char>(line[at - 1]))) --at;
    return at < line.size() && at > 0 && line[at - 1] == ' ';
}

const std::string kRule(76, '-');

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mox_dump_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("MOX_TEMP", folder_.c_str(), 1);
        g_output.clear();
    }
    void TearDown() override {
        mox_trace_handler(nullptr);
        mox_diags_init(0, 0, 0);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // The event dump's text from the record lines on (after "Locked by ...").
    static std::string Records(const std::string& dump) {
        const std::size_t locked = dump.find("\nLocked by ");
        if (locked == std::string::npos) return {};
        const std::size_t start = dump.find("\n\n", locked + 1);
        return start == std::string::npos ? std::string() : dump.substr(start + 2);
    }

    std::string folder_;
};

TEST_F(DumpTest, EventDumpLayoutOldestFirst) {
    mox_diags_init(50, 0, 0);
    mox_trace_thread_add(4321, 900, "Dump Test Thread");
    mox_trace(3, MOX_CAT_TCP, "first");
    mox_trace(0, MOX_CAT_HEAP, "second");
    mox_trace(12, 5, "third");

    const std::string dump = Consume(mox_event_dump());
    EXPECT_EQ(dump.rfind("\nMOX v2.1-1 Trace Dump\n\n", 0), 0u) << dump;
    EXPECT_NE(dump.find("\t900\t4321\tDump Test Thread\n"), std::string::npos) << dump;
    // The dumping thread holds the event lock at location 2 while it reads the header.
    EXPECT_NE(dump.find("\n\n\nLocked by 0 at locn 2\n\n"), std::string::npos) << dump;
    EXPECT_EQ(WithoutTimes(Records(dump)),
              "3,Tcp     first\nHeap    second\n12,5       third\n\n" + kRule + "\n\n");
}

TEST_F(DumpTest, ThreadLinesFollowTheTable) {
    mox_diags_init(50, 0, 0);
    mox_trace_thread_add(11, 902, "second");
    mox_trace_thread_add(10, 901, "first");
    const std::string dump = Consume(mox_event_dump());
    const std::size_t first = dump.find("\t901\t10\tfirst\n");
    const std::size_t second = dump.find("\t902\t11\tsecond\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(DumpTest, WrappedRingStartsWithTheOldestSurvivor) {
    mox_diags_init(5, 0, 0);
    for (int i = 1; i <= 8; ++i) mox_trace(1, 2, ("t" + std::to_string(i)).c_str());
    const std::string records = WithoutTimes(Records(Consume(mox_event_dump())));
    EXPECT_EQ(records, "1,2       t4\n1,2       t5\n1,2       t6\n1,2       t7\n1,2       t8\n\n" +
                           kRule + "\n\n");
}

TEST_F(DumpTest, RecordLineForms) {
    mox_diags_init(50, 0, 0);
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += static_cast<char>('A' + i % 26);
    mox_trace(2, MOX_CAT_TCP, long_text.c_str());
    mox_trace(2, 0, "category zero");
    mox_trace(2, 70, "seventy");
    mox_trace(2, -3, "negative");
    const std::vector<std::string> lines = Lines(WithoutTimes(Records(Consume(mox_event_dump()))));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "2,Tcp     " + long_text.substr(0, 100));
    EXPECT_EQ(lines[1], "        " + long_text.substr(100, 100));
    EXPECT_EQ(lines[2], "        " + long_text.substr(200));
    EXPECT_EQ(lines[3], "        category zero");
    EXPECT_EQ(lines[4], "2,70      seventy");
    EXPECT_EQ(lines[5], "2,-3      negative");
}

TEST_F(DumpTest, NothingToDumpWithoutAnEventLog) {
    if (!mox_diags_ready()) {  // true in a process of its own, as under ctest
        EXPECT_EQ(mox_event_dump(), nullptr);
        EXPECT_EQ(mox_stack_dump(), nullptr);
    }
    mox_diags_init(50, 0, 0);
    mox_diags_init(0, 0, 0);
    EXPECT_EQ(mox_event_dump(), nullptr);  // no section
    mox_diags_init(50, 0, 0);
    mox_events_enabled = false;
    EXPECT_EQ(mox_event_dump(), nullptr);  // switched off by a crash handler
}

TEST_F(DumpTest, LargeDumpSpreadsOverBuffersOfWholeLines) {
    mox_diags_init(200, 0, 0);
    for (int i = 0; i < 200; ++i)
        mox_trace(1, 1, (std::string(60, 'x') + std::to_string(i)).c_str());
    MoxMessage* chain = mox_event_dump();
    int buffers = 0;
    for (MoxMessage* buffer = chain; buffer != nullptr; buffer = buffer->chain) {
        ++buffers;
        const std::size_t length = std::strlen(buffer->data);
        EXPECT_LE(length, static_cast<std::size_t>(MOX_MSG_DATA_SIZE - 1));
        EXPECT_EQ(buffer->data[length - 1], '\n');
    }
    EXPECT_GT(buffers, 10);
    const std::vector<std::string> lines = Lines(Records(Consume(chain)));
    ASSERT_GE(lines.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_NE(lines[i].find(std::string(60, 'x') + std::to_string(i)), std::string::npos) << i;
    }
}

// Kept out of line so that the walk must pass through it by name.
__attribute__((noinline)) std::string StackDumpProbe() {
    std::string text = Consume(mox_stack_dump());
    asm volatile("" ::: "memory");  // no tail call
    return text;
}

TEST_F(DumpTest, StackDumpNamesTheCaller) {
    mox_diags_init(50, 0, 0);
    const std::string dump = StackDumpProbe();
    EXPECT_EQ(dump.rfind("\nStack Dump\n==========\n", 0), 0u) << dump;
    EXPECT_TRUE(dump.ends_with("\nEnd of Stack Dump\n\n")) << dump;
    // Names may come demangled or not; either way they carry these words.
    EXPECT_NE(dump.find("StackDumpProbe"), std::string::npos) << dump;
    EXPECT_NE(dump.find("StackDumpNamesTheCaller"), std::string::npos) << dump;
    // With debug information the probe's line carries its line number.
    bool numbered = false;
    for (const std::string& line : Lines(dump)) {
        if (line.find("StackDumpProbe") != std::string::npos) {
            numbered |= EndsWithNumber(line);
        }
    }
    EXPECT_TRUE(numbered) << dump;
}

__attribute__((noinline)) int Descend(int depth, std::string* dump) {
    if (depth == 0) {
        *dump = Consume(mox_stack_dump());
        return 0;
    }
    const int below = Descend(depth - 1, dump);
    asm volatile("" ::: "memory");
    return below + 1;
}

TEST_F(DumpTest, StackDumpStopsAtFiftyFrames) {
    mox_diags_init(50, 0, 0);
    mox_stack_dump_warm_up();
    std::string dump;
    Descend(80, &dump);
    const std::vector<std::string> lines = Lines(dump);
    // "", "Stack Dump", "==========", the frames, "", "End of Stack Dump", ""
    ASSERT_EQ(lines.size(), 3u + 50u + 3u) << dump;
    EXPECT_EQ(lines[3 + 50], "");
    EXPECT_EQ(lines[3 + 50 + 1], "End of Stack Dump");
    int descents = 0;
    for (const std::string& line : lines) descents += line.find("Descend") != std::string::npos;
    EXPECT_GE(descents, 45);
}

TEST_F(DumpTest, DumpToOutputUsesTheHandlerOrStandardOutput) {
    mox_diags_init(50, 0, 0);
    mox_trace(1, 1, "to the handler");
    mox_trace_handler(capture_output);
    g_output.clear();
    mox_dump_to_output(false);
    EXPECT_NE(g_output.find("MOX v2.1-1 Trace Dump"), std::string::npos);
    EXPECT_NE(g_output.find("to the handler"), std::string::npos);
    EXPECT_EQ(g_output.find("Stack Dump"), std::string::npos);
    EXPECT_EQ(g_output.find('\0'), std::string::npos);

    g_output.clear();
    mox_dump_to_output(true);
    EXPECT_NE(g_output.find("\nStack Dump\n"), std::string::npos);

    mox_trace_handler(nullptr);
    ::testing::internal::CaptureStdout();
    mox_dump_to_output(true);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("MOX v2.1-1 Trace Dump"), std::string::npos);
    EXPECT_NE(printed.find("\nEnd of Stack Dump\n"), std::string::npos);
}

TEST_F(DumpTest, DumpToFileWritesBothAndFreesEveryBuffer) {
    mox_diags_init(50, 0, 0);
    mox_trace(1, 1, "into the file");
    const MoxMsgPoolStats before = mox_msg_stats();
    const std::string path = folder_ + "/dump.txt";

    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    mox_dump_to_file(file);
    std::fclose(file);
    const std::string text = ReadFile(path);
    const std::size_t events = text.find("MOX v2.1-1 Trace Dump");
    const std::size_t stack = text.find("\nStack Dump\n");
    ASSERT_NE(events, std::string::npos);
    ASSERT_NE(stack, std::string::npos);
    EXPECT_LT(events, stack);
    EXPECT_NE(text.find("into the file"), std::string::npos);

    // A stream that refuses writes loses the dump but keeps the pool whole.
    file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    mox_dump_to_file(file);
    std::fclose(file);
    mox_dump_to_file(nullptr);
    const MoxMsgPoolStats after = mox_msg_stats();
    EXPECT_EQ(after.total - after.free, before.total - before.free);
}

// A fault handler's dump: the same lines as the ordinary dumps, written while another thread
// holds the event lock (the faulting code may have), and without a single message buffer.
TEST_F(DumpTest, FaultDumpNeedsNoLockAndNoBuffers) {
    mox_diags_init(50, 0, 0);
    mox_trace_thread_add(4321, 900, "Dump Test Thread");
    std::string long_text(250, 'x');
    mox_trace(3, MOX_CAT_TCP, "first");
    mox_trace(2, 70, "seventy");
    mox_trace(2, MOX_CAT_HEAP, long_text.c_str());
    const std::string ordinary = Consume(mox_event_dump());
    // The fault dump reads the table without its mutex: nothing may be adding itself meanwhile.
    ASSERT_TRUE(orvane_test::WaitForListedThread("Timer Thread"));

    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        mox_events_lock(77, MOX_LOCN_TRACE);
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mox_events_unlock(77, MOX_LOCN_TRACE);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const MoxMsgPoolStats before = mox_msg_stats();
    const std::string path = folder_ + "/fault.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    mox_fault_dump(fd);
    ::close(fd);
    const MoxMsgPoolStats after = mox_msg_stats();
    done = true;
    holder.join();

    const std::string text = ReadFile(path);
    EXPECT_EQ(after.total, before.total);
    EXPECT_EQ(after.free, before.free);
    EXPECT_EQ(text.rfind("\nMOX v2.1-1 Trace Dump\n\n", 0), 0u) << text;
    EXPECT_NE(text.find("\t900\t4321\tDump Test Thread\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLocked by 77 at locn " + std::to_string(MOX_LOCN_TRACE) + "\n"),
              std::string::npos)
        << text;
    const std::size_t stack = text.find("\nStack Dump\n==========\n");
    ASSERT_NE(stack, std::string::npos) << text;
    EXPECT_EQ(Records(text.substr(0, stack)), Records(ordinary));
    // Names as the symbol table spells them: the test body's mangled name holds the test's.
    EXPECT_NE(text.find("FaultDumpNeedsNoLockAndNoBuffers", stack), std::string::npos) << text;
    EXPECT_NE(text.find("\nEnd of Stack Dump\n\n", stack), std::string::npos) << text;
}

TEST_F(DumpTest, WithoutASectionOnlyTheStackIsWritten) {
    mox_diags_init(50, 0, 0);
    mox_diags_init(0, 0, 0);
    const std::string path = folder_ + "/stack-only.txt";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    mox_dump_to_file(file);
    std::fclose(file);
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("Trace Dump"), std::string::npos);
    EXPECT_EQ(text.rfind("\nStack Dump\n", 0), 0u);
}

TEST_F(DumpTest, NamedFileIsResolvedAndReplaced) {
    mox_diags_init(50, 0, 0);
    mox_trace(1, 1, "named");
    setenv("MOXDUMPDIR", folder_.c_str(), 1);
    const std::string path = folder_ + "/named.txt";
    {
        std::ofstream old(path);
        old << std::string(100000, 'o');
    }
    mox_dump_to_named_file("MOXDUMPDIR:named.txt");
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find('o' + std::string(20, 'o')), std::string::npos);
    EXPECT_NE(text.find("named"), std::string::npos);
    EXPECT_NE(text.find("End of Stack Dump"), std::string::npos);

    // A folder that does not exist loses the dump quietly.
    mox_dump_to_named_file((folder_ + "/missing/dump.txt").c_str());
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/missing"));
}

// A link planted under the dump's name in a shared folder: replaced, never written through.
TEST_F(DumpTest, NamedFileReplacesALinkAndIsPrivate) {
    mox_diags_init(50, 0, 0);
    mox_trace(1, 1, "linked");
    const std::string victim = folder_ + "/victim";
    {
        std::ofstream out(victim);
        out << "kept\n";
    }
    const std::string path = folder_ + "/dump.txt";
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    mox_dump_to_named_file(path.c_str());
    EXPECT_EQ(ReadFile(victim), "kept\n");
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(path).find("linked"), std::string::npos);
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
        EXPECT_EQ(entry.path().filename().string().rfind("dump.txt.", 0), std::string::npos);
}

// A resolved name has room for MOX_RESOLVE_RESULT_MAX characters. A plain path (no logical
// prefix) comes back from the resolver unchanged however long; one that does not fit must not be
// cut to another file's name.
TEST_F(DumpTest, NamedFileTooLongIsNotWrittenAnywhere) {
    mox_diags_init(50, 0, 0);
    mox_trace(1, 1, "long name");
    const std::size_t kMost = MOX_RESOLVE_RESULT_MAX;
    const struct {
        std::size_t length;
        bool written;
    } cases[] = {{kMost, true}, {kMost + 1, false}, {kMost + 40, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string folder = folder_ + "/" + std::to_string(c.length);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        const std::string path = folder + "/" + std::string(c.length - folder.size() - 1, 'd');
        ASSERT_EQ(path.size(), c.length);
        mox_dump_to_named_file(path.c_str());
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path().string());
        if (c.written) {
            ASSERT_EQ(files, std::vector<std::string>{path});
            EXPECT_NE(ReadFile(path).find("long name"), std::string::npos);
        } else {
            EXPECT_TRUE(files.empty()) << files.front();
        }
    }
}

// The exit dump is written by a child process that ends normally in the test's folder. The
// child is a plain fork of this process, which has not used the library before.
TEST_F(DumpTest, ExitDumpFileOnlyWhileTheEventLogIsOn) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        bool log_on;
        const char* folder;
    } cases[] = {{true, "on"}, {false, "off"}};
    for (const auto& c : cases) {
        const std::string work = folder_ + "/" + c.folder;
        std::filesystem::create_directory(work);
        EXPECT_EXIT(
            {
                if (chdir(work.c_str()) != 0) std::_Exit(3);
                mox_diags_init(50, 0, 0);
                mox_trace(1, MOX_CAT_TCP, "last words");
                if (!c.log_on) mox_diags_init(0, 0, 0);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        const std::string dump = work + "/" + MOX_EXIT_DUMP_FILE;
        if (c.log_on) {
            const std::string text = ReadFile(dump);
            EXPECT_NE(text.find("MOX v2.1-1 Trace Dump"), std::string::npos) << text;
            EXPECT_NE(text.find("Tcp     last words"), std::string::npos) << text;
            EXPECT_NE(text.find("End of Stack Dump"), std::string::npos) << text;
        } else {
            EXPECT_FALSE(std::filesystem::exists(dump));
        }
    }
}

// The fatal report raised by a damaged record runs its own event dump, which must produce
// nothing: the handler ends the child with status 3 if a second dump reaches it.
void fatal_output(char* line, int length) {
    if (std::strstr(line, "Trace Dump") != nullptr) std::_Exit(3);
    if (write(STDERR_FILENO, line, static_cast<std::size_t>(length)) < 0) std::_Exit(4);
}

TEST_F(DumpTest, DamagedRecordIsFatalWithoutASecondDump) {
    GTEST_FLAG_SET(death_test_style, "fast");  // a plain fork: no second temporary folder
    EXPECT_EXIT(
        {
            mox_diags_init(50, 0, 0);
            mox_trace(1, 1, "soon damaged");
            mox_event_slot(20)->magic = 4711;
            mox_trace_handler(fatal_output);
            mox_event_dump();
            std::_Exit(5);  // not reached
        },
        ::testing::ExitedWithCode(0), "EVENT-DUMP, Internal memory area EVBLK is corrupt");
}

}  // namespace
