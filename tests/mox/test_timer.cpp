// Timers, the timer thread and the sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mox/mem.h"
#include "mox/timer.h"
#include "support/wait.h"

namespace {

using orvane_test::Clock;
using orvane_test::ElapsedMs;
using orvane_test::WaitFor;

// A local time as one count of hundredths, so that times on either side of midnight compare.
std::int64_t Absolute(DayNumber day, std::int32_t hundredths) {
    return std::int64_t{day} * MOX_DAY_HUNDREDTHS + hundredths;
}

std::int64_t NowAbsolute() {
    DayNumber day;
    std::int32_t hundredths;
    mox_local_now(&day, &hundredths);
    return Absolute(day, hundredths);
}

// What the callbacks saw, shared with the test thread.
struct Record {
    std::mutex guard;
    std::vector<long> fired_ms;        // when each callback ran, from start
    std::vector<std::int64_t> expiry;  // the timer's next expiry as the callback saw it
    std::vector<MoxTimer*> timers;
    Clock::time_point start = Clock::now();
    int callback_ms = 0;          // how long each callback takes
    std::atomic<int> running{0};  // callbacks under way

    std::size_t Count() {
        std::lock_guard<std::mutex> hold(guard);
        return fired_ms.size();
    }
};

Record* record = nullptr;

void Recorder(MoxTimer* timer) {
    record->running.fetch_add(1);
    DayNumber day = 0;
    std::int32_t hundredths = 0;
    bool expired = false;
    bool running = mox_timer_expiry(timer, &day, &hundredths, &expired);
    {
        std::lock_guard<std::mutex> hold(record->guard);
        record->fired_ms.push_back(ElapsedMs(record->start));
        record->expiry.push_back(running ? Absolute(day, hundredths) : -1);
        record->timers.push_back(timer);
    }
    if (record->callback_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(record->callback_ms));
    }
    record->running.fetch_sub(1);
}

struct TimerTest : ::testing::Test {
    void SetUp() override {
        TimeOfDay();  // the timer thread runs and LocalOffset is measured
        record = &rec;
    }
    void TearDown() override {
        EXPECT_TRUE(WaitFor([&] { return rec.running.load() == 0; }));
        record = nullptr;
    }
    Record rec;
};

TEST_F(TimerTest, NoTicksStartNothing) {
    EXPECT_EQ(mox_timer_start(0, Recorder, false), nullptr);
    EXPECT_EQ(mox_timer_start(-5, Recorder, true), nullptr);
    auto start = Clock::now();
    mox_timer_test(0);
    mox_timer_test(-1);
    EXPECT_LT(ElapsedMs(start), 50);
}

TEST_F(TimerTest, SleepLastsItsTicks) {
    auto start = Clock::now();
    mox_timer_test(25);
    long slept = ElapsedMs(start);
    EXPECT_GE(slept, 240);
    EXPECT_LT(slept, 3000);
}

