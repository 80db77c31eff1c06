// Diagnostic dumps of the event log and of the calling thread's stack.
//
// Stack walking uses libbacktrace (the copy that comes with GCC): it gives function names and
// line numbers from the DWARF data and, once its state exists and has read that data (see
// mox_stack_dump_warm_up), walks a stack without locks or malloc, so a crash handler may use it.
// The dump around the walk still takes message buffers and demangles names with the C++ runtime,
// which allocates.
#include "mox/dump.h"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include "mox/date.h"
#include "mox/error.h"
#include "mox/file.h"
#include "mox/mem.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/trace.h"

#ifdef MOX_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <dlfcn.h>
#include <execinfo.h>
#endif

namespace {

// A buffer is closed once its text passes this many characters, so each holds whole lines.
constexpr int kBufferFill = MOX_MSG_SIZE - 200;
constexpr int kNameMax = 1000;  // longest symbol name written; longer ones are cut
constexpr int kRuleWidth = 76;

// Set while an event dump is built (under the event lock), so that a fatal error raised inside
// it does not start a second one.
bool g_dump_in_progress = false;

// Builds text line by line in a chain of message buffers.
class DumpWriter {
public:
    DumpWriter() = default;
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;
    ~DumpWriter() { free_chain(first_); }

    // Appends text (whole lines); text longer than a buffer is cut.
    void append(const char* text, int length) {
        if (length > MOX_MSG_DATA_SIZE - 1) length = MOX_MSG_DATA_SIZE - 1;
        if (current_ == nullptr || used_ > kBufferFill || used_ + length + 1 > MOX_MSG_DATA_SIZE) {
            start_buffer();
        }
        std::memcpy(current_->data + used_, text, length);
        used_ += length;
        current_->data[used_] = '\0';
        current_->length = used_ + 1;
    }

    void append(const char* text) { append(text, static_cast<int>(std::strlen(text))); }

    __attribute__((format(printf, 2, 3))) void appendf(const char* format, ...) {
        char line[2 * kNameMax];
        va_list args;
        va_start(args, format);
        int length = std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (length < 0) return;
        if (length >= static_cast<int>(sizeof line)) length = sizeof line - 1;
        append(line, length);
    }

    // Hands the chain to the caller.
    MoxMessage* release() {
        MoxMessage* chain = first_;
        first_ = current_ = nullptr;
        return chain;
    }

    static void free_chain(MoxMessage* chain) {
        while (chain != nullptr) {
            MoxMessage* next = chain->chain;
            mox_msg_free(chain);
            chain = next;
        }
    }

private:
    void start_buffer() {
        MoxMessage* buffer = mox_msg_alloc(MOX_MSG_ANY, true);
        buffer->chain = nullptr;
        buffer->data[0] = '\0';
        buffer->length = 1;
        if (current_ == nullptr) {
            first_ = buffer;
        } else {
            current_->chain = buffer;
        }
        current_ = buffer;
        used_ = 0;
    }

    MoxMessage* first_ = nullptr;
    MoxMessage* current_ = nullptr;
    int used_ = 0;
};

void write_thread(const TraceThreadEntry& entry, void* context) {
    char name[MOX_THREAD_NAME_MAX + 1];
    mox_text_copy(name, std::string_view(entry.name, strnlen(entry.name, sizeof entry.name)));
    static_cast<DumpWriter*>(context)->appendf("\t%ld\t%ld\t%s\n", long{entry.logical_id},
                                               long{entry.os_id}, name);
}

void write_record(DumpWriter& out, const DiagsHeader& header, const EventRecord& record) {
    char line[16 + 16 + 16 + MOX_EVENT_TEXT_MAX + 2];
    int used = 0;
    if (record.category != 0) {
        if (record.time != 0) {
            char time_text[16];
            FormatTime(time_text, record.time, "HH:MM:SS.SS ");
            used += static_cast<int>(mox_text_copy(line + used, sizeof line - used, time_text));
        }
        if (record.thread_id > 0) {
            used += std::snprintf(line + used, sizeof line - used, "%ld,", long{record.thread_id});
        }
        if (record.category > 0 && record.category < MOX_CATEGORY_SLOTS) {
            const char* label = header.category_labels[record.category];
            used += std::snprintf(line + used, sizeof line - used, "%.8s", label);
        } else {
            used += std::snprintf(line + used, sizeof line - used, "%-8d", int{record.category});
        }
    } else {
        used += std::snprintf(line + used, sizeof line - used, "        ");
    }
    int length = record.length;
    if (length < 0) length = 0;
    if (length > MOX_EVENT_TEXT_MAX) length = MOX_EVENT_TEXT_MAX;
    length = static_cast<int>(strnlen(record.text, length));
    std::memcpy(line + used, record.text, length);
    used += length;
    line[used++] = '\n';
    out.append(line, used);
}

// ---------------------------------------------------------------------------------------------
// Stack walking.

struct FrameWalk {
    DumpWriter* out;
    int frames;
};

// Writes one frame line: the name, demangled when it is a C++ name, and " <line>" when known.
void write_frame(FrameWalk& walk, const char* name, int line_number) {
    char* plain = nullptr;
    if (name != nullptr && name[0] == '_' && name[1] == 'Z') {
        int status = 0;
        plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (status == 0 && plain != nullptr) name = plain;
    }
    if (name == nullptr || name[0] == '\0') name = "<no symbol name>";
    if (line_number > 0) {
        walk.out->appendf("%.*s %d\n", kNameMax, name, line_number);
    } else {
        walk.out->appendf("%.*s\n", kNameMax, name);
    }
    std::free(plain);
    ++walk.frames;
}

#ifdef MOX_HAVE_LIBBACKTRACE

void ignore_error(void*, const char*, int) {}

std::once_flag g_state_once;
backtrace_state* g_state = nullptr;

backtrace_state* symbol_state() {
    std::call_once(g_state_once,
                   [] { g_state = backtrace_create_state(nullptr, 1, ignore_error, nullptr); });
    return g_state;
}

struct SymbolName {
    const char* name = nullptr;
};

void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
    static_cast<SymbolName*>(data)->name = name;
}

