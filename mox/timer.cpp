// The timer list and the timer thread.
//
// Every field of every timer is guarded by the "Timer List" mutex. The timer thread holds it
// except while it waits for the earliest expiry and while it runs a callback. Whoever changes
// the list sets current_wait_id to 0 and signals "Timer List", which sends the timer thread
// back to look for the earliest timer again.
//
// A callback runs on its timer's block without the list held. A stop of that timer therefore
// marks it stopped at once but leaves the block in use until the callback has returned, and,
// unless the callback itself is stopping it, waits for that: after mox_timer_stop the callback
// neither runs nor is under way, and its block cannot be handed to a new timer while the
// callback may still reach it (a stale mox_timer_reset would re-arm that new timer).
#include "mox/timer.h"

#include <new>
#include <vector>

#include "mox/error.h"
#include "mox/mem.h"
#include "mox/trace.h"

// The payload of a "timer" heap block.
struct MoxTimer {
    MoxTimer* self;  // this timer while running or expired, null once stopped
    std::int32_t ticks;
    DayNumber start_day;
    std::int32_t start_hundredths;
    DayNumber expiry_day;
    std::int32_t expiry_hundredths;  // 0 .. 8639999
    std::int32_t id;
    bool periodic;
    bool expired;
    MoxTimerCallback callback;
};

static_assert(sizeof(MoxTimer) <= 48, "a timer must fit the timer heap's payload");

namespace {

constexpr int kTimer = MOX_CAT_TIMER;

MoxOnceFlag timers_ready{false};
MoxMutex* timer_list = nullptr;
MoxCond* timer_signal = nullptr;
MoxCond* callback_done = nullptr;  // broadcast when a callback has returned

// Guarded by timer_list.
// Every timer block ever taken (blocks never leave the heap). Never destroyed: the timer thread
// runs on while the process exits.
std::vector<MoxTimer*>& timers = *new std::vector<MoxTimer*>;
std::uint32_t last_timer_id = 0;
std::int32_t current_wait_id = 0;
MoxTimer* in_callback = nullptr;   // the timer whose callback is under way, or null
bool free_after_callback = false;  // it was stopped meanwhile: its block goes back after

thread_local bool setting_up = false;
thread_local bool on_timer_thread = false;

bool Running(const MoxTimer* timer) { return timer->self == timer; }

// day and hundredths advanced by ticks, with the hundredths kept within one day.
void Advance(DayNumber* day, std::int32_t* hundredths, std::int32_t ticks) {
    std::int64_t total = std::int64_t{*hundredths} + ticks;
    std::int64_t days = total / MOX_DAY_HUNDREDTHS;
    total %= MOX_DAY_HUNDREDTHS;
    if (total < 0) {
        total += MOX_DAY_HUNDREDTHS;
        --days;
    }
    *day += static_cast<DayNumber>(days);
    *hundredths = static_cast<std::int32_t>(total);
}

void Arm(MoxTimer* timer, std::int32_t ticks) {
    timer->expired = false;
    timer->ticks = ticks;
    mox_local_now(&timer->start_day, &timer->start_hundredths);
    timer->expiry_day = timer->start_day;
    timer->expiry_hundredths = timer->start_hundredths;
    Advance(&timer->expiry_day, &timer->expiry_hundredths, ticks);
}

// Sends the timer thread back to look for the earliest timer. Caller holds timer_list.
void Reevaluate() {
    current_wait_id = 0;
    mox_cond_signal(timer_signal);
}

// Ends the process when the handle is not a timer block.
void CheckType(MoxTimer* timer, const char* context) {
    if (mox_block_of(timer)->type != MOX_TIMER_TYPE) mox_fatal_corrupt(context, "tqe-type");
}

void SetUp() {
    setting_up = true;
    mox_synch_init();
    mox_measure_local_offset();
    timer_list = mox_mutex_init("Timer List");
    timer_signal = mox_cond_init("Timer List");
    callback_done = mox_cond_init("Timer Callback");
    ThreadBlock* thread = nullptr;
    std::int32_t status = mox_thread_create("Timer Thread", &thread, tqe_thread, 0, 0);
    if (status != 0) mox_fatal_from(status, "mxm-time init thr create");
    setting_up = false;
}

// The running timer that expires first, or null. Caller holds timer_list.
MoxTimer* Earliest() {
    MoxTimer* earliest = nullptr;
    for (MoxTimer* timer : timers) {
        if (!Running(timer)) continue;
        if (timer->expired) {
            mox_trace_if(mox_trace_switches.Timer, kTimer, "timer %ld at %ld.%ld already expired",
                         static_cast<long>(timer->id), static_cast<long>(timer->expiry_day),
                         static_cast<long>(timer->expiry_hundredths));
            continue;
        }
        if (earliest == nullptr || timer->expiry_day < earliest->expiry_day ||
            (timer->expiry_day == earliest->expiry_day &&
             timer->expiry_hundredths < earliest->expiry_hundredths)) {
            earliest = timer;
        }
    }
    if (earliest != nullptr) {
        mox_trace_if(mox_trace_switches.Timer, kTimer, "timer %ld is earliest %ld %ld",
                     static_cast<long>(earliest->id), static_cast<long>(earliest->expiry_day),
                     static_cast<long>(earliest->expiry_hundredths));
    } else {
        mox_trace_if(mox_trace_switches.Timer, kTimer, "no timer reqd");
    }
    return earliest;
}

}  // namespace

