// Status texts and reports.
#include "mox/error.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "mox/date.h"
#include "mox/dump.h"
#include "mox/file.h"
#include "mox/text.h"
#include "mox/trace.h"

namespace {

struct CatalogueEntry {
    int16_t code;
    const char* text;
};

// The catalogue keeps the order and the duplicates of the original tables: the lookup takes
// the first entry with a code, so the second 10134 is never reached.
const CatalogueEntry kErrors[] = {
    {10002, "Invalid argument passed to a library routine\n"},
    {10004, "Library service %s has not been initialised\n"},
    {10006, "Invalid or stale handle\n"},
    {10008, "Buffer too small for the result\n"},
    {10010, "File %s not found\n"},
    {10012, "Unable to open file %s\n"},
    {10014, "Error reading file %s\n"},
    {10016, "Error writing file %s\n"},
    {10018, "Ambiguous Command, specify more characters."},
    {10020, "Syntax Error, No Such Command"},
    {10022, "Required parameter missing\n"},
    {10024, "Too many parameters\n"},
    {10026, "Invalid value for qualifier %s\n"},
    {10028, "Qualifier %s cannot be negated\n"},
    {10030, "Unbalanced quotes in command\n"},
    {10032, "Unbalanced parentheses in command\n"},
    {10034, "Command text too long\n"},
    {10036, "Invalid date %s\n"},
    {10038, "Invalid time %s\n"},
    {10040, "Invalid number %s\n"},
    {10042, "Timer is not running\n"},
    {10044, "Too many timers active\n"},
    {10046, "No such thread\n"},
    {10048, "Thread %s has been cancelled\n"},
    {10050, "Mutex %s is not held by this thread\n"},
    {10052, "Wait for %s failed\n"},
    {10054, "Memory section %s already exists\n"},
    {10056, "Memory section %s not found\n"},
    {10058, "Memory section %s has the wrong size\n"},
    {10062, "Unable to map memory section %s\n"},
    {10064, "Unable to release memory section %s\n"},
    {10060, "Too many memory sections\n"},
    {10066, "Unable to create mailslot %s\n"},
    {10068, "Unable to open mailslot %s\n"},
    {10070, "Message channel is not open\n"},
    {10072, "Message too long for a message buffer\n"},
    {10074, "Invalid message header\n"},
    {10076, "Part %d of a multi-part message is missing\n"},
    {10078, "Unable to send message to %s\n"},
    {10080, "Unable to receive message from %s\n"},
    {10082, "No such process %s\n"},
    {10084, "Session has ended\n"},
    {10086, "Unable to create socket\n"},
    {10088, "Unable to bind to port %u\n"},
    {10090, "Unable to listen on port %u\n"},
    {10092, "Unable to accept connection\n"},
    {10094, "Unable to connect to %s port %u\n"},
    {10096, "Error sending on connection\n"},
    {10098, "Error receiving on connection\n"},
    {10100, "Connection closed by peer\n"},
    {10102, "Host %s not found\n"},
    {10104, "Network initialisation failed\n"},
    {10106, "Operation timed out\n"},
    {10108, "Operation cancelled\n"},
    {10110, "Resource busy, try again later\n"},
    {10112, "Out of memory, unable to execute request."},
    {10114, "Heap %s exhausted\n"},
    {10116, "File name too long\n"},
    {10118, "Logical name %s is not defined\n"},
    {10120, "Access to %s denied\n"},
    {10122, "File %s already exists\n"},
    {10124, "End of file\n"},
    {10126, "Record too long\n"},
    {10128, "Operation not supported\n"},
    {10130, "Too many processes\n"},
    {10132, "Unable to create thread, too many threads."},
    {10134, "Internal error %d\n"},
    {10134, "Internal error %d\n"},
    {0, nullptr},
};

const CatalogueEntry kFatalErrors[] = {
    {10138, "%s, Library initialisation failed\n"},
    {10142, "%s, Out of memory\n"},
    {10144, "%s, Internal memory area %s is corrupt\n"},
    {10146, "%s, Block of wrong type %d\n"},
    {10148, "%s, Buffer released twice\n"},
    {10150, "%s, Stack overflow\n"},
    {10152, "%s, Unable to start thread\n"},
    {10154, "Timer thread failed\n"},
    {10156, "Event log is corrupt\n"},
    {10158, "%s, Memory section lost\n"},
    {10160, "%s, Unable to create mutex\n"},
    {10162, "%s, Unable to create condition variable\n"},
    {10164, "%s, Mutex in invalid state\n"},
    {10166, "%s, Unexpected status %d\n"},
    {10168, "%s, Assertion failed at %s\n"},
    {10140, "%s, Library used before initialisation\n"},
    {10170, "%s, Queue %s is corrupt\n"},
    {10172, "%s, Invalid handle %s\n"},
    {10174, "Lock Timeout\n"},
    {10176, "Exit handler failed\n"},
    {10180, "%s, Unhandled signal %d\n"},
    {10182, "Process aborted at %t\n"},
    {0, nullptr},
};

const CatalogueEntry kInformation[] = {
    {10186, "%s started at %t\n"},
    {10188, "%s stopped at %t\n"},
    {10190, "%s complete\n"},
    {0, nullptr},
};

const CatalogueEntry kWarnings[] = {
    {10194, "%s truncated\n"},
    {10196, "No value for %s, default used\n"},
    {10198, "%s failed, retrying\n"},
    {0, nullptr},
};

const CatalogueEntry kFormErrors[] = {
    {10202, "Form %s not found\n"},
    {10204, "Field %s not found on form %s\n"},
    {10206, "Field %s must be filled in\n"},
    {10208, "Invalid value in field %s\n"},
    {10210, "Value of field %s out of range\n"},
    {10212, "Field %s is read only\n"},
    {0, nullptr},
};

const CatalogueEntry kFormFatalErrors[] = {
    {10218, "Form %s definition is corrupt\n"},
    {10220, "Form %s has too many fields\n"},
    {10222, "No screen available for form %s\n"},
    {10224, "Unable to load form %s\n"},
    {10226, "Form %s does not fit the screen\n"},
    {10228, "Field %s has an unknown type\n"},
    {10232, "Form stack overflow\n"},
    {10234, "Form %s in invalid state\n"},
    {10236, "Form system internal error %d\n"},
    {0, nullptr},
};

const CatalogueEntry kFormInformation[] = {
    {10240, "Form %s saved\n"},
    {0, nullptr},
};

const CatalogueEntry kFormWarnings[] = {
    {10244, "Form %s has unsaved changes\n"},
    {0, nullptr},
};

struct CatalogueRange {
    long first;
    long last;
    const CatalogueEntry* table;
};

const CatalogueRange kRanges[] = {
    {10001, 10135, kErrors},          {10137, 10183, kFatalErrors},
    {10185, 10191, kInformation},     {10193, 10199, kWarnings},
    {10201, 10213, kFormErrors},      {10215, 10237, kFormFatalErrors},
    {10239, 10241, kFormInformation}, {10243, 10247, kFormWarnings},
};

// Looks a status up in two steps: the first range whose inclusive bounds hold the status picks a
// table, which is then scanned to its code-0 sentinel. For example, 10144 falls in 10137..10183,
// so the text is "%s, Internal memory area %s is corrupt\n". A status in no range, or in a range
// without an entry (10003, say), gives null, and the caller then treats it as a platform status.
const char* catalogue_text(long status) {
    for (const CatalogueRange& range : kRanges) {
        if (status < range.first || status > range.last) continue;
        for (const CatalogueEntry* e = range.table; e->code != 0; ++e) {
            if (e->code == status) return e->text;
        }
        // The ranges do not overlap, so once the status is inside a range and its table has no
        // entry, no other table can hold it.
        return nullptr;
    }
    return nullptr;
}

// The platform-style statuses the library raises itself have no errno text; they keep the
// texts they have always had.
const char* library_platform_text(long status) {
    // These checks come before any errno lookup, because 183, 1223 and 1460 would otherwise be
    // read as errno values.
    switch (status) {
        case MOX_STS_ALREADY_EXISTS:
            return "Cannot create a file when that file already exists.";
        case MOX_STS_CANCELLED:
            return "The operation was canceled by the user.";
        case MOX_STS_TIMEOUT:
            return "This operation returned because the timeout period expired.";
        default:
            return nullptr;
    }
}

// strerror_r comes in two flavours; both are handled so the build does not depend on which
// one the feature macros select.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
    // The XSI form of strerror_r returns 0 and fills the buffer on success; any other result means
    // no text.
    return rc == 0 ? buffer : nullptr;
}
// The GNU form returns the text itself, which may or may not point into the buffer; overload
// resolution on strerror_r's return type picks this version or the one above.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

