// The trace facility and the event log in the diagnostics section.
//
// Locks, outermost first: "global synchr" (a once-only initialiser may trace; the thread walk
// enters every thread), "Event Log" (the ring, the header's lock fields, the section pointers),
// then "Event Header" (the thread table; also taken when the section pointers change, so that the
// thread table is never written through a stale pointer). The section calls take "Memory FCB"
// under "Event Log" but never under "Event Header", and "global synchr" is never waited for under
// either: the facility's set-up does every set-up they need first. "Event OpLog" guards the
// output handler and is never held together with the other two.
#include "mox/trace.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/date.h"
#include "mox/dump.h"
#include "mox/error.h"
#include "mox/file.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/timer.h"

MoxTraceSwitches mox_trace_switches;
MoxFlag mox_events_enabled;

namespace {

constexpr int kBlockOffset = 0;
constexpr int kTableAOffset = kBlockOffset + static_cast<int>(sizeof(DiagsBlock));
constexpr int kTableBOffset =
    kTableAOffset + MOX_DIAGS_TABLE_A_ENTRIES * static_cast<int>(sizeof(DiagsTableA));
constexpr int kHeaderOffset =
    kTableBOffset + MOX_DIAGS_TABLE_B_ENTRIES * static_cast<int>(sizeof(DiagsTableB));
static_assert(kHeaderOffset == 2520);
static_assert(kHeaderOffset % alignof(DiagsHeader) == 0);

constexpr int kHeaderSize = static_cast<int>(sizeof(DiagsHeader));
constexpr int kThreadEntrySize = static_cast<int>(sizeof(TraceThreadEntry));
constexpr int kEventSize = static_cast<int>(sizeof(EventRecord));
constexpr int kDefaultThreadSlots = 25;
constexpr int kFewestThreadSlots = 5;
constexpr int kCreateAttempts = 3;
constexpr int kCreateRetryTicks = 50;

// The library's own category labels; every other slot shows its number.
struct NamedCategory {
    int number;
    const char* name;
};
constexpr NamedCategory kNamedCategories[] = {
    {MOX_CAT_IPC, "Ipc"},     {MOX_CAT_SESS, "Sess"},     {MOX_CAT_FIO, "Fio"},
    {MOX_CAT_LLFIO, "Llfio"}, {MOX_CAT_FM, "fm"},         {MOX_CAT_FM2, "fm2"},
    {MOX_CAT_CMDS, "Cmds"},   {MOX_CAT_PRC, "Prc"},       {MOX_CAT_NET, "Net"},
    {MOX_CAT_MEM, "Mem"},     {MOX_CAT_BRO, "Bro"},       {MOX_CAT_LOCKS, "Locks"},
    {MOX_CAT_TCP, "Tcp"},     {MOX_CAT_SYNCH, "Synch"},   {MOX_CAT_HEAP, "Heap"},
    {MOX_CAT_MAP, "Map"},     {MOX_CAT_THREAD, "Thread"}, {MOX_CAT_TIMER, "Timer"},
    {MOX_CAT_MRDB, "Mrdb"},
};

// The section as this process sees it. Changed only with both "Event Log" and "Event Header"
// held, so either lock is enough to read it.
struct Section {
    MoxMemRange range;
    DiagsBlock* block = nullptr;
    DiagsTableA* table_a = nullptr;
    DiagsTableB* table_b = nullptr;
    DiagsHeader* header = nullptr;
    TraceThreadEntry* threads = nullptr;
    EventRecord* ring = nullptr;
    // The sizes of the ring and the thread table as this process made them. The copies in the
    // file are for readers of the dump only: whoever can write the file could change them.
    int event_slots = 0;
    int thread_slots = 0;
};

MoxOnceFlag g_setup_done{false};
MoxMutex* g_event_log = nullptr;
MoxMutex* g_event_oplog = nullptr;
MoxMutex* g_event_header = nullptr;

DiagsHeader g_header_copy;  // built at set-up, copied into every new section
Section g_section;
char g_banner[40];
bool g_refresh_enabled = false;

// The event lock's holder. The owner marker and depth track the real (recursive) hold, so that
// a nested acquisition can never leave the lock taken; the recorded id and location are what
// the section header and the dumps show.
thread_local char tl_thread_marker;
std::atomic<const void*> g_lock_owner{nullptr};
int g_lock_depth = 0;
std::atomic<int> g_locked_by{-1};
std::atomic<int> g_lock_location{0};

std::atomic<MoxOutputHandler> g_handler{nullptr};
std::atomic<bool> g_first_init{true};

// Writes the eight-character label of a category (a number for one without a name).
void format_label(int category, char (&out)[13]) {
    if (category == 0) {
        std::memcpy(out, "        ", 9);
        return;
    }
    for (const NamedCategory& named : kNamedCategories) {
        if (named.number == category) {
            std::snprintf(out, sizeof out, "%-8s", named.name);
            return;
        }
    }
    std::snprintf(out, sizeof out, "%-8d", category);
}

void diags_setup() {
    g_event_log = mox_mutex_init("Event Log", false);
    g_event_oplog = mox_mutex_init("Event OpLog", false);
    g_event_header = mox_mutex_init("Event Header", false);
    // The section calls run under "Event Log" and must not meet the once-only initialiser's
    // lock there: a once-only initialiser holding it may trace, which takes "Event Log".
    mox_mem_init();
    std::memset(&g_header_copy, 0, sizeof g_header_copy);
    for (int category = 0; category < MOX_CATEGORY_SLOTS; ++category) {
        format_label(category, g_header_copy.category_labels[category]);
    }
    g_header_copy.locked_by = -1;
    // The first time query starts the timer subsystem; doing it here keeps that (and the thread
    // it creates) out of the first trace, which may hold the event lock.
    (void)TimeOfDay();
}

inline void ensure_setup() {
    if (!g_setup_done.load(std::memory_order_acquire))
        mox_once("diags", &g_setup_done, diags_setup);
}

// A plain call of the C library's copy: inlined, the compiler turns the short copies of a trace
// into a string instruction that is slow to start and costs most of a record.
#if defined(__clang__)
#define MOX_NOT_INLINED __attribute__((noinline))
#else
#define MOX_NOT_INLINED __attribute__((noipa))
#endif
MOX_NOT_INLINED void copy_text(char* to, const char* from, std::size_t length) {
    std::memcpy(to, from, length);
}

bool nobody_listens() {
    return !mox_events_enabled && g_handler.load(std::memory_order_relaxed) == nullptr;
}

// The common path of mox_trace and its variants. Returns whether the text went into the ring.
bool store_trace(int thread_id, int category, const char* text, int length, int location) {
    mox_events_lock(thread_id, location);
    bool stored = false;
    {
        MoxQuietSwitches quiet;
        if (mox_events_enabled && g_section.header != nullptr) {
            mox_event_append(thread_id, category, text, length);
            stored = true;
        }
    }
    mox_events_unlock(thread_id, location);
    return stored;
}

int text_length(const char* text) {
    std::size_t length = std::strlen(text);
    return length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
}

// Calls the handler with one line; the caller holds "Event OpLog".
void hand_over(char* line, int length) {
    MoxOutputHandler handler = g_handler.load(std::memory_order_relaxed);
    if (handler != nullptr) handler(line, length);
}

void forget_section() {
    MoxMemRange range;
    {
        // A thread entering itself must not write into the view while it goes. The view is
        // released after "Event Header": the section calls take "Memory FCB", which must never
        // wait under it (the thread walk holds "global synchr" around "Event Header").
        MoxMutexLock table(g_event_header, "mox_diags_init");
        range = g_section.range;
        g_section = Section{};
    }
    // The view must go before the name can be mapped again in this process.
    mox_mem_unmap(&range);
    mox_mem_detach_system_section(MOX_DIAGS_SECTION_NAME, true);
    g_banner[0] = '\0';
}

void stamp_block(DiagsBlock* block, DiagsTableA* table_a) {
    std::memset(block, 0, sizeof *block);
    block->created = TimeOfDay();
    block->table_a_count = MOX_DIAGS_TABLE_A_ENTRIES;
    block->table_b_count = MOX_DIAGS_TABLE_B_ENTRIES;
    std::memset(table_a, 0, MOX_DIAGS_TABLE_A_ENTRIES * sizeof(DiagsTableA));
}

// Creates and fills the section for the slot counts; returns 0 or the last attempt's status.
int create_section(int event_slots, int thread_slots) {
    g_header_copy.thread_slots = thread_slots;
    g_header_copy.thread_count = 0;
    g_header_copy.header_size = kHeaderSize;
    g_header_copy.thread_overflow = 0;
    g_header_copy.next_event = 1;
    g_header_copy.event_slots = event_slots;
    g_header_copy.events_offset = kHeaderSize + kThreadEntrySize * thread_slots;
    const long total = kHeaderOffset + g_header_copy.events_offset + long{kEventSize} * event_slots;
    const int pages = static_cast<int>(total / MOX_MEM_PAGE) + 1;
    std::snprintf(g_banner, sizeof g_banner, "MOX v%s Trace Dump", MOX_VERSION);

    MoxMemRange range;
    int status = 0;
    for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
        status = mox_mem_create_system_section(&range, MOX_DIAGS_SECTION_NAME, pages);
        if (status == 0) break;
        if (attempt < kCreateAttempts) mox_timer_test(kCreateRetryTicks);
    }
    if (status != 0) {
        g_banner[0] = '\0';
        return status;
    }
    // Never expected (the platform maps what it is asked for), but the layout must fit.
    if (range.last - range.first + 1 < total) {
        mox_mem_unmap(&range);
        mox_mem_detach_system_section(MOX_DIAGS_SECTION_NAME, true);
        g_banner[0] = '\0';
        return 2;
    }