void mox_timer_setup() {
    if (timers_ready.load(std::memory_order_acquire)) return;
    // A trace during the set-up asks for the time of day: it must not start a second set-up.
    if (setting_up) return;
    mox_once("timers", &timers_ready, SetUp);
}

MoxTimer* mox_timer_start(std::int32_t ticks, MoxTimerCallback callback, bool periodic) {
    if (ticks <= 0) return nullptr;
    return local_timer_start(ticks, callback, periodic);
}

MoxTimer* local_timer_start(std::int32_t ticks, MoxTimerCallback callback, bool periodic) {
    mox_timer_setup();
    MoxMutexLock hold(timer_list, "local_timer_start");
    void* payload = nullptr;
    mox_heap_malloc(&mox_heap_timer, &payload);
    auto* timer = new (payload) MoxTimer{};
    bool listed = false;
    for (MoxTimer* known : timers) listed = listed || known == timer;
    if (!listed) timers.push_back(timer);

    timer->callback = callback;
    timer->periodic = periodic;
    Arm(timer, ticks);
    // Id 0 means "no timer" to the timer thread, so the count skips it when it wraps.
    if (++last_timer_id == 0) last_timer_id = 1;
    timer->id = static_cast<std::int32_t>(last_timer_id);
    timer->self = timer;
    mox_trace_if(mox_trace_switches.Timer, kTimer, "start, idt %ld, ticks %ld, expires %d",
                 static_cast<long>(timer->id), static_cast<long>(ticks), timer->expiry_hundredths);
    Reevaluate();
    return timer;
}

bool mox_timer_stop(MoxTimer** variable) {
    if (variable == nullptr) return true;
    mox_timer_setup();
    MoxMutexLock hold(timer_list, "mox_timer_stop");
    MoxTimer* timer = *variable;
    if (timer == nullptr) return true;
    CheckType(timer, "mox_timer_stop");
    if (!Running(timer)) return true;
    mox_trace_if(mox_trace_switches.Timer, kTimer, "stop, idt %ld, ticks %ld",
                 static_cast<long>(timer->id), static_cast<long>(timer->ticks));
    bool expired = timer->expired;
    if (current_wait_id == timer->id) Reevaluate();
    timer->self = nullptr;
    *variable = nullptr;
    if (timer != in_callback) {
        mox_heap_free(mox_block_of(timer));
        return expired;
    }
    // Its callback is under way: the timer thread gives the block back when it returns. A
    // callback stopping its own timer cannot wait for itself.
    free_after_callback = true;
    if (!on_timer_thread) {
        while (in_callback == timer) {
            mox_cond_wait(callback_done, timer_list, "wait for the timer callback");
        }
    }
    return expired;
}

