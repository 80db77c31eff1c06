// Mutexes, condition variables, the synch flag, the once-only initialiser and library threads.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox/thread.h"
#include "mox/trace.h"
#include "support/wait.h"

// The wall clock as this process reads it, shifted by a test to stand for a clock step (an
// administrator or time service setting the clock back). Calls of clock_gettime in this
// program come here; the kernel's own timeouts keep the true time.
std::atomic<long> g_wall_clock_step_seconds{0};

// Going through the raw syscall keeps this definition from calling itself. Only CLOCK_REALTIME is
// shifted, so monotonic readings stay true. A failed call returns -1 as clock_gettime does, with
// errno left by syscall.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    long rc = syscall(SYS_clock_gettime, clock, time);
    if (rc != 0) return -1;
    if (clock == CLOCK_REALTIME) time->tv_sec += g_wall_clock_step_seconds.load();
    return 0;
}

namespace {

using orvane_test::Clock;
using orvane_test::ElapsedMs;
using orvane_test::WaitFor;

// The local time ticks hundredths from now, as timed waits take it.
void ExpiryIn(std::int32_t ticks, DayNumber* day, std::int32_t* hundredths) {
    // The sum is formed in 64 bits and whole days are carried into the day number. For example, 10
    // hundredths before the day's end plus 30 ticks gives the next day at 20 hundredths.
    mox_local_now(day, hundredths);
    std::int64_t total = std::int64_t{*hundredths} + ticks;
    *day += static_cast<DayNumber>(total / MOX_DAY_HUNDREDTHS);
    *hundredths = static_cast<std::int32_t>(total % MOX_DAY_HUNDREDTHS);
}

// Writes every output line to standard error, where a death test reads it.
void ToStderr(char* line, int length) {
    // Writing straight to descriptor 2 is unbuffered, so the lines already reach the death test's
    // parent when the child exits.
    ssize_t ignored = write(2, line, static_cast<size_t>(length));
    (void)ignored;
}

// Every output line, for the cases that look at what was traced.
std::mutex g_lines_guard;
std::vector<std::string> g_lines;

// The mutex guards the list because the library's timer thread may call the handler at the same
// time as the test.
void Capture(char* line, int length) {
    std::lock_guard<std::mutex> hold(g_lines_guard);
    g_lines.emplace_back(line, static_cast<std::size_t>(length));
}

// Returns a copy so callers can scan it without holding the lock.
std::vector<std::string> Captured() {
    std::lock_guard<std::mutex> hold(g_lines_guard);
    return g_lines;
}

// The captured lines that hold a text.
std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : Captured())
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// The captured lines of threads the library did not create (this test's own): the library's
// threads (the timer's) put their id and a comma before the label and may trace at any time.
std::vector<std::string> OwnLines() {
    std::vector<std::string> own;
    for (const std::string& line : Captured()) {
        // A line is kept when it has no "Thread  " label at all, or when the label is not directly
        // preceded by a comma.
        std::size_t label = line.find("Thread  ");
        if (label == std::string::npos || label == 0 || line[label - 1] != ',') own.push_back(line);
    }
    return own;
}

// Traces of the Thread switch go to Capture for the length of a case.
class ThreadTraces : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler is installed before the switch turns on, and TearDown turns the switch off
        // before removing the handler, so no traced line ever finds no handler.
        mox_trace_handler(Capture);
        mox_trace_switches.Thread = true;
    }
    void TearDown() override {
        mox_trace_switches.Thread = false;
        mox_trace_handler(nullptr);
    }
};

// A thread that tries to take a mutex and says when it has it.
class Prober {
public:
    // The thread blocks in mox_mutex_lock_by until the mutex is free, sets got_, and holds the
    // mutex until the destructor sets release_. The destructor joins the thread, so each case must
    // free the mutex before the Prober goes out of scope.
    explicit Prober(MoxMutex* mutex)
        : thread_([this, mutex] {
              mox_mutex_lock_by(mutex, "prober");
              got_.store(true);
              while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              mox_mutex_unlock(mutex);
          }) {}
    ~Prober() {
        release_.store(true);
        thread_.join();
    }
    bool Got() const { return got_.load(); }

private:
    std::atomic<bool> got_{false};
    std::atomic<bool> release_{false};
    // Declared after the two flags so both are initialised before the thread, which reads them,
    // starts.
    std::thread thread_;
};

class DeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the death statement in a freshly executed copy of the test binary
    // rather than a plain fork, which matters once other threads exist.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------------------------------------
// Mutexes.

TEST(MoxMutex, LockingTwiceNeedsTwoUnlocks) {
    // High compared with the limits of 300 and 200 that the timeout cases use, so the waits here
    // do not reach it.
    mox_mutex_set_lock_limit_for_test(20000);
    MoxMutex* mutex = mox_mutex_init("Twice");
    mox_mutex_lock(mutex);
    // The same thread locks the mutex a second time without blocking. The Prober then shows that
    // the mutex stays held until it has been unlocked as many times as it was locked.
    mox_mutex_lock_by(mutex, "again");
    Prober prober(mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(prober.Got());
    mox_mutex_unlock(mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(prober.Got()) << "one unlock released a lock taken twice";
    mox_mutex_unlock(mutex);
    EXPECT_TRUE(WaitFor([&] { return prober.Got(); }));
}

using MoxMutexTraces = ThreadTraces;

// Calls with no mutex return and do nothing: no trace, no lock-failure report. The same calls
// with a mutex do trace, so the capture would have seen them.
TEST_F(MoxMutexTraces, NullMutexIsIgnored) {
    // Each call with a null mutex returns without tracing, so none of this test's own lines
    // appear.
    mox_mutex_lock(nullptr);
    mox_mutex_lock_by(nullptr, "x");
    mox_mutex_unlock(nullptr);
    mox_mutex_destroy(nullptr);
    EXPECT_EQ(OwnLines(), std::vector<std::string>{});

    MoxMutex* mutex = mox_mutex_init("Real");
    mox_mutex_lock_by(mutex, "x");
    mox_mutex_unlock(mutex);
    // A lock traces the mutex name followed by the locker's text, and an unlock traces the name
    // alone.
    EXPECT_EQ(LinesWith("lock mutex Real x").size(), 1u);
    EXPECT_EQ(LinesWith("unlock mutex Real").size(), 1u);
}

// A name beyond 38 characters is cut to 38 in the record; traces and reports show the cut name.
TEST_F(MoxMutexTraces, LongNamesAreCut) {
    const std::string given(80, 'n');
    const std::string kept(38, 'n');
    MoxMutex* mutex = mox_mutex_init(given.c_str());
    mox_mutex_lock_by(mutex, "holder");
    mox_mutex_unlock(mutex);
    MoxCond* cond = mox_cond_init(std::string(80, 'c').c_str());
    mox_cond_signal(cond);

    EXPECT_EQ(LinesWith("lock mutex " + kept + " holder").size(), 1u);
    // The newline after the 38 kept characters shows the traced name ends there. The condition
    // variable's name is cut to the same length, as the 39-character check confirms.
    EXPECT_EQ(LinesWith("unlock mutex " + kept + "\n").size(), 1u);
    EXPECT_EQ(LinesWith("signal cond var " + std::string(38, 'c') + "\n").size(), 1u);
    EXPECT_EQ(LinesWith("signal cond var " + std::string(39, 'c')).size(), 0u);
}

using MoxMutexDeathTest = DeathTest;

// A lock held elsewhere past the limit ends the process after listing every mutex: one never
// locked as "free", one locked and released as "locked", the held one with its locker's text.
TEST_F(MoxMutexDeathTest, LockTimeoutDumpsLockStates) {
    if (!MOX_LOCK_LIMIT_ENFORCED) GTEST_SKIP() << "plain locks without a limit in this build";
    // Runs in the child. "Used" is created with false, which the dump shows as trace=N. The holder
    // keeps "Held" forever, so main's lock passes the limit of 300. Exiting with 3 after "lock
    // obtained" would fail the match on code 0. The pattern needs the mutexes in the reverse of
    // their creation order, and "Used" shows "locked" with no locker text.
    auto deadlock = [] {
        mox_trace_handler(ToStderr);
        mox_mutex_set_lock_limit_for_test(300);
        MoxMutex* used = mox_mutex_init("Used", false);
        MoxMutex* held = mox_mutex_init("Held");
        MoxMutex* never = mox_mutex_init("Never");
        (void)never;
        mox_mutex_lock(used);
        mox_mutex_unlock(used);
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            mox_mutex_lock_by(held, "holder text");
            holding.store(true);
            pause();
        });
        holder.detach();
        while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mox_mutex_lock_by(held, "main");
        std::fprintf(stderr, "lock obtained\n");
        std::exit(3);
    };
    EXPECT_EXIT(deadlock(), ::testing::ExitedWithCode(0),
                "ERR locking mutex <Held> lock timeout.*"
                "Dumping Lock States.*"
                "\\.\\. <Never> trace=Y, id=0x[0-9a-f]+, free.*"
                "\\.\\. <Held> trace=Y, id=0x[0-9a-f]+, locked by holder text.*"
                "\\.\\. <Used> trace=N, id=0x[0-9a-f]+, locked\n.*"
                "Dump Complete");
}

