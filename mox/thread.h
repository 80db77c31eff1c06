// Named recursive mutexes with a two-minute lock limit, condition variables, the process-wide
// synch flag, the once-only initialiser and the library's own threads.
//
// Every object carries a name for traces (category 50 "Thread", 47 "Synch") and for the
// lock-failure report. A lock not obtained within two minutes (on the monotonic clock) is a
// deadlock: the library prints "Dumping Lock States" with every mutex and ends the process.
// Builds with MOX_VISIBLE_LOCKS (ThreadSanitizer) take plain locks without that limit.
#pragma once

#include <atomic>
#include <cstdint>

#include "mox/date.h"
#include "mox/error.h"

// ---------------------------------------------------------------------------------------------
// Mutexes.

struct MoxMutex;  // lives until the process ends

inline constexpr std::int32_t MOX_LOCK_LIMIT_MS = 120000;  // the two-minute lock limit

// Whether this build enforces the lock limit (not with MOX_VISIBLE_LOCKS).
#if defined(MOX_VISIBLE_LOCKS)
inline constexpr bool MOX_LOCK_LIMIT_ENFORCED = false;
#else
inline constexpr bool MOX_LOCK_LIMIT_ENFORCED = true;
#endif

// Creates a recursive mutex; name cut to 38 characters. A traced mutex traces its init, lock,
// unlock and destroy while the Thread switch is on.
MoxMutex* mox_mutex_init(const char* name, bool traced = true);

// Locks (recursively: a holder may lock again and must unlock as often). locker is recorded for
// the lock-state report. A lock not obtained within the lock limit ends the process after the
// report. A null mutex: nothing.
void mox_mutex_lock_by(MoxMutex* mutex, const char* locker);

// mox_mutex_lock_by with the locker "undefined".
void mox_mutex_lock(MoxMutex* mutex);

// Releases one level of the caller's hold. A null mutex: nothing.
void mox_mutex_unlock(MoxMutex* mutex);

// Closes the mutex's lock; the record stays registered. Locking it afterwards ends the process
// with the lock-state report ("inv handle"); unlocking it is traced and otherwise ignored.
void mox_mutex_destroy(MoxMutex* mutex);

// Holds a library mutex for the length of a scope.
class MoxMutexLock {
public:
    explicit MoxMutexLock(MoxMutex* mutex, const char* locker = "undefined") : mutex_(mutex) {
        mox_mutex_lock_by(mutex_, locker);
    }
    ~MoxMutexLock() { mox_mutex_unlock(mutex_); }
    MoxMutexLock(const MoxMutexLock&) = delete;
    MoxMutexLock& operator=(const MoxMutexLock&) = delete;

private:
    MoxMutex* mutex_;
};

// Test seam: the lock limit in milliseconds (MOX_LOCK_LIMIT_MS unless a test shortens it so that
// the deadlock report can be seen in seconds). Returns the previous limit.
std::int32_t mox_mutex_set_lock_limit_for_test(std::int32_t milliseconds);

// ---------------------------------------------------------------------------------------------
// Condition variables, used with a library mutex that the caller holds once.

struct MoxCond;  // lives until the process ends

// Creates a condition variable; name cut to 38 characters.
MoxCond* mox_cond_init(const char* name);

// Wakes one waiter / every waiter. With no waiter the call is lost. Null: nothing.
void mox_cond_signal(MoxCond* cond);
void mox_cond_broadcast(MoxCond* cond);

// Waits until signalled: the mutex is released while waiting and held again on return. reason
// appears in the traces. Returns 0, or a platform error (traced). A missing cond or mutex is
// traced and returns at once. Callers re-test their condition: a wake-up may be spurious.
std::int32_t mox_cond_wait(MoxCond* cond, MoxMutex* mutex, const char* reason);

// Waits until signalled or until the absolute local time (day, hundredths since midnight) has
// passed. Returns 0 when signalled, MOX_STS_TIMEOUT (1460) on expiry (at once, with the mutex
// never released, when fewer than 4 ms remain), another value on a platform error. A missing
// cond or mutex is traced and returns 0. The mutex is held again on every return.
std::int32_t mox_cond_timedwait(MoxCond* cond, MoxMutex* mutex, DayNumber day,
                                std::int32_t hundredths, const char* reason);

// ---------------------------------------------------------------------------------------------
// The synch flag and the once-only initialiser.

// Raises the process-wide synch flag and wakes one waiter. reason appears in the trace.
void mox_synch_set(const char* reason);

// Waits until the synch flag is raised, then lowers it. Several raises before a wait count as
// one; a raise lets one waiter through.
void mox_synch_wait();

