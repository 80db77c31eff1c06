// One-shot and periodic timers served by one timer thread ("Timer Thread"), and a sleep built
// on them. Times are ticks of a hundredth of a second; expiries are absolute local times (a
// DayNumber and hundredths since midnight), so a timer may run across midnight. Timers are for
// periods of less than a day.
//
// On expiry the timer thread raises the synch flag and then calls the timer's callback on the
// timer thread, without holding the timer list, so a callback may start, reset and stop timers.
// Callbacks run one after another: a slow one delays every other timer.
#pragma once

#include <cstdint>

#include "mox/date.h"
#include "mox/thread.h"

struct MoxTimer;

using MoxTimerCallback = void (*)(MoxTimer* timer);

// The "timer" heap's block type code.
inline constexpr std::int16_t MOX_TIMER_TYPE = 12326;

// Starts a timer expiring ticks hundredths from now; a periodic one re-arms itself at every
// expiry, ticks after the previous expiry (not after its callback ran). callback may be null.
// Returns null, starting nothing, when ticks is 0 or less.
MoxTimer* mox_timer_start(std::int32_t ticks, MoxTimerCallback callback, bool periodic);

// The worker of mox_timer_start (no check of ticks).
MoxTimer* local_timer_start(std::int32_t ticks, MoxTimerCallback callback, bool periodic);

// Stops the timer held in *timer and clears *timer. Returns whether it had expired (false for a
// running timer), or true when *timer holds no running timer. Once it returns, the timer's
// callback is not under way and never runs again: a callback under way on the timer thread is
// waited for (so the caller must hold nothing that callback needs), except when the callback
// stops its own timer.
bool mox_timer_stop(MoxTimer** timer);

// Re-arms a running timer to expire ticks from now (and, if periodic, every ticks after).
// Returns false for null or a stopped timer.
bool mox_timer_reset(MoxTimer* timer, std::int32_t ticks);

// Sleeps until ticks hundredths have passed; returns at once for 0 or less. Relies on the
// process synch flag: only one thread should sleep this way at a time.
void mox_timer_test(std::int32_t ticks);

// Reads a running or expired timer's expiry (local day and hundredths) and whether it has
// expired. Returns false, writing nothing, for null or a stopped timer.
bool mox_timer_expiry(MoxTimer* timer, DayNumber* day, std::int32_t* hundredths, bool* expired);

// The timer set-up: measures LocalOffset and starts the timer thread, once per process.
void mox_timer_setup();

// The timer thread's function.
int tqe_thread(ThreadBlock* self, std::uint64_t word1);
