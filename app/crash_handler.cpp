#include "app/crash_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mox/date.h"
#include "mox/dump.h"
#include "mox/error.h"
#include "mox/file.h"
#include "mox/line.h"
#include "mox/mem.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/trace.h"
#include "report/app_log.h"
#include "settings/settings_path.h"

namespace orvane {

namespace {

// Everything below is set up before a fault can be reported: the handler itself only formats
// into these buffers and calls write(2), so it runs safely whatever the faulting thread held.

// SIGABRT too: an exception nobody catches ends the program through std::terminate and abort,
// and deserves a report as much as a fault does.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

// Room for the report and the library's dumps (symbol lookup and formatting), with margin.
constexpr std::size_t kAltStackSize = 256 * 1024;

// A report that has not ended the process after this long never will: SIGALRM ends it.
constexpr unsigned kReportSeconds = 30;

// The stack walker reads its symbol tables this long after start-up, once the window is up.
constexpr int kSymbolTablesDelayMs = 3000;

char g_logPath[512];
std::size_t g_pageSize = 4096;
std::atomic<bool> g_installed{false};
pthread_key_t g_altStackKey;
pthread_once_t g_prepareOnce = PTHREAD_ONCE_INIT;

// The thread whose fault is being reported (its kernel id), 0 while nothing is reported.
std::atomic<pid_t> g_reporter{0};

// The error log while a report is written.
int g_logFd = -1;

void (*g_reportHook)() = nullptr;

// The calling thread's stack and its alternate signal stack.
struct ThreadStack {
    std::uintptr_t low;    // lowest usable address of the thread's stack
    std::uintptr_t guard;  // size of the guard area below it
    void* altMapping;      // the alternate stack's mapping (a guard page, then the stack)
    stack_t previous;      // the alternate stack the thread had before
};
constinit thread_local ThreadStack tl_stack{};

// The report is formatted by hand (see mox/line.h): no printf in a signal handler.
using Line = MoxLine<256>;

// "DD-MMM-YYYY HH:MM:SS", the day blank-padded and the hour blank-padded.
void WhenText(Line& line, DayNumber day, std::int32_t hundredths) {
    static constexpr const char* kMonths[13] = {"???", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::int32_t dayOfMonth = 0;
    SplitDate(day, &year, &month, &dayOfMonth, nullptr);
    line.Number(dayOfMonth, 2, ' ');
    line.Char('-');
    line.Text(kMonths[month >= 1 && month <= 12 ? month : 0]);
    line.Char('-');
    line.Number(year, 4, '0');
    line.Char(' ');
    const std::int32_t seconds = hundredths / 100;
    line.Number(seconds / 3600, 2, ' ');
    line.Char(':');
    line.Number(seconds / 60 % 60, 2, '0');
    line.Char(':');
    line.Number(seconds % 60, 2, '0');
}

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

// ---- The fault ----------------------------------------------------------------------------

struct FaultPlace {
    std::uintptr_t instruction = 0;
    std::uintptr_t stack = 0;
};

FaultPlace PlaceOf(const void* context) {
    FaultPlace place;
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (uc == nullptr) return place;
#if defined(__x86_64__)
    place.instruction = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    place.stack = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    place.instruction = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    place.stack = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#endif
    return place;
}

// A fault at the low end of the thread's stack (in its guard area or just beyond), or one taken
// while the stack pointer itself had run off that end, is a stack overflow. A large frame can
// jump over the guard, so the stack pointer is tested too.
bool IsStackOverflow(std::uintptr_t address, std::uintptr_t sp) {
    const ThreadStack& stack = tl_stack;
    if (stack.low == 0) return false;
    const std::uintptr_t guard = stack.guard > g_pageSize ? stack.guard : g_pageSize;
    const std::uintptr_t below = guard + (1u << 20);
    const std::uintptr_t above = 64 * 1024;
    const std::uintptr_t from = stack.low > below ? stack.low - below : 0;
    if (address >= from && address < stack.low + above) return true;
    const std::uintptr_t spFloor = stack.low > (64u << 20) ? stack.low - (64u << 20) : 0;
    return sp != 0 && sp >= spFloor && sp < stack.low + g_pageSize;
}

// Ends the process now, as the signal's default action would.
[[noreturn]] void EndAtOnce(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    if (!g_reporter.compare_exchange_strong(expected, self)) {
        // A fault inside the report ends the process at once; a fault of another thread waits
        // for the report under way, which ends the process.
        if (expected == self) EndAtOnce(signal);
        for (;;) ::pause();
    }

    // Should the report hang (a lock held by the faulting code), the process still ends.
    struct sigaction alarmDefault {};
    alarmDefault.sa_handler = SIG_DFL;
    sigemptyset(&alarmDefault.sa_mask);
    sigaction(SIGALRM, &alarmDefault, nullptr);
    ::alarm(kReportSeconds);

    const FaultPlace place = PlaceOf(context);
    const auto address =
        reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    const bool overflow = signal == SIGSEGV && IsStackOverflow(address, place.stack);
    const CrashCode code = CrashCodeOf(signal, info != nullptr ? info->si_code : 0, overflow);

    DayNumber day = 0;
    std::int32_t hundredths = 0;
    mox_local_now(&day, &hundredths);

    // Only calls that are safe in a signal handler: open, fstat, fchmod, fcntl.
    g_logFd = mox_file_open_private_append(g_logPath);
    if (g_logFd >= 0) {
        Line report;
        report.Char('\n');
        report.Text("When           : ");
        WhenText(report, day, hundredths);
        report.Char('\n');
        report.Text("ExceptionCode  : ");
        report.Number(code.code);
        report.Text(" (");
        report.Text(code.name);
        report.Text(")\n");
        report.Text("ExceptionAddress   : ");
        report.Address(place.instruction != 0 ? place.instruction : address);
        report.Char('\n');
        WriteAll(g_logFd, report.data(), report.size());

        if (g_reportHook != nullptr) g_reportHook();
        mox_fault_dump(g_logFd);
        ::close(g_logFd);
        g_logFd = -1;
    }

    // The exit-time dump would write the event log a second time. mox_exit's flush of every
    // stream could wait on a lock the faulting code held: the process ends without it.
    mox_events_enabled = false;
    mox_exit_now();
}

void ReleaseAltStack(void* mapping) {
    // Only the stack that is still ours is released; the one the thread had before comes back.
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    const auto* base = static_cast<char*>(mapping) + g_pageSize;
    if (current.ss_sp != base) return;
    sigaltstack(&tl_stack.previous, nullptr);
    ::munmap(mapping, kAltStackSize + g_pageSize);
    tl_stack.altMapping = nullptr;
}

void Prepare() {
    g_pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    pthread_key_create(&g_altStackKey, ReleaseAltStack);
}

void RecordStackBounds() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* address = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
        tl_stack.low = reinterpret_cast<std::uintptr_t>(address);
    }
    if (pthread_attr_getguardsize(&attributes, &guard) == 0) tl_stack.guard = guard;
    pthread_attr_destroy(&attributes);
}

}  // namespace

