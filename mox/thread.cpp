// Mutexes, condition variables, the synch flag, the once-only initialiser and library threads,
// on pthreads.
//
// A library mutex is a recursive pthread mutex taken with a timed lock on the monotonic clock, so
// that a deadlock ends in the lock-state report instead of a hung program. A condition variable is
// a pthread condition on the monotonic clock; timed waits turn their absolute local expiry into the
// time remaining by the library's clock, so they follow the same clock as Today and TimeOfDay.
#include "mox/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mox/dump.h"
#include "mox/error.h"
#include "mox/mem.h"
#include "mox/text.h"
#include "mox/trace.h"

std::atomic<bool> mox_thread_list_locking{true};

struct MoxMutex {
    MoxMutex* next;                   // registry, newest first
    std::atomic<const char*> locker;  // the holder's text, null when not held
    std::atomic<bool> has_been_locked;
    char name[39];
    bool traced;
    std::atomic<bool> open;  // false once destroyed
    pthread_mutex_t lock;
};

struct MoxCond {
    MoxCond* next;  // every condition variable, newest first; they live as long as the process
    char name[39];
    std::atomic<std::int32_t> waiters;
    std::int32_t guard0;
    pthread_cond_t cond;
    std::int64_t guard1;
    std::int32_t init_status;  // 0, or the error that left cond unusable
    std::int64_t guard2;
    std::int64_t guard3;
};

namespace {

constexpr int kThread = MOX_CAT_THREAD;
constexpr int kSynch = MOX_CAT_SYNCH;

std::atomic<MoxMutex*> mutex_registry{nullptr};
std::atomic<MoxCond*> cond_registry{nullptr};
std::atomic<std::int32_t> lock_limit_ms{MOX_LOCK_LIMIT_MS};

// The global synchronisers.
MoxMutex* global_synchr = nullptr;
MoxMutex* startup_mutex = nullptr;
MoxMutex* synch_mutex = nullptr;
MoxCond* synch_cond = nullptr;
constexpr int kCommsPairs = 6;
MoxMutex* comms_mutex[kCommsPairs];
MoxCond* comms_cond[kCommsPairs];

int synch_flag = 0;  // guarded by synch_mutex

// Raised by asynchronous i/o completions; nothing in this program raises them.
std::atomic<bool> io_pending{false};
std::atomic<bool> io_complete[kCommsPairs];

std::atomic<bool> once_in_progress{false};
std::atomic<pid_t> once_owner{0};

// The live library threads, as walks report them. Kept apart from the thread blocks, which the
// heap may hand out again at any time, and guarded by a plain mutex that is never held while
// calling out, so a walk never meets the library's own locks in a different order.
struct LiveThread {
    std::int32_t os_id;
    std::int32_t id;
    char name[40];
};
// Library threads may still run while the process exits, so neither is ever destroyed.
std::mutex& thread_list_guard = *new std::mutex;
std::vector<LiveThread>& thread_list = *new std::vector<LiveThread>;
std::int32_t last_thread_id = 0;  // guarded by startup_mutex

std::atomic<bool> synch_ready{false};
std::mutex synch_setup_guard;
thread_local bool creating_synchronisers = false;

thread_local ThreadBlock* current_thread = nullptr;

std::atomic<int> refused_thread_start{0};  // test seam: the next start fails with this error

static_assert(sizeof(ThreadBlock) <= 88, "a thread block must fit the thread heap's payload");

bool Traced(const MoxMutex* mutex) { return mutex->traced && mox_trace_switches.Thread; }

// Set while this thread reports a lock failure. The report and the fatal error after it take
// the trace's own locks; should one of those be the lock that failed, a second report would wait
// on it again and again, one lock limit each, and the process would never end.
thread_local bool reporting_lock_failure = false;

// The end of the process for a lock that fails during the report: one line straight to the
// descriptor and the exit the fatal path would have made, without waiting on anything. mox_exit
// is not used: its notifications trace, which could need the very lock that failed, and its
// flush of every stream could wait on a thread stuck in a write.
[[noreturn]] void AbandonLockReport(const MoxMutex* mutex, const char* reason) {
    char line[160];
    int length = std::snprintf(line, sizeof line,
                               "ERR locking mutex <%s> %s while reporting a lock failure\n",
                               mutex->name, reason);
    if (length > static_cast<int>(sizeof line) - 1) length = static_cast<int>(sizeof line) - 1;
    if (length > 0) {
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(length));
        (void)ignored;
    }
    mox_exit_now();
}