TEST_F(TimerTest, OneShotFiresOnceAndStopsAsExpired) {
    MoxTimer* timer = mox_timer_start(10, Recorder, false);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }));
    EXPECT_GE(rec.fired_ms[0], 90);
    DayNumber day;
    std::int32_t hundredths;
    bool expired = false;
    EXPECT_TRUE(
        WaitFor([&] { return mox_timer_expiry(timer, &day, &hundredths, &expired) && expired; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rec.Count(), 1u);
    EXPECT_TRUE(mox_timer_stop(&timer));
    EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerTest, StopOfARunningTimerPreventsItsExpiry) {
    MoxTimer* timer = mox_timer_start(20, Recorder, false);
    MoxTimer* stale = timer;
    EXPECT_FALSE(mox_timer_stop(&timer));
    EXPECT_EQ(timer, nullptr);
    EXPECT_TRUE(mox_timer_stop(&timer)) << "no timer in the variable";
    EXPECT_TRUE(mox_timer_stop(&stale)) << "an already stopped timer";
    EXPECT_FALSE(mox_timer_reset(stale, 10));
    EXPECT_FALSE(mox_timer_reset(nullptr, 10));
    EXPECT_FALSE(mox_timer_expiry(stale, nullptr, nullptr, nullptr));
    EXPECT_TRUE(mox_timer_stop(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(TimerTest, ResetMovesTheExpiryToNowPlusTicks) {
    MoxTimer* timer = mox_timer_start(20, Recorder, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::int64_t before = NowAbsolute();
    ASSERT_TRUE(mox_timer_reset(timer, 60));
    std::int64_t after = NowAbsolute();
    DayNumber day;
    std::int32_t hundredths;
    ASSERT_TRUE(mox_timer_expiry(timer, &day, &hundredths, nullptr));
    EXPECT_GE(Absolute(day, hundredths), before + 60);
    EXPECT_LE(Absolute(day, hundredths), after + 60);
    // The first expiry (20 ticks) has passed unseen; the new one comes at 60.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec.Count(), 0u);
    EXPECT_TRUE(WaitFor([&] { return rec.Count() == 1; }));
    mox_timer_stop(&timer);
}

TEST_F(TimerTest, TimersFireInTheOrderOfTheirExpiry) {
    MoxTimer* late = mox_timer_start(30, Recorder, false);
    MoxTimer* early = mox_timer_start(10, Recorder, false);
    MoxTimer* middle = mox_timer_start(20, Recorder, false);
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 3; }));
    EXPECT_EQ(rec.timers, (std::vector<MoxTimer*>{early, middle, late}));
    mox_timer_stop(&late);
    mox_timer_stop(&early);
    mox_timer_stop(&middle);
}

// A periodic timer re-arms from its previous expiry: a callback that takes half the period
// delays nothing, and the expiries stay exactly one period apart.
TEST_F(TimerTest, PeriodicTimerKeepsItsRhythm) {
    rec.callback_ms = 100;
    std::int64_t first = NowAbsolute() + 20;
    rec.start = Clock::now();
    MoxTimer* timer = mox_timer_start(20, Recorder, true);
    ASSERT_TRUE(WaitFor([&] { return rec.Count() >= 5; }));
    mox_timer_stop(&timer);
    std::lock_guard<std::mutex> hold(rec.guard);
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(rec.expiry[i] - rec.expiry[i - 1], 20) << i;
    }
    EXPECT_NEAR(static_cast<double>(rec.expiry[0]), static_cast<double>(first + 20), 3);
    // Five firings at 200 ms intervals; had each re-armed after its callback, the fifth would
    // come 400 ms later.
    EXPECT_LT(rec.fired_ms[4], 1000 + 250);
    EXPECT_GE(rec.fired_ms[4], 1000 - 30);
}

MoxTimer* self_stopping = nullptr;
std::atomic<int> self_stopping_runs{0};
void StopAfterThree(MoxTimer* timer) {
    if (self_stopping_runs.fetch_add(1) + 1 == 3) {
        MoxTimer* mine = timer;
        mox_timer_stop(&mine);
    }
}

TEST_F(TimerTest, CallbackMayStopItsOwnTimer) {
    self_stopping = mox_timer_start(5, StopAfterThree, true);
    ASSERT_TRUE(WaitFor([&] { return self_stopping_runs.load() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(self_stopping_runs.load(), 3);
}

// A stop that lands while the callback runs: when mox_timer_stop returns, that callback has
// finished and no other starts. The callback re-arms its timer at its end, as the listener's kick
// does; had the stop freed the block under it, that re-arm would hit a new timer given the same
// block (the bystander started right after the stop, which must then keep its long expiry).
struct Firing {
    std::atomic<bool> stopped{false};
    std::atomic<int> under_way{0};
    std::atomic<int> runs{0};
    std::atomic<int> late{0};  // callbacks begun after the stop had returned
};
Firing* firing = nullptr;
std::atomic<int> bystander_fired{0};

void FiringCallback(MoxTimer* timer) {
    if (firing->stopped.load()) firing->late.fetch_add(1);
    firing->under_way.fetch_add(1);
    firing->runs.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    mox_timer_reset(timer, 1);
    firing->under_way.fetch_sub(1);
}

void BystanderCallback(MoxTimer*) { bystander_fired.fetch_add(1); }

TEST_F(TimerTest, StopWhileFiringLeavesNoCallbackBehind) {
    constexpr int kRounds = 150;
    std::vector<Firing> rounds(kRounds);
    std::vector<MoxTimer*> bystanders;
    for (int round = 0; round < kRounds; ++round) {
        firing = &rounds[round];
        MoxTimer* timer = mox_timer_start(1, FiringCallback, true);
        // Every other round stops inside a callback for sure, the others wherever it falls.
        if (round % 2 == 0) {
            ASSERT_TRUE(WaitFor([&] { return firing->under_way.load() > 0; })) << round;
        } else {
            ASSERT_TRUE(WaitFor([&] { return firing->runs.load() > 0; })) << round;
        }
        mox_timer_stop(&timer);
        firing->stopped.store(true);
        EXPECT_EQ(firing->under_way.load(), 0) << "round " << round << ": callback still running";
        bystanders.push_back(mox_timer_start(6000, BystanderCallback, false));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int late = 0;
    for (const Firing& round : rounds) late += round.late.load();
    EXPECT_EQ(late, 0) << "callbacks begun after their timer was stopped";
    EXPECT_EQ(bystander_fired.load(), 0) << "a stale callback re-armed a new timer";
    for (MoxTimer*& bystander : bystanders) EXPECT_FALSE(mox_timer_stop(&bystander));
    firing = nullptr;
}

// A callback that stops its own timer still holds its block: the block must not go to a new
// timer until the callback has returned, and a re-arm through it afterwards finds it stopped.
std::atomic<bool> own_stopped{false};
std::atomic<bool> heap_drained{false};
std::atomic<int> stale_reset{-1};  // 1 when the callback's re-arm after its stop succeeded

void StopsItselfThenRearms(MoxTimer* timer) {
    MoxTimer* mine = timer;
    mox_timer_stop(&mine);
    own_stopped.store(true);
    WaitFor([] { return heap_drained.load(); });
    stale_reset.store(mox_timer_reset(timer, 1) ? 1 : 0);
}

TEST_F(TimerTest, CallbackThatStopsItsOwnTimerKeepsTheBlockUntilItReturns) {
    MoxTimer* timer = mox_timer_start(1, StopsItselfThenRearms, false);
    MoxTimer* const stale = timer;
    ASSERT_TRUE(WaitFor([] { return own_stopped.load(); }));
    // Every free timer block goes to a new timer; far more than this test process ever made.
    std::vector<MoxTimer*> taken;
    for (int i = 0; i < 64; ++i) taken.push_back(mox_timer_start(6000, nullptr, false));
    heap_drained.store(true);
    ASSERT_TRUE(WaitFor([] { return stale_reset.load() >= 0; }));
    EXPECT_EQ(std::count(taken.begin(), taken.end(), stale), 0)
        << "the stopped timer's block went to a new timer while its callback ran";
    EXPECT_EQ(stale_reset.load(), 0) << "the re-arm of a stopped timer succeeded";
    for (MoxTimer*& t : taken) mox_timer_stop(&t);
    // Once the callback has returned, the block is the heap's again.
    EXPECT_TRUE(WaitFor([&] {
        MoxTimer* fresh = mox_timer_start(6000, nullptr, false);
        bool reused = fresh == stale;
        mox_timer_stop(&fresh);
        return reused;
    }));
}

// A timer of one second started at 23:59:59.50 expires at 00:00:00.50 of the next day, on time.
TEST_F(TimerTest, ExpiryAcrossMidnight) {
    DayNumber day;
    std::int32_t hundredths;
    mox_local_now(&day, &hundredths);
    mox_clock_set_shift_for_test(std::int64_t{MOX_DAY_HUNDREDTHS - 50 - hundredths} * 10);
    mox_local_now(&day, &hundredths);
    ASSERT_GE(hundredths, MOX_DAY_HUNDREDTHS - 51);

    rec.start = Clock::now();
    MoxTimer* timer = mox_timer_start(100, Recorder, false);
    DayNumber expiry_day;
    std::int32_t expiry_hundredths;
    ASSERT_TRUE(mox_timer_expiry(timer, &expiry_day, &expiry_hundredths, nullptr));
    EXPECT_EQ(expiry_day, day + 1);
    EXPECT_GE(expiry_hundredths, 49);
    EXPECT_LE(expiry_hundredths, 55);

    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }, 5000));
    EXPECT_GE(rec.fired_ms[0], 950);
    EXPECT_LT(rec.fired_ms[0], 2500);
    EXPECT_EQ(Today(), day + 1);
    mox_timer_stop(&timer);
    mox_clock_set_shift_for_test(0);
}

using TimerDeathTest = TimerTest;

// A handle that is not a timer block is a damaged handle: the process ends.
TEST_F(TimerDeathTest, ForeignBlockIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::int64_t fake[16] = {};
    auto* block = reinterpret_cast<MoxBlock*>(fake);
    block->type = 1234;
    block->in_use = 1;
    auto* timer = static_cast<MoxTimer*>(mox_block_payload(block));
    EXPECT_EXIT(mox_timer_stop(&timer), ::testing::ExitedWithCode(0),
                "mox_timer_stop, Internal memory area tqe-type is corrupt");
    EXPECT_EXIT(mox_timer_reset(timer, 10), ::testing::ExitedWithCode(0),
                "mox_timer_reset, Internal memory area tqe-type is corrupt");
}

}  // namespace