CrashCode CrashCodeOf(int signal, int si_code, bool stack_overflow) {
    // The codes are those the same faults carry on Windows, so reports read alike everywhere.
    auto code = [](std::uint32_t value) { return static_cast<std::int32_t>(value); };
    switch (signal) {
        case SIGSEGV:
            return stack_overflow ? CrashCode{code(0xC00000FD), "Stack"}
                                  : CrashCode{code(0xC0000005), "Accvio"};
        case SIGFPE:
            switch (si_code) {
                case FPE_INTDIV:
                    return {code(0xC0000094), "DivByZero"};
                case FPE_FLTDIV:
                    return {code(0xC000008E), "DivByZero"};
                case FPE_FLTSUB:
                    return {code(0xC000008C), "ArrBound"};
                case FPE_INTOVF:
                    return {code(0xC0000095), "??"};
                case FPE_FLTOVF:
                    return {code(0xC0000091), "??"};
                case FPE_FLTUND:
                    return {code(0xC0000093), "??"};
                case FPE_FLTRES:
                    return {code(0xC000008F), "??"};
                default:
                    return {code(0xC0000090), "??"};
            }
        case SIGTRAP:
            return {code(0x80000003), "BreakPt"};
        case SIGILL:
            return si_code == ILL_PRVOPC ? CrashCode{code(0xC0000096), "??"}
                                         : CrashCode{code(0xC000001D), "??"};
        case SIGBUS:
            return si_code == BUS_ADRALN ? CrashCode{code(0x80000002), "??"}
                                         : CrashCode{code(0xC0000006), "??"};
        case SIGABRT:
            return {code(0x40000015), "??"};  // a fatal application exit
        default:
            return {0, "??"};
    }
}

