// Diagnostic dumps of the event log and of the calling thread's stack.
//
// Stack walking uses libbacktrace (the copy that comes with GCC): it gives function names and
// line numbers from the DWARF data and, once its state exists and has read that data (see
// mox_stack_dump_warm_up), walks a stack without locks or malloc, so a crash handler may use it.
// The ordinary dumps build their text in message buffers and demangle names with the C++ runtime,
// which allocates; the fault dump writes the same lines straight to a descriptor, formatted by
// hand, so that nothing in it takes a lock, allocates or calls printf.
#include "mox/dump.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "mox/line.h"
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
    template <std::size_t N>
    void append(const MoxLine<N>& line) {
        append(line.data(), static_cast<int>(line.size()));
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

// Lines are built by hand (no printf), so fault dumps may build them too.
using Line = MoxLine<2 * kNameMax>;

// Writes a fault dump's text straight to a descriptor, a buffer at a time.
class FaultWriter {
public:
    explicit FaultWriter(int fd) : fd_(fd) {}
    FaultWriter(const FaultWriter&) = delete;
    FaultWriter& operator=(const FaultWriter&) = delete;
    ~FaultWriter() { flush(); }

    void append(const char* text, int length) {
        while (length > 0) {
            if (used_ == sizeof buffer_) flush();
            int take = static_cast<int>(sizeof buffer_ - used_);
            if (take > length) take = length;
            std::memcpy(buffer_ + used_, text, static_cast<std::size_t>(take));
            used_ += static_cast<std::size_t>(take);
            text += take;
            length -= take;
        }
    }
    void append(const char* text) { append(text, static_cast<int>(std::strlen(text))); }
    template <std::size_t N>
    void append(const MoxLine<N>& line) {
        append(line.data(), static_cast<int>(line.size()));
    }

private:
    void flush() {
        const char* at = buffer_;
        while (used_ > 0) {
            const ssize_t done = ::write(fd_, at, used_);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) break;  // the file is gone or full: the rest is lost, nothing waits
            at += done;
            used_ -= static_cast<std::size_t>(done);
        }
        used_ = 0;
    }

    int fd_;
    char buffer_[4096];
    std::size_t used_ = 0;
};

void thread_line(Line& line, const TraceThreadEntry& entry) {
    line.Char('\t');
    line.Number(long{entry.logical_id});
    line.Char('\t');
    line.Number(long{entry.os_id});
    line.Char('\t');
    line.Text(entry.name, strnlen(entry.name, sizeof entry.name));
    line.Char('\n');
}

template <typename Out>
void write_thread(const TraceThreadEntry& entry, void* context) {
    Line line;
    thread_line(line, entry);
    static_cast<Out*>(context)->append(line);
}

template <typename Out>
void write_record(Out& out, const DiagsHeader& header, const EventRecord& record) {
    Line line;
    if (record.category != 0) {
        if (record.time != 0) {
            char time_text[16];
            FormatTime(time_text, record.time, "HH:MM:SS.SS ");
            line.Text(time_text);
        }
        if (record.thread_id > 0) {
            line.Number(long{record.thread_id});
            line.Char(',');
        }
        if (record.category > 0 && record.category < MOX_CATEGORY_SLOTS) {
            const char* label = header.category_labels[record.category];
            line.Text(label, strnlen(label, 8));
        } else {
            line.Number(int{record.category}, -8);
        }
    } else {
        line.Char(' ', 8);
    }
    int length = record.length;
    if (length < 0) length = 0;
    if (length > MOX_EVENT_TEXT_MAX) length = MOX_EVENT_TEXT_MAX;
    line.Text(record.text, strnlen(record.text, static_cast<std::size_t>(length)));
    line.Char('\n');
    out.append(line);
}