    char* base = range.first;
    Section section;
    section.range = range;
    section.block = reinterpret_cast<DiagsBlock*>(base + kBlockOffset);
    section.table_a = reinterpret_cast<DiagsTableA*>(base + kTableAOffset);
    section.table_b = reinterpret_cast<DiagsTableB*>(base + kTableBOffset);
    section.header = reinterpret_cast<DiagsHeader*>(base + kHeaderOffset);
    section.threads = reinterpret_cast<TraceThreadEntry*>(base + kHeaderOffset + kHeaderSize);
    section.ring =
        reinterpret_cast<EventRecord*>(base + kHeaderOffset + g_header_copy.events_offset);
    section.event_slots = event_slots;
    section.thread_slots = thread_slots;

    stamp_block(section.block, section.table_a);
    std::memset(section.table_b, 0, MOX_DIAGS_TABLE_B_ENTRIES * sizeof(DiagsTableB));
    std::memset(section.threads, 0, std::size_t(thread_slots) * sizeof(TraceThreadEntry));
    for (int slot = 0; slot < event_slots; ++slot) {
        std::memset(&section.ring[slot], 0, sizeof(EventRecord));
        section.ring[slot].magic = MOX_EVENT_MAGIC;
    }
    g_header_copy.locked_by = g_locked_by.load(std::memory_order_relaxed);
    g_header_copy.lock_location =
        static_cast<std::int16_t>(g_lock_location.load(std::memory_order_relaxed));
    std::memcpy(section.header, &g_header_copy, sizeof g_header_copy);