// The system's text for an errno value, or null when the code is not one.
const char* system_text(long status, char* buffer, std::size_t size) {
    if (const char* text = library_platform_text(status)) return text;
    // The status is checked against the int range before the narrowing casts below.
    if (status < 0 || status > INT_MAX) return nullptr;
    // glibc invents "Unknown error N" for any number; only known codes count as having text.
    if (strerrordesc_np(static_cast<int>(status)) == nullptr) return nullptr;
    return strerror_result(strerror_r(static_cast<int>(status), buffer, size), buffer);
}

// Appends to a fixed buffer, cutting what does not fit; the buffer stays terminated.
class TextWriter {
public:
    // The buffer is terminated at once, so a writer that never gets a put still leaves an empty
    // string. The size must be at least 1, which both callers check first.
    TextWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

    // strnlen stops at max, so a long or unterminated text is read at most max bytes. The room
    // left is size - 1 - length, and length never passes size - 1. For example, with size 8 and
    // length 5 the room is 2, so "abcd" adds only "ab".
    void put(const char* text, std::size_t max = SIZE_MAX) {
        if (text == nullptr) return;
        std::size_t n = strnlen(text, max);
        std::size_t room = size_ - 1 - length_;
        if (n > room) n = room;
        std::memcpy(buffer_ + length_, text, n);
        length_ += n;
        buffer_[length_] = '\0';
    }
    // A '\0' character adds nothing, because it becomes an empty string.
    void put(char c) {
        char one[2] = {c, '\0'};
        put(one);
    }
    std::size_t length() const { return length_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// Puts the FormatTime result for the picture into the 16-byte time buffer, then appends it.
void put_time(TextWriter& out, const char* picture) {
    char time[16];
    FormatTime(time, TimeOfDay(), picture);
    out.put(time);
}

// Fills the '%' sequences of a catalogue text; each sequence uses the next argument, and once
// they are used up the sequences vanish.
void substitute(TextWriter& out, const char* text, const MoxArgs* args) {
    // The count is clamped to 0..MOX_MAX_ARGS, so values[next] always stays within the array
    // whatever count the caller stored.
    int count = args ? args->count : 0;
    if (count < 0) count = 0;
    if (count > MOX_MAX_ARGS) count = MOX_MAX_ARGS;
    int next = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        // A '%' that ends the text is dropped, and the loop stops.
        char kind = *++p;
        if (kind == '\0') break;
        // Any character after '%', known or not, uses up one argument. "%t" also uses one up but
        // ignores its value. So "%s started at %t\n" with only {"Server"} gives "Server started at
        // \n", with no time, because the argument is gone by the time "%t" is reached.
        if (next >= count) continue;
        const MoxArg& arg = args->values[next++];
        char number[32];
        switch (kind) {
            case 's':
                out.put(arg.text ? arg.text : "");
                break;
            case 'u':
                // The value is cast to unsigned, so a negative number prints as its unsigned
                // wrap-around rather than with a minus sign.
                std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(arg.number));
                out.put(number);
                break;
            case 'd':
                std::snprintf(number, sizeof number, "%ld", arg.number);
                out.put(number);
                break;
            case 't':
                put_time(out, "HH:MM:SS");
                break;
            default:
                break;
        }
    }
}