// The lock-state report and the end of the process.
[[noreturn]] void ReportLockFailure(MoxMutex* mutex, int error) {
    const char* reason = error == ETIMEDOUT ? "lock timeout" : "inv handle";
    if (reporting_lock_failure) AbandonLockReport(mutex, reason);
    reporting_lock_failure = true;
    int id = mox_thread_id(nullptr);
    char line[160];
    std::snprintf(line, sizeof line, "ERR locking mutex <%s> %s", mutex->name, reason);
    mox_put_to_output(id, 0, line, 0);
    mox_put_to_output(id, 0, "Dumping Lock States", 0);
    for (MoxMutex* m = mutex_registry.load(std::memory_order_acquire); m != nullptr; m = m->next) {
        const char* locker = m->locker.load(std::memory_order_relaxed);
        char state[80];
        if (!m->has_been_locked.load(std::memory_order_relaxed)) {
            mox_text_copy(state, "free");
        } else if (locker != nullptr) {
            std::snprintf(state, sizeof state, "locked by %s", locker);
        } else {
            mox_text_copy(state, "locked");
        }
        std::snprintf(line, sizeof line, ".. <%s> trace=%c, id=%p, %s", m->name,
                      m->traced ? 'Y' : 'N', static_cast<void*>(&m->lock), state);
        mox_put_to_output(id, 0, line, 0);
    }
    mox_put_to_output(id, 0, "Dump Complete", 0);
    mox_fatal_lock(mutex->name, " OOPS ");
}

bool Intact(const MoxCond* cond) {
    return cond->guard0 == 0 && cond->guard1 == 0 && cond->guard2 == 0 && cond->guard3 == 0;
}

[[noreturn]] void ReportCorruption(const char* text) {
    mox_trace(-1, kThread, text);
    mox_dump_to_output(true);
    mox_exit(0);
}

// The common part of both waits. expiry_ms is the absolute expiry by the library's clock, or
// negative for an untimed wait.
std::int32_t Wait(MoxCond* cond, MoxMutex* mutex, std::int64_t expiry_ms) {
    bool timed = expiry_ms >= 0;
    timespec deadline{};
    if (timed) {
        std::int64_t remaining = expiry_ms - mox_clock_ms();
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        if (remaining < 4) return MOX_STS_TIMEOUT;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // The library's clock counts whole milliseconds: the part of the current one already
        // gone comes off the wait, which would otherwise end up to a millisecond late. Should
        // the second reading have crossed into the next millisecond, that part is small and the
        // wait ends late as before, never early.
        const std::int64_t wait_ns = remaining * 1000000 - real.tv_nsec % 1000000;  // > 3 ms
        const std::int64_t ns = deadline.tv_nsec + wait_ns % 1000000000;
        deadline.tv_sec += static_cast<time_t>(wait_ns / 1000000000 + ns / 1000000000);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    if (!Intact(cond)) {
        ReportCorruption(timed ? "pthread_cond_timedwait corruption B"
                               : "pthread_cond_timedwait corruption A");
    }
    if (cond->init_status != 0) return cond->init_status;
    if (!mutex->open.load(std::memory_order_relaxed)) return EINVAL;

    // The holder's text goes with the lock while another thread may hold it.
    const char* locker = mutex->locker.exchange(nullptr, std::memory_order_relaxed);
    cond->waiters.fetch_add(1, std::memory_order_relaxed);
    int rc = timed ? pthread_cond_timedwait(&cond->cond, &mutex->lock, &deadline)
                   : pthread_cond_wait(&cond->cond, &mutex->lock);
    cond->waiters.fetch_sub(1, std::memory_order_relaxed);
    mutex->locker.store(locker, std::memory_order_relaxed);
    mutex->has_been_locked.store(true, std::memory_order_relaxed);
    if (rc == ETIMEDOUT) return MOX_STS_TIMEOUT;
    return rc;
}

bool CheckWaitArguments(MoxCond* cond, MoxMutex* mutex, const char* reason) {
    if (cond == nullptr) {
        mox_trace_if(mox_trace_switches.Thread, kThread, "invalid cond-wait, no cond-var, %s",
                     reason ? reason : "");
        return false;
    }
    if (mutex == nullptr) {
        mox_trace_if(mox_trace_switches.Thread, kThread, "invalid cond-wait, no mutex, %s",
                     reason ? reason : "");
        return false;
    }
    return true;
}

void CreateSynchronisers() {
    global_synchr = mox_mutex_init("global synchr", true);
    startup_mutex = mox_mutex_init("startup mutex", true);
    synch_mutex = mox_mutex_init("synchr", true);
    synch_cond = mox_cond_init("synchr");
    for (int i = 0; i < kCommsPairs; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "comms %d io synchr", i);
        comms_mutex[i] = mox_mutex_init(name, true);
        comms_cond[i] = mox_cond_init(name);
    }
}