// The lock limit runs on the monotonic clock: the wall clock set back an hour while a lock is
// contended is no deadlock. The holder lets go after a moment, well within the limit.
TEST_F(MoxMutexDeathTest, WallClockSetBackDuringAWaitIsNoTimeout) {
    if (!MOX_LOCK_LIMIT_ENFORCED) GTEST_SKIP() << "plain locks without a limit in this build";
    // The holder keeps the mutex for 300 ms while the wall clock reads an hour earlier. Reaching
    // exit 7 after "lock obtained" shows the wait did not time out. A timeout would end the child
    // with code 0 and a report instead.
    auto stepped = [] {
        mox_trace_handler(ToStderr);
        mox_mutex_set_lock_limit_for_test(20000);
        MoxMutex* mutex = mox_mutex_init("Contended");
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            mox_mutex_lock_by(mutex, "holder");
            holding.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            mox_mutex_unlock(mutex);
        });
        while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_wall_clock_step_seconds.store(-3600);
        mox_mutex_lock_by(mutex, "main");
        std::fprintf(stderr, "lock obtained\n");
        holder.join();
        std::exit(7);
    };
    EXPECT_EXIT(stepped(), ::testing::ExitedWithCode(7), "lock obtained");
}

TEST_F(MoxMutexDeathTest, LockOfDestroyedMutexIsReported) {
    // Locking a destroyed mutex is reported as "inv handle" with the full lock dump, and the child
    // then exits with code 0.
    auto lock_destroyed = [] {
        mox_trace_handler(ToStderr);
        MoxMutex* gone = mox_mutex_init("Gone");
        mox_mutex_destroy(gone);
        mox_mutex_lock(gone);
        std::exit(3);
    };
    EXPECT_EXIT(lock_destroyed(), ::testing::ExitedWithCode(0),
                "ERR locking mutex <Gone> inv handle.*Dumping Lock States.*Dump Complete");
}

// A lock of the trace's own: held by a thread that never lets go, so the report of the lock
// failure meets it too.
enum class StuckLock { kOutput, kEvents };

std::atomic<bool> g_hold_output{false};
std::atomic<bool> g_holding{false};

// An output handler that, once armed, never returns: a handler stuck on slow i/o.
void StuckHandler(char* line, int length) {
    // exchange(false) lets only the first line after arming hang, so later lines still reach
    // stderr. While the handler never returns, the lock the trace holds around the call stays
    // held, and g_holding tells main that this is now the case.
    if (g_hold_output.exchange(false)) {
        g_holding.store(true);
        for (;;) pause();
    }
    ToStderr(line, length);
}

struct ReportBlockedCase {
    StuckLock stuck;
    const char* expected;
};

class MoxLockReportDeathTest : public DeathTest,
                               public ::testing::WithParamInterface<ReportBlockedCase> {};