    MoxMutexLock table(g_event_header, "mox_diags_init");
    g_section = section;
    return 0;
}

// Enters a thread in the table; a thread from a walk only while it still runs. A thread ends by
// leaving the live list and then dropping its entry, and the check is made under "Event Header":
// a thread that ended after the walk had seen it is either found gone here or drops the entry
// after us, never entered after its drop.
// The thread table's count as the file holds it, held to the table this process made.
int ThreadCount(const DiagsHeader& header) {
    const int count = header.thread_count;
    return count < 0 ? 0 : count > g_section.thread_slots ? g_section.thread_slots : count;
}

void add_thread(int os_id, int logical_id, const char* name, bool walked) {
    ensure_setup();
    MoxMutexLock table(g_event_header, "mox_trace_thread_add");
    DiagsHeader* header = g_section.header;
    if (header == nullptr) return;
    if (walked && !mox_thread_live(logical_id)) return;
    TraceThreadEntry* entries = g_section.threads;
    const int count = ThreadCount(*header);
    int at = 0;
    while (at < count && entries[at].logical_id < logical_id) ++at;
    if (at < count && entries[at].logical_id == logical_id) {
        entries[at].os_id = os_id;
        mox_text_copy(entries[at].name, name);
        return;
    }
    if (count >= g_section.thread_slots) {
        header->thread_overflow = 1;
        return;
    }
    std::memmove(&entries[at + 1], &entries[at],
                 std::size_t(count - at) * sizeof(TraceThreadEntry));
    std::memset(&entries[at], 0, sizeof(TraceThreadEntry));
    entries[at].os_id = os_id;
    entries[at].logical_id = logical_id;
    mox_text_copy(entries[at].name, name);
    header->thread_count = count + 1;
}