bool ValidThread(const ThreadBlock* handle) {
    return handle != nullptr && handle->self.load(std::memory_order_acquire) == handle &&
           handle->id.load(std::memory_order_acquire) != 0;
}

// Takes a zeroed thread block from the heap and fills it for a new thread.
ThreadBlock* TakeThreadBlock(const char* name, MoxThreadEntry entry, std::uint64_t word1,
                             std::uint64_t word2) {
    void* payload = nullptr;
    mox_heap_malloc(&mox_heap_thread, &payload);
    auto* block = new (payload) ThreadBlock{};
    mox_text_copy(block->name, MOX_THREAD_NAME_CHARS + 1, name);
    block->entry = entry;
    block->word1 = word1;
    block->word2 = word2;
    block->state.store(MOX_THREAD_CREATED);
    block->self.store(block, std::memory_order_release);
    return block;
}

// Marks a block ended and gives it back to the heap.
void ReleaseThreadBlock(ThreadBlock* block) {
    block->state.store(MOX_THREAD_ENDED);
    block->id.store(0, std::memory_order_release);
    block->self.store(nullptr, std::memory_order_release);
    mox_heap_free(mox_block_of(block));
}

void ListThread(std::int32_t os_id, std::int32_t id, const char* name) {
    LiveThread live{os_id, id, {}};
    mox_text_copy(live.name, name);
    std::lock_guard<std::mutex> hold(thread_list_guard);
    thread_list.push_back(live);
}

