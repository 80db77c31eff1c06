// The crash handler: one report per faulting process, appended to the error log beside the
// settings file, with the fault's code and name and the runtime library's dumps. Every fault
// happens in a child process.
#include "app/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "mox/date.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/trace.h"

namespace {

using orvane::InstallCrashHandler;

// ---- Faults -------------------------------------------------------------------------------
// Real hardware faults: the sanitizers would otherwise report these first.
#define NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))

// Both the pointer and what it points to are volatile, so the compiler must load the null pointer
// at run time and really perform the store; it cannot drop the write as undefined behaviour.
NO_SANITIZE void AccessViolation() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// The volatile operands keep the compiler from folding or removing the division, so it runs and
// must raise the fault the test case expects as DivByZero.
NO_SANITIZE void IntegerDivision() {
    volatile int one = 1;
    volatile int zero = 0;
    volatile int result = one / zero;
    (void)result;
}

NO_SANITIZE void FloatDivision() {
    // Floating division by zero normally gives infinity with no signal; unmasking the
    // divide-by-zero exception first turns the division below into a SIGFPE.
    feenableexcept(FE_DIVBYZERO);
    volatile double one = 1;
    volatile double zero = 0;
    volatile double result = one / zero;
    (void)result;
}

// Read through a volatile global so the compiler cannot see the starting depth and reason about
// how the recursion ends.
volatile int g_depthStart = 1;

// Each call keeps a buffer alive across the next call, so the recursion can be neither a loop
// nor a tail call, and the stack runs out.
__attribute__((noinline)) int Recurse(int depth) {
    // Each frame holds at least 512 bytes, so the stack runs out after a bounded number of calls.
    volatile char buffer[512];
    buffer[0] = static_cast<char>(depth);
    // Starting from 1, depth only grows, so this exit is not reached before the stack is
    // exhausted; it only gives the function a path that returns.
    if (depth < 0) return buffer[0];
    // The buffer is read after the recursive call returns, which keeps every frame alive while the
    // calls go deeper.
    return Recurse(depth + 1) + buffer[depth % sizeof buffer];
}

// The report's stack dump names Recurse, not StackOverflow, so the test case for this fault uses
// "Recurse" as its name.
void StackOverflow() { (void)Recurse(g_depthStart); }

void IllegalInstruction() { __builtin_trap(); }

void Throws() { throw std::runtime_error("nobody catches this"); }

// The exception leaves a function that promised not to throw: std::terminate, then abort.
__attribute__((noinline)) void UncaughtException() noexcept { Throws(); }

// On x86-64 the int3 instruction traps in hardware; on other targets SIGTRAP is raised directly so
// the same case can run.
void Breakpoint() {
#if defined(__x86_64__)
    __asm__ volatile("int3");
#else
    std::raise(SIGTRAP);
#endif
}

// ---- Fixture ------------------------------------------------------------------------------

class CrashHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so after the call pattern holds the name of the
        // folder it created.
        char pattern[] = "/tmp/orvane-crash-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // Moving into the folder means relative paths, such as the bare settings name in
        // ErrorLogLiesBesideTheSettingsFile, resolve inside it.
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
        ::setenv("MOX_TEMP", folder_.c_str(), 1);  // the diagnostics section goes here
        // The error log is expected in this same folder, under kErrorLogName, which log_ records
        // next.
        mox_text_copy(settings_.SettingsPath, folder_ + "/Orvane_VATBridge.ini");
        log_ = folder_ + "/" + orvane::kErrorLogName;
    }

    // Leaving the folder first means the process is not inside the tree that remove_all deletes;
    // errors during removal are ignored.
    void TearDown() override {
        (void)::chdir("/");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // What the program does at start-up before anything can fault: the handler, then the
    // diagnostics with a trace in the event log.
    void Start() {
        // Status 90 sets a failed install apart from the status 0 every test expects once the
        // handler has reported and ended the process.
        if (!InstallCrashHandler(settings_)) std::_Exit(90);
        (void)TimeOfDay();
        // Initialises the library's diagnostics so the report has an event log to dump; the trace
        // line is what FaultReport later looks for in that dump.
        mox_diags_init(50, 0, 0);
        mox_trace(-1, 1, "before the fault");
    }

    // Reads the whole log as raw bytes; a log that was never written gives an empty string.
    std::string Log() const {
        std::ifstream in(log_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    static int Count(const std::string& text, const std::string& part) {
        int count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    // Whether text has the shape: '#' blank or digit, '9' digit, '5' 0 to 5, else itself.
    static bool Shaped(const std::string& text, const char* shape) {
        // The lengths must match exactly, so a longer time or a missing newline fails before any
        // character is compared.
        if (text.size() != std::strlen(shape)) return false;
        for (std::size_t at = 0; at < text.size(); ++at) {
            const char c = text[at];
            const bool digit = c >= '0' && c <= '9';
            switch (shape[at]) {
                case '#':
                    if (c != ' ' && !digit) return false;
                    break;
                case '9':
                    if (!digit) return false;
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

    std::string folder_;
    std::string log_;
    orvane::Settings settings_;
};

// ---- One report per fault ---------------------------------------------------------------

struct FaultCase {
    // The name serves as the test's name and as the function the stack dump must name.
    const char* name;
    void (*fault)();
    const char* code;  // as the report prints it
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultReport : public CrashHandlerTest, public ::testing::WithParamInterface<FaultCase> {};

// EXPECT_EXIT runs the block in a child process, so the fault ends only the child; the parent then
// reads what the handler appended to the log.
TEST_P(FaultReport, AppendsOneReportAndEndsTheProcess) {
    const FaultCase& c = GetParam();
    EXPECT_EXIT(
        {
            Start();
            c.fault();
        },
        ::testing::ExitedWithCode(0), "");

    const std::string log = Log();
    EXPECT_EQ(Count(log, "ExceptionCode"), 1) << log;
    EXPECT_NE(log.find(std::string("\nExceptionCode  : ") + c.code + "\n"), std::string::npos)
        << log;

    // The report's own lines: an empty line, the time of the fault, the code, the address.
    mox_measure_local_offset();
    // Holds the 11 characters of a DD-MMM-YYYY date plus the terminating zero.
    char today[16];
    FormatDate(today, Today(), "DD-MMM-YYYY");
    const std::string when = "\nWhen           : ";
    // The log is new, so it must start with the report, and the report starts with an empty line
    // followed by the When line.
    ASSERT_EQ(log.rfind(when, 0), 0u) << log;
    EXPECT_EQ(log.substr(when.size(), 11), today);
    // The 10 characters after the date are a blank, the time and a newline; an hour below ten is
    // padded with a blank, so "  9:05:30\n" and " 14:05:30\n" both fit, while a minute of 62 fails
    // the '5' position.
    EXPECT_TRUE(Shaped(log.substr(when.size() + 11, 10), " #9:59:59\n")) << log;
    const std::size_t address = log.find("\nExceptionAddress   : 0x");
    // The address line must come right after the code line: it begins at the newline that ends the
    // ExceptionCode line.
    EXPECT_EQ(address, log.find('\n', log.find("ExceptionCode")));
    EXPECT_NE(address, std::string::npos) << log;

    // Then the library's dumps: the event log with the trace, and the faulting thread's stack.
    EXPECT_NE(log.find("MOX v2.1-1 Trace Dump"), std::string::npos) << log;
    EXPECT_NE(log.find("before the fault"), std::string::npos) << log;
    const std::size_t stack = log.find("\nStack Dump\n==========\n");
    ASSERT_NE(stack, std::string::npos) << log;
    // The search starts at the stack dump header, so the faulting function must appear in the dump
    // itself and not only in the trace above it.
    EXPECT_NE(log.find(c.name, stack), std::string::npos) << "the faulting function\n" << log;
    EXPECT_NE(log.find("\nEnd of Stack Dump\n", stack), std::string::npos) << log;
}

// The last argument names each instantiated test after FaultCase::name, so failures read as
// FaultReport/AccessViolation and so on.
INSTANTIATE_TEST_SUITE_P(
    CrashHandler, FaultReport,
    ::testing::Values(FaultCase{"AccessViolation", AccessViolation, "-1073741819 (Accvio)"},
                      FaultCase{"IntegerDivision", IntegerDivision, "-1073741676 (DivByZero)"},
                      FaultCase{"FloatDivision", FloatDivision, "-1073741682 (DivByZero)"},
                      FaultCase{"Recurse", StackOverflow, "-1073741571 (Stack)"},
                      FaultCase{"IllegalInstruction", IllegalInstruction, "-1073741795 (?\?)"},
                      FaultCase{"Breakpoint", Breakpoint, "-2147483645 (BreakPt)"},
                      FaultCase{"UncaughtException", UncaughtException, "1073741845 (?\?)"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- Around the report ----------------------------------------------------------------------

TEST_F(CrashHandlerTest, ReportsAreAppendedNeverReplaced) {
    // Each run is a separate child process, so the second report is written after the first
    // process has already ended; the count of 2 shows the log was appended to.
    for (int run = 0; run < 2; ++run) {
        EXPECT_EXIT(
            {
                Start();
                AccessViolation();
            },
            ::testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(Count(Log(), "ExceptionCode  : -1073741819 (Accvio)"), 2);
}

// The test hook makes the report itself fault; the child is expected to die by SIGSEGV, and the
// log then holds only the lines written before that second fault.
TEST_F(CrashHandlerTest, FaultDuringTheReportEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            Start();
            orvane::CrashHandlerSetReportHookForTest(AccessViolation);
            IntegerDivision();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string log = Log();
    EXPECT_EQ(Count(log, "ExceptionCode"), 1) << log;
    EXPECT_NE(log.find("(DivByZero)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Stack Dump"), std::string::npos) << "the report stopped where it faulted";
}

// Set by the holder thread once it is inside the handler that never returns; the main thread spins
// until then so all three locks are held when the fault comes.
std::atomic<bool> g_handlerStuck{false};

// An output handler that never returns: its thread holds the trace's output lock for good.
void StuckHandler(char*, int) {
    g_handlerStuck = true;
    for (;;) ::pause();
}

// The report waits on nothing another thread may hold: the event lock, the trace's output lock,
// standard output.
TEST_F(CrashHandlerTest, LocksHeldElsewhereDoNotHoldUpTheReport) {
    EXPECT_EXIT(
        {
            Start();
            std::thread holder([] {
                // One thread takes the stdout lock and the event lock, then traces into
                // StuckHandler, which never returns and so keeps the trace's output lock as well.
                flockfile(stdout);
                mox_events_lock(mox_thread_id(), MOX_LOCN_TRACE);
                mox_trace_handler(StuckHandler);
                mox_trace(-1, 1, "into a handler that never returns");
            });
            while (!g_handlerStuck) std::this_thread::yield();
            AccessViolation();
        },
        ::testing::ExitedWithCode(0), "");
    const std::string log = Log();
    EXPECT_EQ(Count(log, "ExceptionCode  : -1073741819 (Accvio)"), 1) << log;
    // The line traced into the stuck handler still appears in the event dump, and the stack dump
    // is complete, so the report waited on none of those locks.
    EXPECT_NE(log.find("into a handler that never returns"), std::string::npos) << log;
    EXPECT_NE(log.find("\nEnd of Stack Dump\n"), std::string::npos) << log;
}

// Both threads fault almost at once: the other thread registers with CrashHandlerThreadStart
// first, and the join is never reached because the first report ends the process.
TEST_F(CrashHandlerTest, TwoThreadsFaultingTogetherGiveOneReport) {
    EXPECT_EXIT(
        {
            Start();
            std::thread other([] {
                orvane::CrashHandlerThreadStart();
                AccessViolation();
            });
            IntegerDivision();
            other.join();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Count(Log(), "ExceptionCode"), 1) << Log();
}

// Covers a stack overflow on a thread other than the main one, after that thread has called
// CrashHandlerThreadStart.
TEST_F(CrashHandlerTest, StackOverflowOfAStartedThreadIsReported) {
    EXPECT_EXIT(
        {
            Start();
            std::thread worker([] {
                orvane::CrashHandlerThreadStart();
                StackOverflow();
            });
            worker.join();
        },
        ::testing::ExitedWithCode(0), "");
    const std::string log = Log();
    EXPECT_EQ(Count(log, "ExceptionCode  : -1073741571 (Stack)"), 1) << log;
}

TEST_F(CrashHandlerTest, WithoutAWritableLogTheProcessStillEnds) {
    // The settings now point into a folder that does not exist; the handler must still end the
    // process with status 0 and must not create that folder.
    mox_text_copy(settings_.SettingsPath, folder_ + "/missing/Orvane_VATBridge.ini");
    EXPECT_EXIT(
        {
            Start();
            AccessViolation();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/missing"));
}

// A settings path with a folder puts the log in that folder; a bare file name gives the bare log
// name, relative to the current folder.
TEST_F(CrashHandlerTest, ErrorLogLiesBesideTheSettingsFile) {
    ASSERT_TRUE(InstallCrashHandler(settings_));
    EXPECT_EQ(std::string(orvane::CrashErrorLogPath()), log_);
    EXPECT_FALSE(std::filesystem::exists(log_)) << "nothing is written before a fault";

    orvane::Settings bare;
    mox_text_copy(bare.SettingsPath, "Orvane_VATBridge.ini");
    ASSERT_TRUE(InstallCrashHandler(bare));
    EXPECT_STREQ(orvane::CrashErrorLogPath(), orvane::kErrorLogName);
}

// A shared folder: a link planted under the error log's name must not take the report.
TEST_F(CrashHandlerTest, LinkInTheErrorLogsPlaceIsNotFollowed) {
    const std::string victim = folder_ + "/victim";
    { std::ofstream(victim) << "kept\n"; }
    // A symbolic link now sits where the error log goes; after the fault the victim file must
    // still hold only "kept\n".
    ASSERT_EQ(::symlink(victim.c_str(), log_.c_str()), 0);
    EXPECT_EXIT(
        {
            Start();
            AccessViolation();
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(victim);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "kept\n");
}

TEST_F(CrashHandlerTest, ErrorLogOfASharedFolderGoesToTheStateFolder) {
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    const std::string shared = folder_ + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // The chmod is needed because mkdir's mode is reduced by the umask, and the folder must really
    // be writable by everyone.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    mox_text_copy(settings_.SettingsPath, shared + "/Orvane_VATBridge.ini");
    ASSERT_TRUE(InstallCrashHandler(settings_));
    // Because the settings folder is writable by others, the log moves to orvane-bridge under
    // XDG_STATE_HOME, which the test pointed inside its own folder.
    EXPECT_EQ(std::string(orvane::CrashErrorLogPath()),
              folder_ + "/state/orvane-bridge/Orvane_Bridge_Error.log");
    EXPECT_EXIT(
        {
            Start();
            AccessViolation();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(std::filesystem::exists(shared + "/Orvane_Bridge_Error.log"));
    struct stat info {};
    ASSERT_EQ(::stat(orvane::CrashErrorLogPath(), &info), 0);
    // The log created in the state folder may be read and written by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Another process of the user must not read the tokens from a core file or through ptrace.
TEST(KeepMemoryPrivate, NoCoreFileAndNotDumpable) {
    // Runs in a child so the changed core limit and dumpable flag do not carry over to the test
    // process; status 0 means all three conditions held.
    EXPECT_EXIT(
        {
            const bool kept = orvane::KeepMemoryPrivate();
            rlimit core{};
            ::getrlimit(RLIMIT_CORE, &core);
            std::_Exit(kept && ::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 &&
                               core.rlim_max == 0
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CrashCode, NamesEverySignalItHandles) {
    struct Case {
        int signal;
        int si_code;
        bool overflow;
        std::int32_t code;
        const char* name;
    };
    // For SIGSEGV the overflow flag, not si_code alone, decides whether the fault is named Stack
    // or Accvio.
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, -1073741819, "Accvio"},
        {SIGSEGV, SEGV_ACCERR, true, -1073741571, "Stack"},
        {SIGFPE, FPE_INTDIV, false, -1073741676, "DivByZero"},
        {SIGFPE, FPE_FLTDIV, false, -1073741682, "DivByZero"},
        {SIGFPE, FPE_FLTSUB, false, -1073741684, "ArrBound"},
        {SIGFPE, FPE_INTOVF, false, -1073741675, "??"},
        {SIGTRAP, TRAP_BRKPT, false, -2147483645, "BreakPt"},
        {SIGILL, ILL_ILLOPC, false, -1073741795, "??"},
        {SIGBUS, BUS_ADRERR, false, -1073741818, "??"},
    };
    for (const Case& c : cases) {
        const orvane::CrashCode got = orvane::CrashCodeOf(c.signal, c.si_code, c.overflow);
        EXPECT_EQ(got.code, c.code) << "signal " << c.signal << " code " << c.si_code;
        EXPECT_STREQ(got.name, c.name) << "signal " << c.signal << " code " << c.si_code;
    }
}

}  // namespace