// Wakes the waiters of every comms pair whose completion flag is set.
void mox_synch_io_complete();

// Ensures that the global synchronisers exist and traces "init".
void mox_synch_init();

// Creates the global synchronisers once ("global synchr", "startup mutex", "synchr" and the six
// "comms %d io synchr" pairs).
void mox_synch_setup();

using MoxOnceFlag = std::atomic<bool>;

// Runs initialiser unless *done is set, then sets it; concurrent first users wait for the one
// that runs it (under "global synchr"), later users only read the flag. An initialiser may
// itself use mox_once (nested on the same thread). The name is for the reader only.
void mox_once(const char* name, MoxOnceFlag* done, void (*initialiser)());

// Locks "global synchr" (release false) or unlocks it (release true).
void mox_global_lock(bool release);

// ---------------------------------------------------------------------------------------------
// Threads.

inline constexpr std::int16_t MOX_THREAD_CREATED = 5;
inline constexpr std::int16_t MOX_THREAD_RUNNING = 8;
inline constexpr std::int16_t MOX_THREAD_RETURNED = 9;  // the entry function has returned
inline constexpr std::int16_t MOX_THREAD_ENDED = 4;

inline constexpr int MOX_THREAD_NAME_CHARS = 35;  // characters of a name a block keeps

struct ThreadBlock;

// A library thread's work: called with its block and user word 1; the result is traced.
using MoxThreadEntry = int (*)(ThreadBlock* self, std::uint64_t word1);

// The control block of a library thread (the payload of a "thread" heap block). Fields that
// change while the thread runs are atomics so that any thread may read them.
struct ThreadBlock {
    std::atomic<ThreadBlock*> self;  // this block while valid, null once the thread has ended
    char name[40];                   // at most MOX_THREAD_NAME_CHARS characters
    MoxThreadEntry entry;
    std::uint64_t word1;               // passed to entry
    std::uint64_t word2;               // stored only
    std::atomic<std::uint8_t> cancel;  // tested by mox_thread_cancelled
    std::atomic<std::int16_t> state;   // MOX_THREAD_...
    std::atomic<std::int32_t> id;      // logical id 1, 2, 3 ...; 0 once ended
    std::atomic<std::int32_t> os_id;   // the kernel's thread id, set by the thread itself
};

// The "thread" heap's block type code.
inline constexpr std::int16_t MOX_THREAD_TYPE = 12324;

// A function every library thread runs first, before its entry (nullptr: none). Installed once
// at start-up, before the first thread is created.
using MoxThreadStartHook = void (*)();
void mox_thread_set_start_hook(MoxThreadStartHook hook);

// Starts a library thread running entry(block, word1). An empty or null name becomes
// "anonymous". *handle receives the block (also when the start then fails). Returns 0, or
// 10132 (too many threads / EAGAIN), 10112 (out of memory) or the platform's error number.
std::int32_t mox_thread_create(const char* name, ThreadBlock** handle, MoxThreadEntry entry,
                               std::uint64_t word1, std::uint64_t word2);

// Test seam: the next mox_thread_create finds its platform thread refused with that error
// number (EAGAIN, ENOMEM ...), as when the system is out of threads or memory; 0: none.
void mox_thread_refuse_next_start_for_test(int error);

// The state of a valid handle (MOX_THREAD_...), else MOX_THREAD_ENDED.
std::int32_t mox_thread_state(ThreadBlock* handle);

// True when the thread should stop: the handle is invalid or a cancel was requested.
bool mox_thread_cancelled(ThreadBlock* handle);

// The logical id of a thread (of the calling thread for null); 0 for a thread the library did
// not create or an invalid handle.
std::int32_t mox_thread_id(ThreadBlock* handle = nullptr);

// The name of a thread (of the calling thread for null); "anonymous" for a calling thread the
// library did not create; "" for an invalid handle.
const char* mox_thread_name(ThreadBlock* handle = nullptr);

// The trampoline every library thread runs first (block as its argument).
void* mox_actual_thread(void* block);

// Calls visit for every live library thread (OS id, logical id, name), holding "global synchr"
// while the thread-list locking switch is on.
void mox_thread_walk(void (*visit)(std::int32_t os_id, std::int32_t logical_id, const char* name,
                                   void* context),
                     void* context);

// True while the library thread of that logical id runs: from before it enters itself in the
// event log's thread table until before it drops its entry.
bool mox_thread_live(std::int32_t logical_id);

// The thread-list locking switch (on at start): whether walks of the thread list hold
// "global synchr". The application turns it off at start-up and before starting its listener.
extern std::atomic<bool> mox_thread_list_locking;