bool mox_timer_reset(MoxTimer* timer, std::int32_t ticks) {
    if (timer == nullptr) return false;
    mox_timer_setup();
    MoxMutexLock hold(timer_list, "mox_timer_reset");
    CheckType(timer, "mox_timer_reset");
    if (!Running(timer)) return false;
    Arm(timer, ticks);
    Reevaluate();
    return true;
}

void mox_timer_test(std::int32_t ticks) {
    mox_trace_if(mox_trace_switches.Timer, kTimer, "timed wait %ld ticks",
                 static_cast<long>(ticks));
    MoxTimer* timer = mox_timer_start(ticks, nullptr, false);
    if (timer == nullptr) return;
    for (;;) {
        bool done;
        {
            MoxMutexLock hold(timer_list, "mox_timer_test");
            CheckType(timer, "mox_timer_test");
            done = !Running(timer) || timer->expired;
        }
        if (done) break;
        mox_trace_if(mox_trace_switches.Timer, kTimer, "waiting");
        mox_synch_wait();
    }
    mox_timer_stop(&timer);
}

bool mox_timer_expiry(MoxTimer* timer, DayNumber* day, std::int32_t* hundredths, bool* expired) {
    if (timer == nullptr) return false;
    mox_timer_setup();
    MoxMutexLock hold(timer_list, "mox_timer_expiry");
    CheckType(timer, "mox_timer_expiry");
    if (!Running(timer)) return false;
    if (day) *day = timer->expiry_day;
    if (hundredths) *hundredths = timer->expiry_hundredths;
    if (expired) *expired = timer->expired;
    return true;
}

int tqe_thread(ThreadBlock* /*self*/, std::uint64_t /*word1*/) {
    on_timer_thread = true;
    mox_trace_if(mox_trace_switches.Timer, kTimer, "Starting Timer Thread");
    mox_mutex_lock_by(timer_list, "tqe_thread");
    for (;;) {
        MoxTimer* timer = Earliest();
        while (timer == nullptr) {
            mox_cond_wait(timer_signal, timer_list, "wait for a timer to be defined");
            timer = Earliest();
        }
        const std::int32_t id = timer->id;
        current_wait_id = id;
        std::int32_t status;
        do {
            status = mox_cond_timedwait(timer_signal, timer_list, timer->expiry_day,
                                        timer->expiry_hundredths, "waiting for earliest timer");
        } while (status == 0 && current_wait_id == id);

        // A timer started, stopped or reset while we waited, even one whose change raced with
        // the expiry: the one we waited for may be gone or re-armed, so look again.
        if (current_wait_id != id) continue;
        if (status != MOX_STS_TIMEOUT) {
            mox_tracef(-1, kTimer, "timer sts %d", status);
            continue;
        }
        if (timer->expired) continue;

        mox_trace_if(mox_trace_switches.Timer, kTimer, "timer expired");
        timer->expired = true;
        if (timer->periodic) {
            mox_trace_if(mox_trace_switches.Timer, kTimer, "reset periodic timer");
            // From the previous expiry, not from now: the rhythm survives slow callbacks.
            Advance(&timer->expiry_day, &timer->expiry_hundredths, timer->ticks);
            if (timer->ticks >= 1) timer->expired = false;
        }
        MoxTimerCallback callback = timer->callback;
        if (callback != nullptr) {
            in_callback = timer;
            free_after_callback = false;
        }
        mox_mutex_unlock(timer_list);
        mox_synch_set("time");
        if (callback != nullptr) callback(timer);
        mox_mutex_lock_by(timer_list, "tqe_thread (2)");
        if (callback != nullptr) {
            if (free_after_callback) mox_heap_free(mox_block_of(timer));
            in_callback = nullptr;
            free_after_callback = false;
            mox_cond_broadcast(callback_done);
        }
    }
    return 0;
}
