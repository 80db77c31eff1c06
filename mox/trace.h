// The trace facility: short texts tagged with a thread id and a category, kept in a ring of
// fixed-size event records inside the named shared section "STANDALONE_EVENTS" (the event
// log) and handed, as formatted lines, to one output handler that the application may install.
//
// Tracing costs nothing but a switch test while nobody listens: every library area traces its
// ordinary lines only while its switch in mox_trace_switches is on, e.g.
//     if (mox_trace_switches.Tcp) mox_trace(-1, MOX_CAT_TCP, "listening");
// or, with formatting, mox_trace_if(mox_trace_switches.Tcp, MOX_CAT_TCP, "port %d", port).
#pragma once

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Categories. 0 to 31 belong to the application; the library's own are below. Numbers above 63
// have no label and are printed as a number.

inline constexpr int MOX_CAT_NONE = 0;
inline constexpr int MOX_CAT_IPC = 32;     // "Ipc"    mailslot messages
inline constexpr int MOX_CAT_SESS = 33;    // "Sess"   the exit notification
inline constexpr int MOX_CAT_FIO = 34;     // "Fio"
inline constexpr int MOX_CAT_LLFIO = 35;   // "Llfio"  file operations
inline constexpr int MOX_CAT_FM = 36;      // "fm"
inline constexpr int MOX_CAT_FM2 = 37;     // "fm2"
inline constexpr int MOX_CAT_CMDS = 40;    // "Cmds"   command-line parser
inline constexpr int MOX_CAT_PRC = 41;     // "Prc"    program path lookup
inline constexpr int MOX_CAT_NET = 42;     // "Net"
inline constexpr int MOX_CAT_MEM = 43;     // "Mem"    mapped memory sections
inline constexpr int MOX_CAT_BRO = 44;     // "Bro"
inline constexpr int MOX_CAT_LOCKS = 45;   // "Locks"
inline constexpr int MOX_CAT_TCP = 46;     // "Tcp"    TCP sockets
inline constexpr int MOX_CAT_SYNCH = 47;   // "Synch"  the synch flag
inline constexpr int MOX_CAT_HEAP = 48;    // "Heap"   heaps and message buffers
inline constexpr int MOX_CAT_MAP = 49;     // "Map"
inline constexpr int MOX_CAT_THREAD = 50;  // "Thread" mutexes, condition variables, threads
inline constexpr int MOX_CAT_TIMER = 51;   // "Timer"  timers
inline constexpr int MOX_CAT_MRDB = 52;    // "Mrdb"
inline constexpr int MOX_CATEGORY_SLOTS = 64;

// Where the event lock was taken; recorded with its holder and shown in the event dump.
inline constexpr int MOX_LOCN_DIAGS_INIT = 1;
inline constexpr int MOX_LOCN_DUMP = 2;
inline constexpr int MOX_LOCN_TRACE_ERROR = 3;
inline constexpr int MOX_LOCN_TRACE = 4;
inline constexpr int MOX_LOCN_TRACE_ALWAYS = 5;
inline constexpr int MOX_LOCN_TRACE_SYSERR = 6;

// ---------------------------------------------------------------------------------------------
// Switches and flags.

// A process-wide boolean that any thread may read or set without a lock. Reads and writes are
// relaxed atomics: on x86 a plain load, so the test in front of a trace stays under a
// nanosecond, and concurrent use is still well defined.
class MoxFlag {
public:
    constexpr MoxFlag() noexcept = default;
    MoxFlag(const MoxFlag&) = delete;
    MoxFlag& operator=(const MoxFlag&) = delete;