void UnlistThread(std::int32_t id) {
    std::lock_guard<std::mutex> hold(thread_list_guard);
    for (auto it = thread_list.begin(); it != thread_list.end(); ++it) {
        if (it->id == id) {
            thread_list.erase(it);
            break;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mutexes.

MoxMutex* mox_mutex_init(const char* name, bool traced) {
    if (name == nullptr) name = "";
    if (traced) mox_trace_if(mox_trace_switches.Thread, kThread, "init mutex %s", name);
    auto* mutex = new (mox_mem_grab(sizeof(MoxMutex))) MoxMutex{};
    mox_text_copy(mutex->name, name);
    mutex->traced = traced;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&mutex->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) {
        mox_trace_syserr(kThread, rc, "mox_mutex_init");
    } else {
        mutex->open.store(true);
    }
    MoxMutex* head = mutex_registry.load(std::memory_order_relaxed);
    do {
        mutex->next = head;
    } while (!mutex_registry.compare_exchange_weak(head, mutex, std::memory_order_release,
                                                   std::memory_order_relaxed));
    return mutex;
}

void mox_mutex_lock_by(MoxMutex* mutex, const char* locker) {
    if (mutex == nullptr) return;
    if (locker == nullptr) locker = "undefined";
    if (Traced(mutex)) mox_tracef(-1, kThread, "lock mutex %s %s", mutex->name, locker);
    if (!mutex->open.load(std::memory_order_relaxed)) ReportLockFailure(mutex, EINVAL);
#if defined(MOX_VISIBLE_LOCKS)
    // ThreadSanitizer takes a try-lock or a timed lock for one that cannot deadlock and leaves it
    // out of its lock-order graph; a plain lock goes in. These builds give up the lock limit.
    int rc = pthread_mutex_lock(&mutex->lock);
#else
    // A free mutex (the usual case) is taken without reading the clock for a deadline; that
    // reading would cost more than the lock itself.
    int rc = pthread_mutex_trylock(&mutex->lock);
    if (rc == EBUSY) {
        // On the monotonic clock: a step of the wall clock, or a suspend and resume, while the
        // lock is contended must not pass for a deadlock.
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        std::int32_t limit = lock_limit_ms.load(std::memory_order_relaxed);
        long ns = deadline.tv_nsec + static_cast<long>(limit % 1000) * 1000000;
        deadline.tv_sec += limit / 1000 + ns / 1000000000;
        deadline.tv_nsec = ns % 1000000000;
        rc = pthread_mutex_clocklock(&mutex->lock, CLOCK_MONOTONIC, &deadline);
    }
#endif
    if (rc != 0) ReportLockFailure(mutex, rc);
    mutex->has_been_locked.store(true, std::memory_order_relaxed);
    mutex->locker.store(locker, std::memory_order_relaxed);
}

void mox_mutex_lock(MoxMutex* mutex) { mox_mutex_lock_by(mutex, "undefined"); }

void mox_mutex_unlock(MoxMutex* mutex) {
    if (mutex == nullptr) return;
    if (Traced(mutex)) mox_tracef(-1, kThread, "unlock mutex %s", mutex->name);
    mutex->locker.store(nullptr, std::memory_order_relaxed);
    int rc =
        mutex->open.load(std::memory_order_relaxed) ? pthread_mutex_unlock(&mutex->lock) : EINVAL;
    if (rc != 0 && mutex->traced) {
        mox_tracef(-1, kThread, "mox_mutex_unlock %s", mutex->name);
        mox_trace_syserr(kThread, rc, "mox_mutex_unlock");
    }
}

void mox_mutex_destroy(MoxMutex* mutex) {
    if (mutex == nullptr) return;
    if (Traced(mutex)) mox_tracef(-1, kThread, "destroy mutex %s", mutex->name);
    if (mutex->open.exchange(false)) pthread_mutex_destroy(&mutex->lock);
}

std::int32_t mox_mutex_set_lock_limit_for_test(std::int32_t milliseconds) {
    return lock_limit_ms.exchange(milliseconds > 0 ? milliseconds : 1);
}

// ---------------------------------------------------------------------------------------------
// Condition variables.

MoxCond* mox_cond_init(const char* name) {
    if (name == nullptr) name = "";
    mox_trace_if(mox_trace_switches.Thread, kThread, "init cond var %s", name);
    auto* cond = new (mox_mem_grab(sizeof(MoxCond))) MoxCond{};
    mox_text_copy(cond->name, name);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    cond->init_status = pthread_cond_init(&cond->cond, &attributes);
    pthread_condattr_destroy(&attributes);
    if (!Intact(cond)) {
        mox_trace(-1, kThread, "pthread_cond_init corruption");
        mox_dump_to_output(true);
        mox_exit(0);
    }
    if (cond->init_status != 0) mox_trace_syserr(kThread, cond->init_status, "mox_cond_init");
    MoxCond* head = cond_registry.load(std::memory_order_relaxed);
    do {
        cond->next = head;
    } while (!cond_registry.compare_exchange_weak(head, cond, std::memory_order_release,
                                                  std::memory_order_relaxed));
    return cond;
}

void mox_cond_signal(MoxCond* cond) {
    if (cond == nullptr) return;
    mox_trace_if(mox_trace_switches.Thread, kThread, "signal cond var %s", cond->name);
    if (cond->init_status != 0) return;
    int rc = pthread_cond_signal(&cond->cond);
    if (rc != 0) mox_trace_syserr(kThread, rc, "mox_cond_signal");
}

void mox_cond_broadcast(MoxCond* cond) {
    if (cond == nullptr) return;
    mox_trace_if(mox_trace_switches.Thread, kThread, "broadcast cond var %s", cond->name);
    if (cond->init_status != 0) return;
    int rc = pthread_cond_broadcast(&cond->cond);
    if (rc != 0) mox_trace_syserr(kThread, rc, "mox_cond_broadcast");
}

std::int32_t mox_cond_wait(MoxCond* cond, MoxMutex* mutex, const char* reason) {
    if (!CheckWaitArguments(cond, mutex, reason)) return 0;
    mox_trace_if(mox_trace_switches.Thread, kThread, "wait for cond var %s %s", cond->name,
                 reason ? reason : "");
    std::int32_t rc = Wait(cond, mutex, -1);
    if (rc != 0) mox_tracef(-1, kThread, "wait, cond-wait error, %ld", static_cast<long>(rc));
    return rc;
}

std::int32_t mox_cond_timedwait(MoxCond* cond, MoxMutex* mutex, DayNumber day,
                                std::int32_t hundredths, const char* reason) {
    if (!CheckWaitArguments(cond, mutex, reason)) return 0;
    std::int64_t seconds =
        std::int64_t{day} * 86400 + hundredths / 100 - LocalOffset.load(std::memory_order_relaxed);
    mox_trace_if(mox_trace_switches.Thread, kThread,
                 "wait for timed cond var %s expiry time is %ld.%ld %s", cond->name,
                 static_cast<long>(seconds), static_cast<long>(hundredths % 100),
                 reason ? reason : "");
    std::int32_t rc = Wait(cond, mutex, seconds * 1000 + (hundredths % 100) * 10);
    mox_trace_if(mox_trace_switches.Thread, kThread, "wait for timed cond var finished %s",
                 reason ? reason : "");
    if (rc != 0 && rc != MOX_STS_TIMEOUT) {
        mox_tracef(-1, kThread, "wait, cond-timedwait error, %ld", static_cast<long>(rc));
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The synch flag and once-only initialisation.

void mox_synch_setup() {
    if (synch_ready.load(std::memory_order_acquire)) return;
    // Creating the synchronisers may trace, and a trace may ask for them again: that inner call
    // goes on with those that exist so far.
    if (creating_synchronisers) return;
    std::lock_guard<std::mutex> hold(synch_setup_guard);
    if (synch_ready.load(std::memory_order_acquire)) return;
    creating_synchronisers = true;
    CreateSynchronisers();
    creating_synchronisers = false;
    synch_ready.store(true, std::memory_order_release);
}

void mox_synch_init() {
    mox_trace_if(mox_trace_switches.Synch, kSynch, "init");
    mox_synch_setup();
}

void mox_synch_set(const char* reason) {
    mox_synch_setup();
    mox_trace_if(mox_trace_switches.Synch, kSynch, "set because %s", reason ? reason : "??");
    mox_mutex_lock_by(synch_mutex, "mox_synch_set");
    synch_flag = 1;
    mox_cond_signal(synch_cond);
    mox_mutex_unlock(synch_mutex);
}

void mox_synch_wait() {
    mox_synch_setup();
    mox_trace_if(mox_trace_switches.Synch, kSynch, "wait");
    mox_synch_io_complete();
    mox_mutex_lock_by(synch_mutex, "mox_synch_wait");
    while (synch_flag <= 0) mox_cond_wait(synch_cond, synch_mutex, "wait for synch flag");
    synch_flag = 0;
    mox_mutex_unlock(synch_mutex);
    mox_synch_io_complete();
    mox_trace_if(mox_trace_switches.Synch, kSynch, "wait complete");
}

void mox_synch_io_complete() {
    if (!io_pending.load()) return;
    mox_trace_if(mox_trace_switches.Synch, kSynch, "io complete");
    io_pending.store(false);
    for (int i = 0; i < kCommsPairs; ++i) {
        if (!io_complete[i].exchange(false)) continue;
        mox_mutex_lock_by(comms_mutex[i], "mox_synch_io_complete");
        mox_cond_broadcast(comms_cond[i]);
        mox_mutex_unlock(comms_mutex[i]);
    }
}

void mox_once(const char* /*name*/, MoxOnceFlag* done, void (*initialiser)()) {
    if (done->load(std::memory_order_acquire)) return;
    mox_synch_setup();
    pid_t self = gettid();
    if (once_in_progress.load() && once_owner.load() == self) {
        // An initialiser that needs another subsystem: already serialised by the outer call.
        if (!done->load(std::memory_order_acquire)) initialiser();
        done->store(true, std::memory_order_release);
        return;
    }
    mox_mutex_lock_by(global_synchr, "undefined");
    once_owner.store(self);
    once_in_progress.store(true);
    if (!done->load(std::memory_order_acquire)) initialiser();
    done->store(true, std::memory_order_release);
    once_in_progress.store(false);
    once_owner.store(0);
    mox_mutex_unlock(global_synchr);
}

void mox_global_lock(bool release) {
    mox_synch_setup();
    if (release) {
        mox_mutex_unlock(global_synchr);
    } else {
        mox_mutex_lock_by(global_synchr, "undefined");
    }
}

// ---------------------------------------------------------------------------------------------
// Threads.

std::int32_t mox_thread_create(const char* name, ThreadBlock** handle, MoxThreadEntry entry,
                               std::uint64_t word1, std::uint64_t word2) {
    if (name == nullptr || *name == '\0') name = "anonymous";
    mox_trace_if(mox_trace_switches.Thread, kThread, "create thread %.60s", name);
    mox_synch_setup();
    // The block is taken before "startup mutex" is locked: a first take sets the heaps up
    // through mox_once, and "global synchr" must never be waited for under "startup mutex".
    ThreadBlock* block = TakeThreadBlock(name, entry, word1, word2);
    mox_mutex_lock_by(startup_mutex, "mox_thread_create");

    std::int32_t result = 0;
    if (last_thread_id >= INT32_MAX) {
        result = MOX_ERR_TOO_MANY_THREADS;
    } else {
        block->id.store(++last_thread_id, std::memory_order_release);
    }
    if (handle) *handle = block;

    if (result == 0) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int refused = refused_thread_start.exchange(0);
        result =
            refused != 0 ? refused : pthread_create(&thread, &attributes, mox_actual_thread, block);
        pthread_attr_destroy(&attributes);
        if (result == 0) {
            mox_trace_if(mox_trace_switches.Thread, kThread, "... thread started ok");
            mox_mutex_unlock(startup_mutex);
            return 0;
        }
    }

    char text[64];
    if (result == EAGAIN) {
        mox_text_copy(text, "creation failed, EAGAIN");
        result = MOX_ERR_TOO_MANY_THREADS;
    } else if (result == ENOMEM) {
        mox_text_copy(text, "creation failed, ENOMEM");
        result = MOX_ERR_OUT_OF_MEMORY;
    } else {
        std::snprintf(text, sizeof text, "creation failed, sts %ld", static_cast<long>(result));
    }
    mox_trace_always(kThread, text);
    ReleaseThreadBlock(block);
    mox_mutex_unlock(startup_mutex);
    return result;
}

namespace {
// Run first in every library thread, so the program can prepare per-thread state (the crash
// handler's alternate signal stack) without the library knowing about it.
std::atomic<MoxThreadStartHook> thread_start_hook{nullptr};
}  // namespace

void mox_thread_set_start_hook(MoxThreadStartHook hook) { thread_start_hook.store(hook); }

void* mox_actual_thread(void* argument) {
    if (MoxThreadStartHook hook = thread_start_hook.load()) hook();
    auto* block = static_cast<ThreadBlock*>(argument);
    mox_trace_if(mox_trace_switches.Thread, kThread, "...actual thread, wait");
    // Returns once the creator has finished with the block.
    mox_mutex_lock_by(startup_mutex, "mox_actual_thread (startup)");
    mox_mutex_unlock(startup_mutex);

    current_thread = block;
    std::int32_t os_id = gettid();
    block->os_id.store(os_id, std::memory_order_release);
    std::int32_t id = block->id.load();
    ListThread(os_id, id, block->name);
    mox_trace_thread_add(os_id, id, block->name);
    mox_trace_if(mox_trace_switches.Thread, kThread, "Thread Startup %s", block->name);

    block->state.store(MOX_THREAD_RUNNING);
    int status = block->entry ? block->entry(block, block->word1) : 0;
    block->state.store(MOX_THREAD_RETURNED);

    mox_trace_if(mox_trace_switches.Thread, kThread, "Thread Exit (normal), %s, sts %d",
                 block->name, status);
    // Off the live list before the entry goes: a table rebuilt meanwhile then either finds the
    // thread gone or has entered it before the drop (see mox_thread_live).
    UnlistThread(id);
    mox_trace_thread_drop(id, block->name);
    current_thread = nullptr;
    ReleaseThreadBlock(block);
    mox_synch_set("thread termination");
    return nullptr;
}

std::int32_t mox_thread_state(ThreadBlock* handle) {
    return ValidThread(handle) ? handle->state.load() : MOX_THREAD_ENDED;
}

bool mox_thread_cancelled(ThreadBlock* handle) {
    if (handle == nullptr) {
        mox_trace_if(mox_trace_switches.Thread, kThread, "Thread Cancelled = TRUE, lost id ");
        return true;
    }
    if (handle->self.load(std::memory_order_acquire) != handle) {
        mox_trace_if(mox_trace_switches.Thread, kThread, "Thread Cancelled = TRUE, bad x-check, %s",
                     handle->name);
        return true;
    }
    if (handle->id.load(std::memory_order_acquire) == 0) {
        mox_trace_if(mox_trace_switches.Thread, kThread, "Thread Cancelled = TRUE, logical-id %s",
                     handle->name);
        return true;
    }
    if (handle->cancel.load() == 0) return false;
    mox_trace_if(mox_trace_switches.Thread, kThread, "Thread Cancelled %s", handle->name);
    return true;
}

std::int32_t mox_thread_id(ThreadBlock* handle) {
    if (handle == nullptr) return current_thread ? current_thread->id.load() : 0;
    return ValidThread(handle) ? handle->id.load() : 0;
}

const char* mox_thread_name(ThreadBlock* handle) {
    if (handle == nullptr) return current_thread ? current_thread->name : "anonymous";
    return ValidThread(handle) ? handle->name : "";
}

void mox_thread_refuse_next_start_for_test(int error) { refused_thread_start.store(error); }

bool mox_thread_live(std::int32_t logical_id) {
    std::lock_guard<std::mutex> hold(thread_list_guard);
    for (const LiveThread& entry : thread_list)
        if (entry.id == logical_id) return true;
    return false;
}

void mox_thread_walk(void (*visit)(std::int32_t os_id, std::int32_t logical_id, const char* name,
                                   void* context),
                     void* context) {
    bool locking = mox_thread_list_locking.load();
    if (locking) mox_global_lock(false);
    std::vector<LiveThread> live;
    {
        std::lock_guard<std::mutex> hold(thread_list_guard);
        live = thread_list;
    }
    for (const LiveThread& entry : live) visit(entry.os_id, entry.id, entry.name, context);
    if (locking) mox_global_lock(true);
}