// The lock-failure report needs the very lock that timed out: the second timeout must end the
// process with one line naming the mutex, not report the report's failure forever.
TEST_P(MoxLockReportDeathTest, SecondTimeoutWhileReportingEndsTheProcess) {
    if (!MOX_LOCK_LIMIT_ENFORCED) GTEST_SKIP() << "plain locks without a limit in this build";
    const StuckLock stuck = GetParam().stuck;
    auto blocked = [stuck] {
        alarm(10);  // a report that loops again is killed by the alarm, failing the test
        mox_mutex_set_lock_limit_for_test(200);
        mox_trace_handler(StuckHandler);
        std::thread holder([stuck] {
            if (stuck == StuckLock::kOutput) {
                g_hold_output.store(true);
                mox_trace(-1, 1, "from the holder");
            } else {
                // The event lock is taken directly and never released, and the dump names its
                // locker as "LockEvents".
                mox_events_lock(mox_thread_id(), 0);
                g_holding.store(true);
                for (;;) pause();
            }
        });
        holder.detach();
        while (!g_holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Main's trace needs the lock the holder keeps, so it times out after 200 and starts the
        // lock-failure report. That report needs the same lock, and the second timeout must end
        // the child with exit code 0. Printing "trace returned" and exiting with 3 would fail the
        // match.
        mox_trace(-1, 1, "from main");
        std::fprintf(stderr, "trace returned\n");
        std::exit(3);
    };
    EXPECT_EXIT(blocked(), ::testing::ExitedWithCode(0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    TraceLocks, MoxLockReportDeathTest,
    ::testing::Values(
        // The report's very first line needs the output lock.
        ReportBlockedCase{StuckLock::kOutput,
                          "^ERR locking mutex <Event OpLog> lock timeout while reporting a lock "
                          "failure\n$"},
        // The report itself goes out; the fatal error after it needs the event lock.
        ReportBlockedCase{StuckLock::kEvents,
                          "ERR locking mutex <Event Log> lock timeout.*"
                          "Dumping Lock States.*"
                          "\\.\\. <Event Log> trace=N, id=0x[0-9a-f]+, locked by LockEvents.*"
                          "Dump Complete.*"
                          "ERR locking mutex <Event Log> lock timeout while reporting a lock "
                          "failure\n$"}),
    [](const ::testing::TestParamInfo<ReportBlockedCase>& info) {
        // Names the instantiations after the lock the holder keeps, so each case can be picked out
        // in test output.
        return info.param.stuck == StuckLock::kOutput ? "OutputLock" : "EventLock";
    });

// ---------------------------------------------------------------------------------------------
// Condition variables.

struct CondFixture : ::testing::Test {
    void SetUp() override {
        // Each case gets a fresh mutex and condition variable, and a limit far above the waits it
        // uses.
        mox_mutex_set_lock_limit_for_test(20000);
        mutex = mox_mutex_init("Cond test");
        cond = mox_cond_init("Cond test");
    }
    MoxMutex* mutex = nullptr;
    MoxCond* cond = nullptr;
};

using MoxCondition = CondFixture;

TEST_F(MoxCondition, TimedWaitAlmostDueReturnsAtOnceStillHoldingTheMutex) {
    DayNumber day;
    std::int32_t hundredths;
    mox_local_now(&day, &hundredths);  // now: less than 4 ms remain
    mox_mutex_lock(mutex);
    auto start = Clock::now();
    // A deadline of now comes back as MOX_STS_TIMEOUT within 50 ms. The Prober then shows the
    // mutex is still held by this thread until the unlock.
    EXPECT_EQ(mox_cond_timedwait(cond, mutex, day, hundredths, "due"), MOX_STS_TIMEOUT);
    EXPECT_LT(ElapsedMs(start), 50);
    Prober prober(mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(prober.Got()) << "the wait gave the mutex away";
    mox_mutex_unlock(mutex);
    EXPECT_TRUE(WaitFor([&] { return prober.Got(); }));
}

TEST_F(MoxCondition, TimedWaitExpiresAndHoldsTheMutexAgain) {
    DayNumber day;
    std::int32_t hundredths;
    ExpiryIn(30, &day, &hundredths);
    mox_mutex_lock(mutex);
    auto start = Clock::now();
    // 30 hundredths is 300 ms. The lower bound of 280 leaves room for the deadline being given in
    // whole hundredths, and the mutex is held again on return.
    EXPECT_EQ(mox_cond_timedwait(cond, mutex, day, hundredths, "expire"), MOX_STS_TIMEOUT);
    long waited = ElapsedMs(start);
    EXPECT_GE(waited, 280);
    EXPECT_LT(waited, 3000);
    Prober prober(mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(prober.Got());
    mox_mutex_unlock(mutex);
    EXPECT_TRUE(WaitFor([&] { return prober.Got(); }));
}

TEST_F(MoxCondition, SignalEndsATimedWaitEarly) {
    std::atomic<bool> flag{false};
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mox_mutex_lock(mutex);
        flag.store(true);
        mox_cond_signal(cond);
        mox_mutex_unlock(mutex);
    });
    DayNumber day;
    std::int32_t hundredths;
    ExpiryIn(1000, &day, &hundredths);
    mox_mutex_lock(mutex);
    auto start = Clock::now();
    std::int32_t status = 0;
    // Looping on the flag covers a wakeup before the signaller has run. A signal ends the wait
    // with status 0, well before the ten-second deadline of 1000 ticks.
    while (!flag.load() && status == 0) {
        status = mox_cond_timedwait(cond, mutex, day, hundredths, "signal");
    }
    mox_mutex_unlock(mutex);
    signaller.join();
    EXPECT_EQ(status, 0);
    EXPECT_LT(ElapsedMs(start), 5000);
}

TEST_F(MoxCondition, SignalWithoutWaiterIsLostAndBroadcastReturns) {
    mox_mutex_lock(mutex);
    mox_cond_signal(cond);
    mox_cond_broadcast(cond);
    DayNumber day;
    std::int32_t hundredths;
    ExpiryIn(15, &day, &hundredths);
    // Neither the signal nor the broadcast given with no waiter is remembered, so this wait of 15
    // hundredths still times out.
    EXPECT_EQ(mox_cond_timedwait(cond, mutex, day, hundredths, "lost"), MOX_STS_TIMEOUT);
    mox_mutex_unlock(mutex);
}

TEST_F(MoxCondition, BroadcastWakesEveryWaiter) {
    bool go = false;  // guarded by mutex
    std::atomic<int> waiting{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            mox_mutex_lock(mutex);
            // Each waiter counts itself while holding the mutex. Main's lock at the broadcast can
            // only succeed once every counted waiter has released the mutex inside mox_cond_wait,
            // so all three are waiting when it goes out.
            waiting.fetch_add(1);
            while (!go) mox_cond_wait(cond, mutex, "broadcast");
            woken.fetch_add(1);
            mox_mutex_unlock(mutex);
        });
    }
    ASSERT_TRUE(WaitFor([&] { return waiting.load() == 3; }));
    mox_mutex_lock(mutex);
    go = true;
    mox_cond_broadcast(cond);
    mox_mutex_unlock(mutex);
    EXPECT_TRUE(WaitFor([&] { return woken.load() == 3; }));
    for (std::thread& t : waiters) t.join();
}

TEST_F(MoxCondition, MissingObjectsReturnAtOnce) {
    // A missing condition variable or mutex makes both kinds of wait return 0 at once, without
    // waiting.
    EXPECT_EQ(mox_cond_wait(nullptr, mutex, "no cond"), 0);
    EXPECT_EQ(mox_cond_wait(cond, nullptr, "no mutex"), 0);
    EXPECT_EQ(mox_cond_timedwait(nullptr, mutex, Today(), 0, "no cond"), 0);
    EXPECT_EQ(mox_cond_timedwait(cond, nullptr, Today(), 0, "no mutex"), 0);
    mox_cond_signal(nullptr);
    mox_cond_broadcast(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The synch flag and mox_once.

TEST(MoxSynch, TwoRaisesLetOneWaitThrough) {
    // The synch flag is a flag, not a counter: two raises before any wait let only one wait
    // through, and the second wait blocks until the third raise.
    mox_synch_set("first");
    mox_synch_set("second");
    std::atomic<int> passed{0};
    std::thread waiter([&] {
        mox_synch_wait();
        passed.fetch_add(1);
        mox_synch_wait();
        passed.fetch_add(1);
    });
    EXPECT_TRUE(WaitFor([&] { return passed.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(passed.load(), 1) << "two raises counted twice";
    mox_synch_set("third");
    EXPECT_TRUE(WaitFor([&] { return passed.load() == 2; }));
    waiter.join();
}

std::atomic<int> runs{0};
MoxOnceFlag slow_done{false};
void SlowInitialiser() {
    // The 50 ms delay ensures the other callers arrive while the first is still inside the
    // initialiser.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runs.fetch_add(1);
}

TEST(MoxOnce, ConcurrentFirstUsersRunTheInitialiserOnce) {
    std::atomic<int> saw_done{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 6; ++i) {
        // Each caller checks the run count right after mox_once returns, so saw_done reaches 6
        // only if every caller waited for the initialiser to finish.
        users.emplace_back([&] {
            mox_once("slow", &slow_done, SlowInitialiser);
            if (runs.load() == 1) saw_done.fetch_add(1);
        });
    }
    for (std::thread& t : users) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_done.load(), 6) << "a caller returned before the initialiser had run";
    EXPECT_TRUE(slow_done.load());
}

MoxOnceFlag outer_done{false}, inner_done{false};
std::vector<std::string> order;
void Inner() { order.push_back("inner"); }
// The initialiser calls mox_once on a different flag from inside its own run, and the second call
// with that flag runs nothing. Main's later call, after the thread has finished, runs nothing
// either, leaving exactly "outer" then "inner".
void Outer() {
    order.push_back("outer");
    mox_once("inner", &inner_done, Inner);
    mox_once("inner", &inner_done, Inner);
}

TEST(MoxOnce, InitialiserMayUseAnotherOnNestedCall) {
    std::thread user([] { mox_once("outer", &outer_done, Outer); });
    user.join();
    mox_once("outer", &outer_done, Outer);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_TRUE(inner_done.load());
}

TEST(MoxGlobalLock, SerialisesTheHolders) {
    mox_mutex_set_lock_limit_for_test(20000);
    // An argument of false takes the global lock and true releases it. The other thread therefore
    // blocks until main releases after 100 ms.
    mox_global_lock(false);
    std::atomic<bool> got{false};
    std::thread other([&] {
        mox_global_lock(false);
        got.store(true);
        mox_global_lock(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load());
    mox_global_lock(true);
    EXPECT_TRUE(WaitFor([&] { return got.load(); }));
    other.join();
}

// ---------------------------------------------------------------------------------------------
// Threads.

struct Seen {
    // Shared between the test and Worker through the 64-bit word argument. The name is written
    // before started is stored, so the name reads complete once started is seen as true.
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<std::int32_t> id{-1};
    std::atomic<std::uint64_t> word{0};
    char name[64] = {};
};

int Worker(ThreadBlock* self, std::uint64_t word1) {
    // Recovers the Seen from the word passed at creation. A null handle asks for the calling
    // thread's own id and name. The worker runs until released or until a cancel is seen, and its
    // return value of 7 is not examined here.
    auto* seen = reinterpret_cast<Seen*>(static_cast<std::uintptr_t>(word1));
    seen->id.store(mox_thread_id(nullptr));
    std::strncpy(seen->name, mox_thread_name(nullptr), sizeof seen->name - 1);
    seen->word.store(word1);
    seen->started.store(true);
    while (!seen->release.load() && !mox_thread_cancelled(self)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 7;
}

std::uint64_t Word(Seen* seen) {
    // Carries a pointer inside the 64-bit word that mox_thread_create passes to the entry.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(seen));
}

TEST(MoxThread, LifecycleFromRunningToEnded) {
    Seen seen;
    ThreadBlock* handle = nullptr;
    ASSERT_EQ(mox_thread_create("Worker", &handle, Worker, Word(&seen), 99), 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WaitFor([&] { return seen.started.load(); }));
    EXPECT_EQ(mox_thread_state(handle), MOX_THREAD_RUNNING);
    EXPECT_FALSE(mox_thread_cancelled(handle));
    EXPECT_EQ(seen.id.load(), mox_thread_id(handle));
    EXPECT_GT(seen.id.load(), 0);
    EXPECT_STREQ(seen.name, "Worker");
    EXPECT_STREQ(mox_thread_name(handle), "Worker");
    EXPECT_EQ(seen.word.load(), Word(&seen));
    // The last creation argument is kept in the handle as word2.
    EXPECT_EQ(handle->word2, 99u);

    seen.release.store(true);
    ASSERT_TRUE(WaitFor([&] { return mox_thread_state(handle) == MOX_THREAD_ENDED; }));
    // Once the thread has ended, the handle reads as cancelled, with id 0 and an empty name.
    EXPECT_TRUE(mox_thread_cancelled(handle));
    EXPECT_EQ(mox_thread_id(handle), 0);
    EXPECT_STREQ(mox_thread_name(handle), "");
}

TEST(MoxThread, NamesAreDefaultedAndCut) {
    struct Case {
        const char* given;
        std::string expected;
    } cases[] = {
        {"", "anonymous"},
        {nullptr, "anonymous"},
        {"0123456789012345678901234567890123456789012345678X",
         "01234567890123456789012345678901234"},
    };
    for (const Case& c : cases) {
        Seen seen;
        ThreadBlock* handle = nullptr;
        ASSERT_EQ(mox_thread_create(c.given, &handle, Worker, Word(&seen), 0), 0);
        ASSERT_TRUE(WaitFor([&] { return seen.started.load(); }));
        EXPECT_EQ(std::string(seen.name), c.expected);
        seen.release.store(true);
        ASSERT_TRUE(WaitFor([&] { return mox_thread_state(handle) == MOX_THREAD_ENDED; }));
    }
}

TEST(MoxThread, IdsFollowTheOrderOfCreation) {
    Seen first, second;
    ThreadBlock *a = nullptr, *b = nullptr;
    ASSERT_EQ(mox_thread_create("A", &a, Worker, Word(&first), 0), 0);
    ASSERT_EQ(mox_thread_create("B", &b, Worker, Word(&second), 0), 0);
    // Ids are handed out in increasing order of creation and are positive.
    EXPECT_GT(mox_thread_id(b), mox_thread_id(a));
    EXPECT_GT(mox_thread_id(a), 0);
    first.release.store(true);
    second.release.store(true);
    EXPECT_TRUE(WaitFor([&] {
        return mox_thread_state(a) == MOX_THREAD_ENDED && mox_thread_state(b) == MOX_THREAD_ENDED;
    }));
}

TEST(MoxThread, CallerNotCreatedByTheLibraryIsAnonymous) {
    // A thread the library did not create, whether this one or a plain std::thread, has id 0 and
    // the name "anonymous".
    EXPECT_EQ(mox_thread_id(nullptr), 0);
    EXPECT_STREQ(mox_thread_name(nullptr), "anonymous");
    std::string name;
    std::int32_t id = -1;
    std::thread other([&] {
        name = mox_thread_name(nullptr);
        id = mox_thread_id(nullptr);
    });
    other.join();
    EXPECT_EQ(name, "anonymous");
    EXPECT_EQ(id, 0);
}

TEST(MoxThread, NullHandleReadsAsEnded) {
    EXPECT_EQ(mox_thread_state(nullptr), MOX_THREAD_ENDED);
    EXPECT_TRUE(mox_thread_cancelled(nullptr));
}

TEST(MoxThread, CancelRequestIsSeen) {
    Seen seen;
    ThreadBlock* handle = nullptr;
    ASSERT_EQ(mox_thread_create("Cancelled", &handle, Worker, Word(&seen), 0), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.started.load(); }));
    // Storing the cancel word directly is enough: mox_thread_cancelled reads it, and Worker's loop
    // ends on it.
    handle->cancel.store(1);
    EXPECT_TRUE(mox_thread_cancelled(handle));
    EXPECT_TRUE(WaitFor([&] { return mox_thread_state(handle) == MOX_THREAD_ENDED; }));
}

// The end of a library thread raises the synch flag, so a sleeper notices it.
TEST(MoxThread, EndRaisesTheSynchFlag) {
    Seen seen;
    ThreadBlock* handle = nullptr;
    ASSERT_EQ(mox_thread_create("Ending", &handle, Worker, Word(&seen), 0), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.started.load(); }));
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        mox_synch_wait();
        woke.store(true);
    });
    seen.release.store(true);
    EXPECT_TRUE(WaitFor([&] { return woke.load(); }));
    // If the end never raised the flag, raising it here lets the sleeper return, so the join below
    // cannot hang.
    if (!woke.load()) mox_synch_set("unblock");
    sleeper.join();
    // The worker reads this frame's record until it ends.
    EXPECT_TRUE(WaitFor([&] { return mox_thread_state(handle) == MOX_THREAD_ENDED; }));
}

// A platform that refuses the thread: the error is classified, traced whatever the switches say,
// the handle reads as ended and the entry never runs; the next start works again.
TEST(MoxThread, RefusedStartIsClassifiedAndLeavesNoThread) {
    struct Case {
        int error;
        std::int32_t result;
        const char* traced;
    } cases[] = {
        {EAGAIN, 10132, "Thread  creation failed, EAGAIN\n"},
        {ENOMEM, 10112, "Thread  creation failed, ENOMEM\n"},
        {EPERM, EPERM, "Thread  creation failed, sts 1\n"},
    };
    mox_trace_handler(Capture);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traced);
        Seen refused;
        ThreadBlock* handle = nullptr;
        mox_thread_refuse_next_start_for_test(c.error);
        EXPECT_EQ(mox_thread_create("Refused", &handle, Worker, Word(&refused), 0), c.result);
        ASSERT_NE(handle, nullptr) << "the handle is stored also when the start fails";
        EXPECT_EQ(mox_thread_state(handle), MOX_THREAD_ENDED);
        EXPECT_EQ(mox_thread_id(handle), 0);
        EXPECT_EQ(LinesWith(c.traced).size(), 1u);

        Seen next;
        ThreadBlock* started = nullptr;
        ASSERT_EQ(mox_thread_create("Next", &started, Worker, Word(&next), 0), 0);
        ASSERT_TRUE(WaitFor([&] { return next.started.load(); }));
        next.release.store(true);
        ASSERT_TRUE(WaitFor([&] { return mox_thread_state(started) == MOX_THREAD_ENDED; }));
        // Checked after the next thread has run and ended, which gives a wrongly started entry
        // time to set started.
        EXPECT_FALSE(refused.started.load()) << "the refused thread's entry ran";
    }
    mox_trace_handler(nullptr);
}

