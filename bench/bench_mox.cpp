// The runtime library's hot paths, each side by side with the plain C++ way of doing the same:
//   - an uncontended lock and unlock of a library mutex versus std::recursive_timed_mutex
//     (target: at most 1.5 times its time);
//   - a trace behind its area switch while the switch is off versus an empty inline call
//     (target: under 2 ns);
//   - a trace into the event log versus snprintf of the same text into a buffer
//     (target: under 300 ns per record).
//
// The mutexes are measured in a process with a second thread, as the program always is (the
// library's timer thread runs from start-up): while a process has a single thread, glibc takes a
// lock without an atomic instruction, which would flatter the baseline.
//
// The event log lives in a file-backed section in MOX_TEMP (or the working folder), and the exit
// handler writes its dump into the working folder: run this from a scratch folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "mox/thread.h"
#include "mox/timer.h"
#include "mox/trace.h"

namespace {

// Starts the library's timer thread once, so that the process has more than one thread.
void MultiThreaded() {
    static const bool started = [] {
        mox_timer_setup();
        return true;
    }();
    benchmark::DoNotOptimize(started);
}

// As long as a typical library trace ("lock mutex <name> <locker>").
constexpr char kTraceText[] = "lock mutex Timer List local_timer_start";

void BM_MoxMutexLockUnlock(benchmark::State& state) {
    // Traced, like the application's own mutexes: the Thread switch is off, so only its test
    // is paid.
    MultiThreaded();
    static MoxMutex* mutex = mox_mutex_init("bench mutex", true);
    for (auto _ : state) {
        mox_mutex_lock(mutex);
        mox_mutex_unlock(mutex);
    }
}
BENCHMARK(BM_MoxMutexLockUnlock);

void BM_Baseline_RecursiveTimedMutex(benchmark::State& state) {
    MultiThreaded();
    static std::recursive_timed_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_Baseline_RecursiveTimedMutex);

// For the reader: the standard mutex with a limit on the wait, as ours has.
void BM_Baseline_RecursiveTimedMutexTryLockFor(benchmark::State& state) {
    MultiThreaded();
    static std::recursive_timed_mutex mutex;
    for (auto _ : state) {
        if (mutex.try_lock_for(std::chrono::minutes(2))) mutex.unlock();
    }
}
BENCHMARK(BM_Baseline_RecursiveTimedMutexTryLockFor);

void BM_TraceSwitchOff(benchmark::State& state) {
    mox_trace_switches.Tcp = false;
    for (auto _ : state) {
        if (mox_trace_switches.Tcp) mox_trace(-1, MOX_CAT_TCP, kTraceText);
        benchmark::ClobberMemory();  // the switch is read afresh every time, as in real code
    }
}
BENCHMARK(BM_TraceSwitchOff);

[[gnu::always_inline]] inline void Nothing() {}

void BM_Baseline_EmptyInlineCall(benchmark::State& state) {
    for (auto _ : state) {
        Nothing();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Baseline_EmptyInlineCall);

void BM_TraceIntoEventLog(benchmark::State& state) {
    static const bool ready = [] {
        mox_diags_init(1000, 0, 0);
        return static_cast<bool>(mox_events_enabled);
    }();
    if (!ready) {
        state.SkipWithError("the event log could not be created");
        return;
    }
    for (auto _ : state) mox_trace(-1, MOX_CAT_TCP, kTraceText);
    state.counters["next_slot"] = mox_diags_header()->next_event;
}
BENCHMARK(BM_TraceIntoEventLog);

void BM_Baseline_SnprintfText(benchmark::State& state) {
    char buffer[MOX_EVENT_TEXT_MAX + 2];
    const char* text = kTraceText;
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        std::snprintf(buffer, sizeof buffer, "%s", text);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Baseline_SnprintfText);

}  // namespace