struct ProgramCounters {
    std::uintptr_t pc[MOX_STACK_DUMP_FRAMES];
    int count = 0;
};

int on_pc(void* data, std::uintptr_t pc) {
    ProgramCounters& pcs = *static_cast<ProgramCounters*>(data);
    if (pc == 0 || pcs.count >= MOX_STACK_DUMP_FRAMES) return 1;
    pcs.pc[pcs.count++] = pc;
    return 0;
}

// The source frames of one address: the functions inlined there, innermost first, and last
// the function that holds the code.
struct SourceFrames {
    static constexpr int kMost = 16;
    const char* name[kMost];
    int line[kMost];
    int count = 0;
};

int on_source_frame(void* data, std::uintptr_t, const char*, int line_number,
                    const char* function) {
    SourceFrames& frames = *static_cast<SourceFrames*>(data);
    if (frames.count >= SourceFrames::kMost) return 1;
    frames.name[frames.count] = function;
    frames.line[frames.count] = line_number;
    ++frames.count;
    return 0;
}

// Writes the lines of one address. The debug information names a function without its class
// or namespace, so the function that holds the code takes its full name from the symbol table.
void write_address(FrameWalk& walk, std::uintptr_t pc) {
    SourceFrames frames;
    backtrace_pcinfo(g_state, pc, on_source_frame, ignore_error, &frames);
    SymbolName symbol;
    backtrace_syminfo(g_state, pc, on_symbol, ignore_error, &symbol);
    if (frames.count == 0) {
        frames.name[0] = nullptr;
        frames.line[0] = 0;
        frames.count = 1;
    }
    for (int at = 0; at < frames.count && walk.frames < MOX_STACK_DUMP_FRAMES; ++at) {
        const bool outermost = at == frames.count - 1;
        const char* name = outermost && symbol.name != nullptr ? symbol.name : frames.name[at];
        write_frame(walk, name, frames.line[at]);
    }
}

int ignore_frame(void*, std::uintptr_t, const char*, int, const char*) { return 0; }

#endif

}  // namespace

// ---------------------------------------------------------------------------------------------

MoxMessage* mox_event_dump() {
    if (!mox_diags_ready()) return nullptr;
    const int own_id = mox_thread_id();
    mox_events_lock(own_id, MOX_LOCN_DUMP);
    const DiagsHeader* header = mox_diags_header();
    if (g_dump_in_progress || header == nullptr || !mox_events_enabled) {
        mox_events_unlock(own_id, MOX_LOCN_DUMP);
        return nullptr;
    }
    MoxMessage* chain = nullptr;
    {
        MoxQuietSwitches quiet;
        g_dump_in_progress = true;
        DumpWriter out;
        out.appendf("\n%s\n\n", mox_diags_banner());
        mox_trace_thread_each(write_thread, &out);
        out.append("\n");
        out.appendf("\nLocked by %ld at locn %d\n\n", long{header->locked_by},
                    int{header->lock_location});

        // Oldest first: from the slot the next record goes to, round to the one before it.
        const int slots = header->event_slots;
        int slot = header->next_event;
        if (slot < 1 || slot >= slots) slot = 1;
        for (int seen = 1; seen < slots; ++seen) {
            const EventRecord& record = *mox_event_slot(slot);
            if (record.magic != MOX_EVENT_MAGIC) mox_fatal_corrupt("EVENT-DUMP", "EVBLK");
            if (record.in_use != 0) write_record(out, *header, record);
            slot = slot + 1 >= slots ? 1 : slot + 1;
        }

        char rule[kRuleWidth + 1];
        std::memset(rule, '-', kRuleWidth);
        rule[kRuleWidth] = '\0';
        out.appendf("\n%s\n\n", rule);
        chain = out.release();
        g_dump_in_progress = false;
    }
    mox_events_unlock(own_id, MOX_LOCN_DUMP);
    return chain;
}