// Unlike the catalogue path, no blank goes between the time and a system text. Only the fallback
// text begins with one, so status -5 gives "HH:MM unknown win32 system error -5".
std::size_t platform_error_text(char* buffer, std::size_t size, long status) {
    if (buffer == nullptr || size == 0) return 0;
    TextWriter out(buffer, size);
    put_time(out, "HH:MM");
    char system[256];
    if (const char* text = system_text(status, system, sizeof system)) {
        // A system text is cut to 127 characters before the writer's own limit applies.
        out.put(text, 127);
    } else {
        char fallback[64];
        std::snprintf(fallback, sizeof fallback, " unknown win32 system error %ld", status);
        out.put(fallback);
    }
    return out.length();
}

// A fatal report must be seen even when no trace handler is installed, so the status text
// also goes to standard error, one line.
void fatal_to_stderr(const char* text) {
    // Trailing newlines and carriage returns are stripped because catalogue texts end in '\n' and
    // the format adds one of its own; this keeps the report to a single line.
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(n), text);
    std::fflush(stderr);
}

// The "SIGNAL" header line and the text go to mox_trace_error only while mox_events_enabled is
// set. The text goes to mox_trace_always whatever that flag is.
void signal_with_text(long status, const char* text, const char* from) {
    if (mox_events_enabled) {
        char line[256];
        if (from) {
            std::snprintf(line, sizeof line, "SIGNAL of status %ld from %s", status, from);
        } else {
            std::snprintf(line, sizeof line, "SIGNAL of status %ld", status);
        }
        mox_trace_error(0, line, false);
        mox_trace_error(0, text, false);
    }
    mox_trace_always(-1, text);
}