// The event dump's text. A fault dump reads the thread table without its mutex and passes over
// a damaged record; an ordinary one treats a damaged record as fatal.
template <typename Out>
void write_event_log(Out& out, const DiagsHeader& header, bool fault) {
    // The bounds are this process's own: the file's copy may have been changed. (The header
    // is not copied whole: its thread count changes under the table's mutex, which an
    // ordinary dump does not hold.)
    int event_slots = 0;
    int thread_slots = 0;
    mox_diags_bounds(&event_slots, &thread_slots);
    out.append("\n");
    out.append(mox_diags_banner());
    out.append("\n\n");
    if (!fault) {
        mox_trace_thread_each(write_thread<Out>, &out);
    } else if (const TraceThreadEntry* threads = mox_trace_thread_table()) {
        for (int at = 0; at < header.thread_count && at < thread_slots; ++at) {
            write_thread<Out>(threads[at], &out);
        }
    }
    out.append("\n");
    Line locked;
    locked.Text("\nLocked by ");
    locked.Number(long{header.locked_by});
    locked.Text(" at locn ");
    locked.Number(int{header.lock_location});
    locked.Text("\n\n");
    out.append(locked);

    // Oldest first: from the slot the next record goes to, round to the one before it.
    const int slots = event_slots;
    int slot = header.next_event;
    if (slot < 1 || slot >= slots) slot = 1;
    for (int seen = 1; seen < slots; ++seen) {
        const EventRecord* record = mox_event_slot(slot);
        if (record == nullptr) break;
        if (record->magic != MOX_EVENT_MAGIC) {
            if (!fault) mox_fatal_corrupt("EVENT-DUMP", "EVBLK");
        } else if (record->in_use != 0) {
            write_record(out, header, *record);
        }
        slot = slot + 1 >= slots ? 1 : slot + 1;
    }

    Line rule;
    rule.Char('\n');
    rule.Char('-', kRuleWidth);
    rule.Char('\n', 2);
    out.append(rule);
}

// ---------------------------------------------------------------------------------------------
// Stack walking.

// Where the frame lines go: message buffers, names demangled; or, in a fault dump, straight to
// the descriptor with the names as the tables spell them (demangling allocates).
struct FrameWalk {
    DumpWriter* out = nullptr;
    FaultWriter* raw = nullptr;
    int frames = 0;
};

// Writes one frame line: the name and " <line>" when known.
void write_frame(FrameWalk& walk, const char* name, int line_number) {
    char* plain = nullptr;
    if (walk.raw == nullptr && name != nullptr && name[0] == '_' && name[1] == 'Z') {
        int status = 0;
        plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (status == 0 && plain != nullptr) name = plain;
    }
    if (name == nullptr || name[0] == '\0') name = "<no symbol name>";
    Line line;
    line.Text(name, strnlen(name, kNameMax));
    if (line_number > 0) {
        line.Char(' ');
        line.Number(line_number);
    }
    line.Char('\n');
    if (walk.raw != nullptr) {
        walk.raw->append(line);
    } else {
        walk.out->append(line);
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
        write_event_log(out, *header, false);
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

namespace {

// Walks the calling thread's stack into walk: at most MOX_STACK_DUMP_FRAMES lines.
void walk_stack(FrameWalk& walk) {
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
}

constexpr const char kStackHeader[] = "\nStack Dump\n==========\n";
constexpr const char kStackTrailer[] = "\nEnd of Stack Dump\n\n";

}  // namespace

MoxMessage* mox_stack_dump() {
    if (!mox_diags_ready()) return nullptr;
    DumpWriter out;
    out.append(kStackHeader);
    const int own_id = mox_thread_id();
    mox_events_lock(own_id, MOX_LOCN_DUMP);
    FrameWalk walk;
    walk.out = &out;
    walk_stack(walk);
    mox_events_unlock(own_id, MOX_LOCN_DUMP);
    out.append(kStackTrailer);
    return out.release();
}

void mox_fault_dump(int fd) {
    if (fd < 0 || !mox_diags_ready()) return;
    FaultWriter out(fd);
    const DiagsHeader* header = mox_diags_header();
    if (header != nullptr && mox_events_enabled && !g_dump_in_progress) {
        g_dump_in_progress = true;
        write_event_log(out, *header, true);
        g_dump_in_progress = false;
    }
    out.append(kStackHeader);
    FrameWalk walk;
    walk.raw = &out;
    walk_stack(walk);
    out.append(kStackTrailer);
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
    // Written to a fresh private file beside it and renamed over the name: a link planted
    // under the name is replaced, never followed, and no one else's file is written into.
    char temporary[sizeof path + 8];
    std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
    const int fd = ::mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) return;
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary);
        return;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    mox_dump_to_file(file);
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    std::fclose(file);
    if (!written || ::rename(temporary, path) != 0) ::unlink(temporary);
}

void mox_exit_handler() {
    if (mox_events_enabled) mox_dump_to_named_file(MOX_EXIT_DUMP_FILE);
}