void mox_stack_dump_warm_up() {
#ifdef MOX_HAVE_LIBBACKTRACE
    backtrace_state* state = symbol_state();
    // Looking up one address makes libbacktrace read the symbol and line tables now.
    if (state == nullptr) return;
    backtrace_full(state, 0, ignore_frame, ignore_error, nullptr);
    SymbolName symbol;
    backtrace_syminfo(state, reinterpret_cast<std::uintptr_t>(&mox_stack_dump_warm_up), on_symbol,
                      ignore_error, &symbol);
#endif
}

namespace {

int warm_up_thread(ThreadBlock*, std::uint64_t delay_ms) {
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(delay_ms / 1000);
    wait.tv_nsec = static_cast<long>(delay_ms % 1000) * 1000000L;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    mox_stack_dump_warm_up();
    return 0;
}

}  // namespace

std::int32_t mox_stack_dump_warm_up_later(int delay_ms) {
#ifdef MOX_HAVE_LIBBACKTRACE
    // The state itself is made now, so that a fault handler never waits on its creation.
    if (symbol_state() == nullptr) return 0;
#endif
    ThreadBlock* handle = nullptr;
    return mox_thread_create("Symbol Tables", &handle, warm_up_thread,
                             static_cast<std::uint64_t>(delay_ms < 0 ? 0 : delay_ms), 0);
}

MoxMessage* mox_stack_dump() {
    if (!mox_diags_ready()) return nullptr;
    DumpWriter out;
    out.append("\nStack Dump\n==========\n");
    const int own_id = mox_thread_id();
    mox_events_lock(own_id, MOX_LOCN_DUMP);
    FrameWalk walk{&out, 0};
#ifdef MOX_HAVE_LIBBACKTRACE
    if (backtrace_state* state = symbol_state(); state != nullptr) {
        // Skip 0 starts at this function, where the walk begins.
        ProgramCounters pcs;
        backtrace_simple(state, 0, on_pc, ignore_error, &pcs);
        for (int at = 0; at < pcs.count && walk.frames < MOX_STACK_DUMP_FRAMES; ++at) {
            write_address(walk, pcs.pc[at]);
        }
    }
#else
    void* frames[MOX_STACK_DUMP_FRAMES];
    const int count = backtrace(frames, MOX_STACK_DUMP_FRAMES);
    for (int at = 0; at < count && frames[at] != nullptr; ++at) {
        Dl_info info{};
        const bool known = dladdr(frames[at], &info) != 0 && info.dli_sname != nullptr;
        write_frame(walk, known ? info.dli_sname : nullptr, 0);
    }
#endif
    mox_events_unlock(own_id, MOX_LOCN_DUMP);
    out.append("\nEnd of Stack Dump\n\n");
    return out.release();
}

void mox_dump_to_output(bool with_stack) {
    MoxMessage* events = mox_event_dump();
    MoxMessage* stack = with_stack ? mox_stack_dump() : nullptr;
    for (MoxMessage* chain : {events, stack}) {
        for (MoxMessage* buffer = chain; buffer != nullptr; buffer = buffer->chain) {
            const int length = buffer->length > 0 ? buffer->length - 1 : 0;
            if (!mox_output_text(buffer->data, length)) {
                std::fwrite(buffer->data, 1, static_cast<std::size_t>(length), stdout);
                std::fflush(stdout);
            }
        }
        DumpWriter::free_chain(chain);
    }
}

void mox_dump_to_file(std::FILE* file) {
    if (file == nullptr) return;  // nowhere to write: the dumps would be discarded unread
    bool failed = false;
    MoxMessage* events = mox_event_dump();
    MoxMessage* stack = mox_stack_dump();
    for (MoxMessage* chain : {events, stack}) {
        for (MoxMessage* buffer = chain; buffer != nullptr && !failed; buffer = buffer->chain) {
            const std::size_t length = buffer->length > 0 ? std::size_t(buffer->length - 1) : 0;
            failed = std::fwrite(buffer->data, 1, length, file) != length;
        }
        DumpWriter::free_chain(chain);
    }
}

void mox_dump_to_named_file(const char* name) {
    // One byte more than a resolved name may hold shows a name that does not fit: a cut name
    // would be another file, perhaps someone else's, so the dump is not written at all.
    char path[MOX_RESOLVE_RESULT_MAX + 2];
    if (mox_text_copy(path, mox_resolve_path(name)) > MOX_RESOLVE_RESULT_MAX) return;
    std::FILE* file = std::fopen(path, "w");
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    mox_dump_to_file(file);
    if (file != nullptr) {
        std::fflush(file);
        std::fclose(file);
    }
}

void mox_exit_handler() {
    if (mox_events_enabled) mox_dump_to_named_file(MOX_EXIT_DUMP_FILE);
}