    operator bool() const noexcept { return on_.load(std::memory_order_relaxed); }
    MoxFlag& operator=(bool on) noexcept {
        on_.store(on, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<bool> on_{false};
};

// One switch per library area, all off at start. Only the application's Tcp switch is ever
// turned on in this program; the library turns some of them off for the length of a trace so
// that the operations a trace uses do not trace themselves.
struct MoxTraceSwitches {
    MoxFlag Ipc, Sess, Llfio, fm, fm2, Cmds, Prc, Mem, Tcp, Heap, Map, Timer, Synch, Thread;
};
extern MoxTraceSwitches mox_trace_switches;

// Turns off, for its lifetime, the switches of the areas that a trace or a dump passes through
// (Ipc, fm, fm2, Mem, Heap, Synch, Thread), so that those do not trace themselves, and restores
// them afterwards. Used only while the event lock is held, so that two never interleave.
class MoxQuietSwitches {
public:
    MoxQuietSwitches() noexcept {
        for (int at = 0; at < kCount; ++at) {
            saved_[at] = mox_trace_switches.*kQuiet[at];
            mox_trace_switches.*kQuiet[at] = false;
        }
    }
    ~MoxQuietSwitches() {
        for (int at = 0; at < kCount; ++at) mox_trace_switches.*kQuiet[at] = saved_[at];
    }
    MoxQuietSwitches(const MoxQuietSwitches&) = delete;
    MoxQuietSwitches& operator=(const MoxQuietSwitches&) = delete;

private:
    static constexpr int kCount = 7;
    static constexpr MoxFlag MoxTraceSwitches::*kQuiet[kCount] = {
        &MoxTraceSwitches::Ipc,   &MoxTraceSwitches::fm,   &MoxTraceSwitches::fm2,
        &MoxTraceSwitches::Mem,   &MoxTraceSwitches::Heap, &MoxTraceSwitches::Synch,
        &MoxTraceSwitches::Thread};
    bool saved_[kCount];
};

// True while the event log is to be written: set by mox_diags_init, cleared by the crash handler
// so that the exit-time dump does not run after its own.
extern MoxFlag mox_events_enabled;

// The output handler receives one writable line (carriage return, time, id, label, text and
// line feed, or a continuation line) and its length without the terminating NUL. It may change
// the buffer up to and including the NUL. It runs under the "Event OpLog" mutex: it must not
// trace.
using MoxOutputHandler = void (*)(char* line, int length);

// ---------------------------------------------------------------------------------------------
// The layout of the diagnostics section, native byte order. Nothing outside the library reads it,
// but the sizes are fixed so that dumps of any build read alike.

inline constexpr int MOX_EVENT_MAGIC = 12501;
inline constexpr int MOX_EVENT_TEXT_MAX = 100;  // characters of text per event record
inline constexpr int MOX_THREAD_NAME_MAX = 45;  // characters of a thread table name
inline constexpr int MOX_DIAGS_TABLE_A_ENTRIES = 20;
inline constexpr int MOX_DIAGS_TABLE_B_ENTRIES = 36;
inline constexpr int MOX_DIAGS_MAX_SLOTS = 10000;  // most event and thread slots
inline constexpr const char* MOX_DIAGS_SECTION_NAME = "STANDALONE_EVENTS";
inline constexpr const char* MOX_VERSION = "2.1-1";

struct DiagsBlock {
    std::int32_t process_slot;
    std::int32_t reserved;
    std::int16_t process_type;
    char pad1[2];
    char process_name[24];
    std::int32_t created;        // hundredths of a second since local midnight
    std::int32_t table_a_count;  // 20
    std::int32_t table_b_count;  // 36
    char spare[40];
};

struct DiagsTableA {
    char bytes[64];
};

struct DiagsTableB {
    char bytes[32];
};

struct DiagsHeader {
    std::int32_t thread_slots;     // capacity of the thread table
    std::int32_t thread_count;     // entries in use
    std::int32_t header_size;      // sizeof(DiagsHeader)
    std::uint8_t thread_overflow;  // 1 once a thread found the table full
    char pad1[3];
    std::int32_t next_event;     // slot of the next record, 1 .. event_slots - 1
    std::int32_t event_slots;    // ring slots including the unused slot 0
    std::int32_t events_offset;  // from the start of this header to the ring
    char category_labels[MOX_CATEGORY_SLOTS][13];
    std::int32_t locked_by;      // logical id of the event lock's holder, -1 when free
    std::int16_t lock_location;  // MOX_LOCN_..., 0 when free
    char pad2[2];
};

struct TraceThreadEntry {
    std::int32_t os_id;
    std::int32_t logical_id;
    char name[MOX_THREAD_NAME_MAX + 1];
    char pad[2];
};

struct EventRecord {
    std::int32_t magic;     // MOX_EVENT_MAGIC; anything else means the ring is damaged
    std::int32_t in_use;    // 0 or 1
    std::int32_t category;  // 0 in continuation records
    std::int32_t thread_id;
    std::int32_t time;    // hundredths since local midnight; 0 in continuation records
    std::int16_t length;  // 0 .. MOX_EVENT_TEXT_MAX
    char text[MOX_EVENT_TEXT_MAX + 2];
};

static_assert(sizeof(DiagsBlock) == 88);
static_assert(sizeof(DiagsTableA) == 64);
static_assert(sizeof(DiagsTableB) == 32);
static_assert(sizeof(DiagsHeader) == 868);
static_assert(sizeof(TraceThreadEntry) == 56);
static_assert(sizeof(EventRecord) == 124);

// ---------------------------------------------------------------------------------------------
// Trace entry points. A negative thread id means the calling thread (its logical id, 0 for a
// thread the library did not create). Texts are C strings.

// The ordinary trace: into the event log when it is on; to the output handler when one is
// installed or when the trace could not be stored.
void mox_trace(int thread_id, int category, const char* text);

// mox_trace with a printf format, cut to 1000 characters.
void mox_tracef(int thread_id, int category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats and traces only when the switch is on; the switch test is inline.
template <typename... Args>
inline void mox_trace_if(const MoxFlag& on, int category, const char* format, Args... args) {
    if (on) [[unlikely]] {
        if constexpr (sizeof...(Args) == 0) {
            mox_trace(-1, category, format);  // a plain text: nothing to format
        } else {
            mox_tracef(-1, category, format, args...);
        }
    }
}

// Used by the error reports: into the event log; to the handler only when one is installed or
// force_output is set.
void mox_trace_error(int category, const char* text, bool force_output);

// Failures that must be seen: into the event log and always to output.
void mox_trace_always(int category, const char* text);

// "<context>-<text of the platform error>" (no prefix for a null context), always to output.
void mox_trace_syserr(int category, long error, const char* context);

// Formats one output line and hands it to the handler (nothing when none is installed); text
// beyond 100 characters follows in continuation lines of eight blanks. A length of 0 means the
// string length. A negative category prints neither time, id nor label.
void mox_put_to_output(int thread_id, int category, const char* text, int length);

// Installs the output handler, or removes it when given null.
void mox_trace_handler(MoxOutputHandler handler);

// Hands a ready-made text (one or more whole lines, length without the NUL) to the output
// handler as it stands. Returns false, doing nothing, when no handler is installed.
bool mox_output_text(char* text, int length);

// The label of a category: eight characters, a number for categories outside 0 .. 63.
// Writes at most size - 1 characters into out and terminates it.
void mox_category_label(int category, char* out, int size);

// ---------------------------------------------------------------------------------------------
// The thread table of the section, kept by the library's thread trampoline.

// Enters (or, for a logical id already present, renames) a thread; the name is cut to 45
// characters. A full table sets thread_overflow instead.
void mox_trace_thread_add(int os_id, int logical_id, const char* name);

// Removes the thread with that logical id; the name is not used.
void mox_trace_thread_drop(int logical_id, const char* name);

// Enters every live library thread; a thread that ends during the walk is left out, never
// entered after it has dropped its entry.
void mox_trace_thread_all();

// ---------------------------------------------------------------------------------------------
// The event log.

// Configures the event log. event_count > 0 gives event_count + 1 ring slots (at most 10000);
// 0 or less removes the log. thread_slots: 0 or less gives 25, 1 .. 5 gives 5, at most 10000.
// The section is kept while the slot counts stay, re-created when they change. refresh > 0
// re-stamps the diagnostics block of a kept section. The first call registers the exit dump.
void mox_diags_init(int event_count, int thread_slots, int refresh);

// The event lock (recursive). location is one of MOX_LOCN_...; a thread that already holds the
// lock takes it again without changing the recorded holder. Releasing a lock recorded for
// another thread ends the process.
void mox_events_lock(int thread_id, int location);
void mox_events_unlock(int thread_id, int location);

// Writes the records of one trace into the ring: pieces of 100 characters, the first with the
// category and the time, the rest with category 0 and time 0. The caller holds the event lock.
void mox_event_append(int thread_id, int category, const char* text, int length);

// The section's header while the section exists, else null. Read it under the event lock.
DiagsHeader* mox_diags_header();

// The ring slot of the section (0 .. event_slots - 1), else null. Read it under the event lock.
EventRecord* mox_event_slot(int slot);

// The ring's and the thread table's sizes as this process made them (0 and 0 without a
// section): the header's copies in the file are not to be trusted for bounds.
void mox_diags_bounds(int* event_slots, int* thread_slots);

// Calls visit for every entry of the thread table in table order (ascending logical id), under
// the "Event Header" mutex; visit must not trace. Nothing when there is no section.
void mox_trace_thread_each(void (*visit)(const TraceThreadEntry& entry, void* context),
                           void* context);

// The thread table as it stands, read without its mutex, or null when there is no section: for
// a fault handler only, which must not wait on a lock the faulting code may hold.
const TraceThreadEntry* mox_trace_thread_table();

// The dump banner, "MOX v2.1-1 Trace Dump" while a section exists, empty otherwise.
const char* mox_diags_banner();

// True once the facility has set itself up (its mutexes exist).
bool mox_diags_ready();