void add_walked_thread(std::int32_t os_id, std::int32_t logical_id, const char* name, void*) {
    add_thread(os_id, logical_id, name, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Trace entry points.

void mox_trace(int thread_id, int category, const char* text) {
    if (nobody_listens()) return;
    if (text == nullptr) text = "";
    const int length = text_length(text);
    if (thread_id < 0) thread_id = mox_thread_id();
    const bool stored = store_trace(thread_id, category, text, length, MOX_LOCN_TRACE);
    if (!stored || g_handler.load(std::memory_order_relaxed) != nullptr) {
        mox_put_to_output(thread_id, category, text, length);
    }
}

void mox_tracef(int thread_id, int category, const char* format, ...) {
    if (nobody_listens()) return;
    char text[1001];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    mox_trace(thread_id, category, text);
}

void mox_trace_error(int category, const char* text, bool force_output) {
    if (nobody_listens()) return;
    if (text == nullptr) text = "";
    const int length = text_length(text);
    const int thread_id = mox_thread_id();
    store_trace(thread_id, category, text, length, MOX_LOCN_TRACE_ERROR);
    if (force_output || g_handler.load(std::memory_order_relaxed) != nullptr) {
        mox_put_to_output(thread_id, category, text, length);
    }
}

void mox_trace_always(int category, const char* text) {
    if (nobody_listens()) return;
    if (text == nullptr) text = "";
    const int length = text_length(text);
    const int thread_id = mox_thread_id();
    store_trace(thread_id, category, text, length, MOX_LOCN_TRACE_ALWAYS);
    mox_put_to_output(thread_id, category, text, length);
}

void mox_trace_syserr(int category, long error, const char* context) {
    if (nobody_listens()) return;
    char error_text[MOX_ERROR_TEXT_SIZE];
    mox_error_text(error_text, error, nullptr);
    char text[MOX_ERROR_TEXT_SIZE + 64];
    if (context != nullptr) {
        std::snprintf(text, sizeof text, "%s-%s", context, error_text);
    } else {
        mox_text_copy(text, error_text);
    }
    const int length = text_length(text);
    const int thread_id = mox_thread_id();
    store_trace(thread_id, category, text, length, MOX_LOCN_TRACE_SYSERR);
    mox_put_to_output(thread_id, category, text, length);
}

void mox_put_to_output(int thread_id, int category, const char* text, int length) {
    if (g_handler.load(std::memory_order_relaxed) == nullptr) return;
    if (text == nullptr) text = "";
    if (length <= 0) length = text_length(text);

    // A carriage return, a 12-character time, "<id>,", the label, 100 characters, a line feed.
    char line[1 + 12 + 12 + 12 + MOX_EVENT_TEXT_MAX + 2];
    int used = 0;
    line[used++] = '\r';
    if (category >= 0) {
        const std::int32_t now = TimeOfDay();
        if (now != 0) {
            char time_text[16];
            FormatTime(time_text, now, "HH:MM:SS.SS ");
            used += static_cast<int>(mox_text_copy(line + used, sizeof line - used, time_text));
        }
        if (thread_id > 0) {
            used += std::snprintf(line + used, sizeof line - used, "%ld,", long{thread_id});
        }
        char label[13];
        format_label(category, label);
        used += static_cast<int>(mox_text_copy(line + used, sizeof line - used, label));
    }
    int sent = length < MOX_EVENT_TEXT_MAX ? length : MOX_EVENT_TEXT_MAX;
    std::memcpy(line + used, text, sent);
    used += sent;
    line[used++] = '\n';
    line[used] = '\0';

    // One lock for the line and its continuations keeps them together in the output.
    MoxMutexLock oplog(g_event_oplog, "mox_put_to_output");
    hand_over(line, used);
    while (length - sent > 0) {
        const int piece = length - sent < MOX_EVENT_TEXT_MAX ? length - sent : MOX_EVENT_TEXT_MAX;
        std::memcpy(line, "        ", 8);
        std::memcpy(line + 8, text + sent, piece);
        line[8 + piece] = '\n';
        line[9 + piece] = '\0';
        sent += piece;
        hand_over(line, 9 + piece);
    }
}

void mox_trace_handler(MoxOutputHandler handler) {
    ensure_setup();
    MoxMutexLock oplog(g_event_oplog, "mox_trace_handler");
    g_handler.store(handler, std::memory_order_relaxed);
}

bool mox_output_text(char* text, int length) {
    if (g_handler.load(std::memory_order_relaxed) == nullptr) return false;
    MoxMutexLock oplog(g_event_oplog, "mox_put_to_output");
    MoxOutputHandler handler = g_handler.load(std::memory_order_relaxed);
    if (handler == nullptr) return false;
    handler(text, length);
    return true;
}

void mox_category_label(int category, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    char label[13];
    format_label(category, label);
    mox_text_copy(out, static_cast<std::size_t>(size), label);
}

// ---------------------------------------------------------------------------------------------
// The thread table.

void mox_trace_thread_add(int os_id, int logical_id, const char* name) {
    add_thread(os_id, logical_id, name, false);
}

void mox_trace_thread_drop(int logical_id, const char* /*name*/) {
    if (!g_setup_done.load(std::memory_order_acquire)) return;  // no section without set-up
    MoxMutexLock table(g_event_header, "mox_trace_thread_drop");
    DiagsHeader* header = g_section.header;
    if (header == nullptr) return;
    TraceThreadEntry* entries = g_section.threads;
    const int count = ThreadCount(*header);
    int at = 0;
    while (at < count && entries[at].logical_id != logical_id) ++at;
    if (at == count) return;
    std::memmove(&entries[at], &entries[at + 1],
                 std::size_t(count - at - 1) * sizeof(TraceThreadEntry));
    std::memset(&entries[count - 1], 0, sizeof(TraceThreadEntry));
    header->thread_count = count - 1;
}

void mox_trace_thread_all() { mox_thread_walk(add_walked_thread, nullptr); }

void mox_trace_thread_each(void (*visit)(const TraceThreadEntry& entry, void* context),
                           void* context) {
    if (!g_setup_done.load(std::memory_order_acquire)) return;
    MoxMutexLock table(g_event_header, "mox_trace_thread_each");
    const DiagsHeader* header = g_section.header;
    if (header == nullptr) return;
    for (int at = 0; at < ThreadCount(*header); ++at) {
        visit(g_section.threads[at], context);
    }
}

// ---------------------------------------------------------------------------------------------
// The event log.

void mox_diags_init(int event_count, int thread_slots, int refresh) {
    const bool first = g_first_init.exchange(false);
    if (first) {
        mox_trace_always(0, "first init");
        ensure_setup();
    }
    const int own_id = mox_thread_id();
    mox_events_lock(own_id, MOX_LOCN_DIAGS_INIT);
    bool created = false;
    int status = 0;
    {
        MoxQuietSwitches quiet;
        const int event_slots = event_count > MOX_DIAGS_MAX_SLOTS ? MOX_DIAGS_MAX_SLOTS
                                : event_count >= 1                ? event_count + 1
                                                                  : 0;
        const int thread_table = thread_slots > MOX_DIAGS_MAX_SLOTS   ? MOX_DIAGS_MAX_SLOTS
                                 : thread_slots <= 0                  ? kDefaultThreadSlots
                                 : thread_slots <= kFewestThreadSlots ? kFewestThreadSlots
                                                                      : thread_slots;
        if (first) std::atexit(mox_exit_handler);

        DiagsHeader* header = g_section.header;
        if (header != nullptr &&
            (header->event_slots != event_slots || header->thread_slots != thread_table)) {
            forget_section();
        }
        mox_events_enabled = event_slots > 0;
        g_refresh_enabled = refresh > 0;
        if ((mox_events_enabled || g_refresh_enabled) && g_section.header == nullptr) {
            status = create_section(event_slots, thread_table);
            created = status == 0;
            if (!created) {
                mox_events_enabled = false;
                g_refresh_enabled = false;
            }
        } else if (g_section.header != nullptr && g_refresh_enabled) {
            stamp_block(g_section.block, g_section.table_a);
        }
    }
    mox_events_unlock(own_id, MOX_LOCN_DIAGS_INIT);

    // Entering the threads takes the thread list's lock, which must never wait behind the event
    // lock: a once-only initialiser holding it may be tracing.
    if (created) mox_trace_thread_all();
    if (status != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%s not created, status %ld", MOX_DIAGS_SECTION_NAME,
                      long{status});
        mox_trace_always(0, text);
    }
}

void mox_events_lock(int thread_id, int location) {
    ensure_setup();
    mox_mutex_lock_by(g_event_log, "LockEvents");
    const void* self = &tl_thread_marker;
    if (g_lock_owner.load(std::memory_order_relaxed) == self) {
        ++g_lock_depth;
        return;
    }
    g_lock_owner.store(self, std::memory_order_relaxed);
    g_lock_depth = 1;
    g_locked_by.store(thread_id, std::memory_order_relaxed);
    g_lock_location.store(location, std::memory_order_relaxed);
    if (g_section.header != nullptr) {
        g_section.header->locked_by = thread_id;
        g_section.header->lock_location = static_cast<std::int16_t>(location);
    }
}

void mox_events_unlock(int /*thread_id*/, int /*location*/) {
    const void* owner = g_lock_owner.load(std::memory_order_relaxed);
    if (owner == nullptr) return;
    if (owner != &tl_thread_marker) mox_exit(0);  // released by a thread that does not hold it
    if (--g_lock_depth > 0) {
        mox_mutex_unlock(g_event_log);
        return;
    }
    g_locked_by.store(-1, std::memory_order_relaxed);
    g_lock_location.store(0, std::memory_order_relaxed);
    if (g_section.header != nullptr) {
        g_section.header->locked_by = -1;
        g_section.header->lock_location = 0;
    }
    g_lock_owner.store(nullptr, std::memory_order_relaxed);
    mox_mutex_unlock(g_event_log);
}

void mox_event_append(int thread_id, int category, const char* text, int length) {
    DiagsHeader* header = g_section.header;
    const int slots = g_section.event_slots;
    if (header == nullptr || slots < 2) return;
    if (text == nullptr) text = "";
    if (length < 0) length = text_length(text);
    const std::int32_t now = TimeOfDay();
    int offset = 0;
    bool first = true;
    do {
        const int piece =
            length - offset < MOX_EVENT_TEXT_MAX ? length - offset : MOX_EVENT_TEXT_MAX;
        int slot = header->next_event;
        if (slot < 1 || slot >= slots) slot = 1;  // never write outside the ring
        EventRecord& record = g_section.ring[slot];
        record.in_use = 0;
        header->next_event = slot + 1 >= slots ? 1 : slot + 1;
        record.magic = MOX_EVENT_MAGIC;
        record.category = first ? category : 0;
        record.thread_id = thread_id;
        record.time = first ? now : 0;
        record.length = static_cast<std::int16_t>(piece);
        copy_text(record.text, text + offset, static_cast<std::size_t>(piece));
        record.text[piece] = '\0';
        record.in_use = 1;
        offset += piece;
        first = false;
    } while (offset < length);
}

DiagsHeader* mox_diags_header() { return g_section.header; }

EventRecord* mox_event_slot(int slot) {
    const DiagsHeader* header = g_section.header;
    if (header == nullptr || slot < 0 || slot >= g_section.event_slots) return nullptr;
    return &g_section.ring[slot];
}

void mox_diags_bounds(int* event_slots, int* thread_slots) {
    *event_slots = g_section.header != nullptr ? g_section.event_slots : 0;
    *thread_slots = g_section.header != nullptr ? g_section.thread_slots : 0;
}

const TraceThreadEntry* mox_trace_thread_table() {
    return g_section.header != nullptr ? g_section.threads : nullptr;
}

const char* mox_diags_banner() { return g_banner; }

bool mox_diags_ready() { return g_setup_done.load(std::memory_order_acquire); }
