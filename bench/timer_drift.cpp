// A periodic one-second library timer over a minute, side by side with the plain way of keeping
// a rhythm (a thread sleeping until its next second with std::this_thread::sleep_until), both
// running at the same time in this one process:
//   timer_drift [seconds] [-v]   (60 unless given; -v lists every firing on stderr)
// Prints one JSON object with, for each side, the firings seen, the total drift (how far the
// rhythm has moved from its due times between the start and the end of the run: the median
// lateness of the second half of the firings less that of the first half, so that firings
// delayed now and then by a busy machine do not count as drift) and the 99th percentile and the
// largest distance of a firing from its due time, in milliseconds. Targets for the library timer:
// drift under 10 ms, 99th percentile within 5 ms.
//
// The due times of the library timer are its own expiries (local day and hundredths, read back
// from the timer), turned into the library's clock; a firing is the moment its callback runs.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "mox/date.h"
#include "mox/timer.h"

namespace {

constexpr std::int32_t kPeriodTicks = 100;  // one second
constexpr double kPeriodMs = 1000.0;

// Milliseconds since 1970 by the library's clock (CLOCK_REALTIME), to the microsecond.
double NowMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Record {
    std::vector<double> fired;  // milliseconds by the clock the side keeps its rhythm with
    std::vector<double> due;
};

Record g_timer_record;
std::atomic<int> g_timer_firings{0};
int g_wanted = 60;
std::atomic<double> g_first_due_ms{0};

void OnTimer(MoxTimer*) {
    const double now = NowMs();
    const int n = g_timer_firings.load(std::memory_order_relaxed);
    if (n >= g_wanted) return;
    g_timer_record.fired.push_back(now);
    g_timer_record.due.push_back(g_first_due_ms.load() + n * kPeriodMs);
    g_timer_firings.store(n + 1, std::memory_order_release);
}

// The median lateness of the firings [from, to).
double Median(const Record& record, std::size_t from, std::size_t to) {
    std::vector<double> late;
    for (std::size_t i = from; i < to; ++i) late.push_back(record.fired[i] - record.due[i]);
    std::sort(late.begin(), late.end());
    const std::size_t n = late.size();
    return n % 2 == 1 ? late[n / 2] : (late[n / 2 - 1] + late[n / 2]) / 2;
}

void PrintSide(const char* name, const Record& record, bool last) {
    const std::size_t n = record.fired.size();
    std::vector<double> away;
    for (std::size_t i = 0; i < n; ++i) away.push_back(std::fabs(record.fired[i] - record.due[i]));
    std::sort(away.begin(), away.end());
    const double drift = n >= 2 ? Median(record, n - n / 2, n) - Median(record, 0, n / 2) : 0.0;
    // Nearest rank: the smallest value with at least 99 % of the firings at or below it.
    const double p99 =
        n > 0 ? away[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1] : 0;
    std::printf(
        "\"%s\": {\"firings\": %zu, \"drift_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}%s",
        name, n, std::fabs(drift), p99, n > 0 ? away.back() : 0.0, last ? "" : ", ");
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    for (int at = 1; at < argc; ++at) {
        if (std::string_view(argv[at]) == "-v") {
            verbose = true;
        } else {
            g_wanted = std::max(2, std::atoi(argv[at]));
        }
    }

    // The baseline: its own thread, its own rhythm on the steady clock.
    Record baseline;
    std::thread sleeper([&baseline] {
        using Steady = std::chrono::steady_clock;
        Steady::time_point next = Steady::now() + std::chrono::seconds(1);
        for (int i = 0; i < g_wanted; ++i) {
            std::this_thread::sleep_until(next);
            const Steady::time_point now = Steady::now();
            baseline.fired.push_back(
                std::chrono::duration<double, std::milli>(now.time_since_epoch()).count());
            baseline.due.push_back(
                std::chrono::duration<double, std::milli>(next.time_since_epoch()).count());
            next += std::chrono::seconds(1);
        }
    });

    mox_timer_setup();
    MoxTimer* timer = mox_timer_start(kPeriodTicks, OnTimer, true);
    DayNumber day = 0;
    std::int32_t hundredths = 0;
    if (timer == nullptr || !mox_timer_expiry(timer, &day, &hundredths, nullptr)) {
        std::printf("{\"ok\": false}\n");
        sleeper.join();
        return 1;
    }
    // The callback reads this only after the first expiry, a second from now.
    g_first_due_ms.store(
        (static_cast<double>(day) * 86400.0 - static_cast<double>(LocalOffset.load())) * 1000.0 +
        static_cast<double>(hundredths) * 10.0);

    sleeper.join();
    // Bounded: a timer that stopped firing shows as fewer firings.
    for (int waited = 0; waited < 100 && g_timer_firings.load(std::memory_order_acquire) < g_wanted;
         ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mox_timer_stop(&timer);

    if (verbose) {
        std::fprintf(stderr, "firing  timer-late-ms  baseline-late-ms\n");
        for (std::size_t i = 0; i < g_timer_record.fired.size() && i < baseline.fired.size(); ++i) {
            std::fprintf(stderr, "%6zu  %13.3f  %16.3f\n", i + 1,
                         g_timer_record.fired[i] - g_timer_record.due[i],
                         baseline.fired[i] - baseline.due[i]);
        }
    }
    std::printf("{\"ok\": true, ");
    PrintSide("timer", g_timer_record, false);
    PrintSide("baseline", baseline, true);
    std::printf("}\n");
    return 0;
}