bool CrashHandlerThreadStart() {
    if (tl_stack.altMapping != nullptr) return true;
    pthread_once(&g_prepareOnce, Prepare);
    RecordStackBounds();

    // A guard page below the alternate stack turns its overflow into a fault of its own.
    void* mapping = ::mmap(nullptr, kAltStackSize + g_pageSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    ::mprotect(mapping, g_pageSize, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + g_pageSize;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, &tl_stack.previous) != 0) {
        ::munmap(mapping, kAltStackSize + g_pageSize);
        return false;
    }
    tl_stack.altMapping = mapping;
    pthread_setspecific(g_altStackKey, mapping);
    return true;
}

bool KeepMemoryPrivate() {
    rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && noCore;
}

bool InstallCrashHandler(const Settings& s) {
    // The error log lies beside the settings file, unless others may write into that folder:
    // a link or file planted there under its name would receive the report.
    const char* path = s.SettingsPath;
    const char* slash = std::strrchr(path, '/');
    char logPath[sizeof g_logPath];
    const std::string settingsFolder = slash == nullptr ? std::string(".")
                                       : slash == path  ? std::string("/")
                                                        : std::string(path, slash);
    const std::string stateFolder =
        FolderWritableByOthers(settingsFolder) ? UserStateFolder(true) : std::string();
    if (!stateFolder.empty()) {
        if (stateFolder.size() + 1 + std::strlen(kErrorLogName) >= sizeof logPath) return false;
        mox_text_copy(logPath, stateFolder + "/" + kErrorLogName);
        LogLine("Crash reports kept in " + stateFolder + ", the folder " + settingsFolder +
                " is writable by others");
    } else if (slash == nullptr) {
        mox_text_copy(logPath, kErrorLogName);
    } else {
        const std::size_t folder = static_cast<std::size_t>(slash - path) + 1;
        if (folder + std::strlen(kErrorLogName) >= sizeof logPath) return false;
        std::memcpy(logPath, path, folder);
        mox_text_copy(logPath + folder, sizeof logPath - folder, kErrorLogName);
    }
    mox_text_copy(g_logPath, logPath);

    if (g_installed.load()) return true;
    if (!CrashHandlerThreadStart()) return false;
    // The library's own threads (timer, listener) get their alternate stacks as they start.
    mox_thread_set_start_hook([] { CrashHandlerThreadStart(); });

    // Set the library up now, so that the report finds it ready: the trace facility and the
    // stack walker; its symbol tables load a few seconds later, once the window is up.
    mox_events_lock(mox_thread_id(), MOX_LOCN_DUMP);
    mox_events_unlock(mox_thread_id(), MOX_LOCN_DUMP);
    mox_stack_dump_warm_up_later(kSymbolTablesDelayMs);

    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // While one fault is reported, a further fault of the same thread ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kSignals) {
        if (sigaction(signal, &action, nullptr) != 0) return false;
    }
    g_installed.store(true);
    return true;
}

const char* CrashErrorLogPath() { return g_logPath; }

void CrashHandlerSetReportHookForTest(void (*hook)()) { g_reportHook = hook; }

}  // namespace orvane