// The three steps run in this order. mox_exit ends in _exit, which is what makes this function
// never return.
[[noreturn]] void end_after_fatal() {
    mox_dump_to_output(false);
    mox_diags_init(0, 0, 0);
    mox_exit(0);
}

}  // namespace

// Catalogue statuses get the time, a blank and the filled text. For example, 10144 with args
// {"heap", "FCB"} gives "HH:MM heap, Internal memory area FCB is corrupt\n". Every other status is
// handed to platform_error_text.
std::size_t mox_error_text(char* buffer, std::size_t size, long status, const MoxArgs* args) {
    // This check happens before the catalogue lookup so that a null or empty buffer returns 0 on
    // both paths.
    if (buffer == nullptr || size == 0) return 0;
    const char* text = catalogue_text(status);
    if (text == nullptr) return platform_error_text(buffer, size, status);
    TextWriter out(buffer, size);
    put_time(out, "HH:MM");
    out.put(' ');
    substitute(out, text, args);
    return out.length();
}

// The array overload of mox_error_text takes its size from text, here MOX_ERROR_TEXT_SIZE. Any
// longer text is cut to fit.
void mox_signal(long status, const MoxArgs* args) {
    char text[MOX_ERROR_TEXT_SIZE];
    mox_error_text(text, status, args);
    signal_with_text(status, text, nullptr);
}

// Only the platform text is used here, so a catalogue code passed in does not get its catalogue
// text.
void mox_signal_from(long status, const char* name) {
    char text[MOX_ERROR_TEXT_SIZE];
    platform_error_text(text, sizeof text, status);
    signal_with_text(status, text, name);
}

// The order is: the normal signal report, then the one-line copy on standard error, then the
// "FATAL SIGNAL" line (event log only), then the process ends.
void mox_fatal(long status, const MoxArgs* args) {
    char text[MOX_ERROR_TEXT_SIZE];
    mox_error_text(text, status, args);
    signal_with_text(status, text, nullptr);
    fatal_to_stderr(text);
    if (mox_events_enabled) {
        char line[64];
        std::snprintf(line, sizeof line, "FATAL SIGNAL of status %ld", status);
        mox_trace_error(0, line, false);
    }
    end_after_fatal();
}

// Unlike mox_fatal, the "FATAL SIGNAL" line goes to mox_trace_always, so it is written whether or
// not events are enabled.
void mox_fatal_from(long status, const char* name) {
    char text[MOX_ERROR_TEXT_SIZE];
    platform_error_text(text, sizeof text, status);
    signal_with_text(status, text, name);
    fatal_to_stderr(text);
    // A long name is cut by snprintf to fit the 256-byte line.
    char line[256];
    if (name) {
        std::snprintf(line, sizeof line, "FATAL SIGNAL of status %ld from %s", status, name);
    } else {
        std::snprintf(line, sizeof line, "FATAL SIGNAL of status %ld", status);
    }
    mox_trace_always(0, line);
    end_after_fatal();
}

// The two texts fill the two "%s" sequences of 10144 in order: context, then area.
void mox_fatal_corrupt(const char* context, const char* area) {
    MoxArgs args{context, area};
    mox_fatal(MOX_FTL_CORRUPT, &args);
}

// The text of 10174 has no '%' sequences, so both arguments are dropped and the report reads only
// "Lock Timeout".
void mox_fatal_lock(const char* text, const char* context) {
    MoxArgs args{text, context};
    mox_fatal(MOX_FTL_LOCK_TIMEOUT, &args);
}

// ftrylockfile returns 0 only when it got the lock. If another thread holds standard output, the
// flush is skipped rather than waiting on that thread, and the exit goes ahead anyway.
void mox_exit_now() {
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    _exit(0);
}

// The status argument is ignored; the process always exits with 0.
void mox_exit(long /*status*/) {
    mox_exit_notify();
    mox_ipc_close();
    // fflush(nullptr) flushes every open output stream. This is needed because _exit below does
    // not flush any of them.
    std::fflush(nullptr);
    // Like the platform's process exit: no atexit handlers or static destructors, which other
    // threads may still be using.
    _exit(0);
}