struct Walked {
    std::vector<std::string> names;
    std::vector<std::int32_t> ids;
};

void Collect(std::int32_t os_id, std::int32_t id, const char* name, void* context) {
    auto* walked = static_cast<Walked*>(context);
    // Names are taken only for entries with a positive system id, while every entry's id is
    // recorded.
    if (os_id > 0) walked->names.push_back(name);
    walked->ids.push_back(id);
}

TEST(MoxThread, WalkListsTheLiveThreads) {
    Seen seen;
    ThreadBlock* handle = nullptr;
    ASSERT_EQ(mox_thread_create("Walked", &handle, Worker, Word(&seen), 0), 0);
    ASSERT_TRUE(WaitFor([&] { return seen.started.load(); }));
    Walked walked;
    mox_thread_walk(Collect, &walked);
    EXPECT_NE(std::find(walked.names.begin(), walked.names.end(), "Walked"), walked.names.end());
    EXPECT_NE(std::find(walked.ids.begin(), walked.ids.end(), mox_thread_id(handle)),
              walked.ids.end());
    seen.release.store(true);
    ASSERT_TRUE(WaitFor([&] { return mox_thread_state(handle) == MOX_THREAD_ENDED; }));
    Walked after;
    mox_thread_list_locking.store(false);
    mox_thread_walk(Collect, &after);
    // After the worker has ended, a walk no longer lists its name.
    EXPECT_EQ(std::find(after.names.begin(), after.names.end(), "Walked"), after.names.end());
}

}  // namespace
