// Status codes of the runtime library, their message texts, and the reports that
// write them to the trace facility or end the process.
//
// A status is 0 for success, a platform error (an errno value on this platform), one of
// the few platform-style numbers the library raises itself (32, 183, 1223, 1460), or one
// of the library's own codes 10001 to 10247, whose texts live in a built-in catalogue.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

// ---------------------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------------------

inline constexpr int MOX_OK = 0;

// Platform-style statuses that the library raises itself, whatever the platform.
inline constexpr int MOX_STS_END_OF_STREAM = 32;    // the peer closed the connection
inline constexpr int MOX_STS_ALREADY_EXISTS = 183;  // a named mapping already exists
inline constexpr int MOX_STS_CANCELLED = 1223;      // an accepted peer address was unreadable
inline constexpr int MOX_STS_TIMEOUT = 1460;        // a timed wait expired

// "Not enough memory" as a platform status: what the application hands to mox_fatal when a
// memory request of its own fails. (ENOMEM on this platform.)
inline constexpr int MOX_STS_NOT_ENOUGH_MEMORY = 12;

// The catalogue ranges. A code inside a range but without an entry is treated as a
// platform error code.
inline constexpr int MOX_CODES_FIRST = 10001;
inline constexpr int MOX_CODES_LAST = 10247;

// Errors (10001 to 10135).
inline constexpr int MOX_ERR_INVALID_ARGUMENT = 10002;
inline constexpr int MOX_ERR_NOT_INITIALISED = 10004;
inline constexpr int MOX_ERR_INVALID_HANDLE = 10006;
inline constexpr int MOX_ERR_BUFFER_TOO_SMALL = 10008;
inline constexpr int MOX_ERR_FILE_NOT_FOUND = 10010;
inline constexpr int MOX_ERR_FILE_OPEN = 10012;
inline constexpr int MOX_ERR_FILE_READ = 10014;
inline constexpr int MOX_ERR_FILE_WRITE = 10016;
inline constexpr int MOX_ERR_AMBIGUOUS_COMMAND = 10018;
inline constexpr int MOX_ERR_NO_SUCH_COMMAND = 10020;
inline constexpr int MOX_ERR_MISSING_PARAMETER = 10022;
inline constexpr int MOX_ERR_TOO_MANY_PARAMETERS = 10024;
inline constexpr int MOX_ERR_BAD_QUALIFIER_VALUE = 10026;
inline constexpr int MOX_ERR_NOT_NEGATABLE = 10028;
inline constexpr int MOX_ERR_UNBALANCED_QUOTES = 10030;
inline constexpr int MOX_ERR_UNBALANCED_PARENTHESES = 10032;
inline constexpr int MOX_ERR_COMMAND_TOO_LONG = 10034;
inline constexpr int MOX_ERR_INVALID_DATE = 10036;
inline constexpr int MOX_ERR_INVALID_TIME = 10038;
inline constexpr int MOX_ERR_INVALID_NUMBER = 10040;
inline constexpr int MOX_ERR_TIMER_NOT_RUNNING = 10042;
inline constexpr int MOX_ERR_TOO_MANY_TIMERS = 10044;
inline constexpr int MOX_ERR_NO_SUCH_THREAD = 10046;
inline constexpr int MOX_ERR_THREAD_CANCELLED = 10048;
inline constexpr int MOX_ERR_MUTEX_NOT_OWNED = 10050;
inline constexpr int MOX_ERR_WAIT_FAILED = 10052;
inline constexpr int MOX_ERR_SECTION_EXISTS = 10054;
inline constexpr int MOX_ERR_SECTION_NOT_FOUND = 10056;
inline constexpr int MOX_ERR_SECTION_SIZE = 10058;
inline constexpr int MOX_ERR_TOO_MANY_SECTIONS = 10060;
inline constexpr int MOX_ERR_MAP_FAILED = 10062;
inline constexpr int MOX_ERR_UNMAP_FAILED = 10064;
inline constexpr int MOX_ERR_MAILSLOT_CREATE = 10066;
inline constexpr int MOX_ERR_MAILSLOT_OPEN = 10068;
inline constexpr int MOX_ERR_CHANNEL_CLOSED = 10070;
inline constexpr int MOX_ERR_MESSAGE_TOO_LONG = 10072;
inline constexpr int MOX_ERR_BAD_MESSAGE = 10074;
inline constexpr int MOX_ERR_MESSAGE_PART_MISSING = 10076;
inline constexpr int MOX_ERR_SEND_FAILED = 10078;
inline constexpr int MOX_ERR_RECEIVE_FAILED = 10080;
inline constexpr int MOX_ERR_NO_SUCH_PROCESS = 10082;
inline constexpr int MOX_ERR_SESSION_ENDED = 10084;
inline constexpr int MOX_ERR_SOCKET_CREATE = 10086;
inline constexpr int MOX_ERR_SOCKET_BIND = 10088;
inline constexpr int MOX_ERR_SOCKET_LISTEN = 10090;
inline constexpr int MOX_ERR_SOCKET_ACCEPT = 10092;
inline constexpr int MOX_ERR_SOCKET_CONNECT = 10094;
inline constexpr int MOX_ERR_SOCKET_SEND = 10096;
inline constexpr int MOX_ERR_SOCKET_RECEIVE = 10098;
inline constexpr int MOX_ERR_CONNECTION_CLOSED = 10100;
inline constexpr int MOX_ERR_HOST_NOT_FOUND = 10102;
inline constexpr int MOX_ERR_NETWORK_INIT = 10104;
inline constexpr int MOX_ERR_TIMED_OUT = 10106;
inline constexpr int MOX_ERR_OPERATION_CANCELLED = 10108;
inline constexpr int MOX_ERR_BUSY = 10110;
inline constexpr int MOX_ERR_OUT_OF_MEMORY = 10112;
inline constexpr int MOX_ERR_HEAP_EXHAUSTED = 10114;
inline constexpr int MOX_ERR_PATH_TOO_LONG = 10116;
inline constexpr int MOX_ERR_NO_SUCH_LOGICAL = 10118;
inline constexpr int MOX_ERR_ACCESS_DENIED = 10120;
inline constexpr int MOX_ERR_FILE_EXISTS = 10122;
inline constexpr int MOX_ERR_END_OF_FILE = 10124;
inline constexpr int MOX_ERR_RECORD_TOO_LONG = 10126;
inline constexpr int MOX_ERR_NOT_SUPPORTED = 10128;
inline constexpr int MOX_ERR_TOO_MANY_PROCESSES = 10130;
inline constexpr int MOX_ERR_TOO_MANY_THREADS = 10132;
inline constexpr int MOX_ERR_INTERNAL = 10134;

// Fatal errors (10137 to 10183).
inline constexpr int MOX_FTL_INIT_FAILED = 10138;
inline constexpr int MOX_FTL_USED_BEFORE_INIT = 10140;
inline constexpr int MOX_FTL_OUT_OF_MEMORY = 10142;
inline constexpr int MOX_FTL_CORRUPT = 10144;  // "%s, Internal memory area %s is corrupt\n"
inline constexpr int MOX_FTL_WRONG_BLOCK_TYPE = 10146;
inline constexpr int MOX_FTL_DOUBLE_RELEASE = 10148;
inline constexpr int MOX_FTL_STACK_OVERFLOW = 10150;
inline constexpr int MOX_FTL_THREAD_START = 10152;
inline constexpr int MOX_FTL_TIMER_THREAD = 10154;
inline constexpr int MOX_FTL_EVENT_LOG = 10156;
inline constexpr int MOX_FTL_SECTION_LOST = 10158;
inline constexpr int MOX_FTL_MUTEX_CREATE = 10160;
inline constexpr int MOX_FTL_COND_CREATE = 10162;
inline constexpr int MOX_FTL_MUTEX_STATE = 10164;
inline constexpr int MOX_FTL_UNEXPECTED_STATUS = 10166;
inline constexpr int MOX_FTL_ASSERTION = 10168;
inline constexpr int MOX_FTL_QUEUE_CORRUPT = 10170;
inline constexpr int MOX_FTL_BAD_HANDLE = 10172;
inline constexpr int MOX_FTL_LOCK_TIMEOUT = 10174;  // "Lock Timeout\n"
inline constexpr int MOX_FTL_EXIT_HANDLER = 10176;
inline constexpr int MOX_FTL_UNHANDLED_SIGNAL = 10180;
inline constexpr int MOX_FTL_ABORTED = 10182;

// Information (10185 to 10191).
inline constexpr int MOX_INF_STARTED = 10186;
inline constexpr int MOX_INF_STOPPED = 10188;
inline constexpr int MOX_INF_COMPLETE = 10190;

// Warnings (10193 to 10199).
inline constexpr int MOX_WRN_TRUNCATED = 10194;
inline constexpr int MOX_WRN_DEFAULT_USED = 10196;
inline constexpr int MOX_WRN_RETRYING = 10198;

// Form errors (10201 to 10213).
inline constexpr int MOX_FRM_ERR_NO_FORM = 10202;
inline constexpr int MOX_FRM_ERR_NO_FIELD = 10204;
inline constexpr int MOX_FRM_ERR_FIELD_REQUIRED = 10206;
inline constexpr int MOX_FRM_ERR_BAD_VALUE = 10208;
inline constexpr int MOX_FRM_ERR_OUT_OF_RANGE = 10210;
inline constexpr int MOX_FRM_ERR_READ_ONLY = 10212;

// Form fatal errors (10215 to 10237).
inline constexpr int MOX_FRM_FTL_DEFINITION = 10218;
inline constexpr int MOX_FRM_FTL_TOO_MANY_FIELDS = 10220;
inline constexpr int MOX_FRM_FTL_NO_SCREEN = 10222;
inline constexpr int MOX_FRM_FTL_LOAD = 10224;
inline constexpr int MOX_FRM_FTL_LAYOUT = 10226;
inline constexpr int MOX_FRM_FTL_FIELD_TYPE = 10228;
inline constexpr int MOX_FRM_FTL_STACK = 10232;
inline constexpr int MOX_FRM_FTL_STATE = 10234;
inline constexpr int MOX_FRM_FTL_INTERNAL = 10236;

// Form information (10239 to 10241) and form warnings (10243 to 10247).
inline constexpr int MOX_FRM_INF_SAVED = 10240;
inline constexpr int MOX_FRM_WRN_UNSAVED = 10244;

// ---------------------------------------------------------------------------------------
// Argument vectors
// ---------------------------------------------------------------------------------------

// One argument of a message text: "%s" takes the text (empty when null), "%u" and "%d"
// take the number. Both are kept so that a mismatched format can never read a number as
// a pointer.
struct MoxArg {
    const char* text = nullptr;
    long number = 0;

    MoxArg() = default;
    MoxArg(const char* t) : text(t) {}  // NOLINT(google-explicit-constructor)
    MoxArg(std::nullptr_t) {}           // NOLINT(google-explicit-constructor)
    template <std::integral T>
    MoxArg(T n) : number(static_cast<long>(n)) {}  // NOLINT(google-explicit-constructor)
};

inline constexpr int MOX_MAX_ARGS = 8;

// An argument vector: count, then the values in the order the '%' sequences use them.
// A null vector counts as one with count 0. Build one with  MoxArgs args{"ctx", "area"};
struct MoxArgs {
    int32_t count = 0;
    MoxArg values[MOX_MAX_ARGS];

    MoxArgs() = default;
    MoxArgs(std::initializer_list<MoxArg> list) {
        for (const MoxArg& a : list) {
            if (count == MOX_MAX_ARGS) break;
            values[count++] = a;
        }
    }
};

// ---------------------------------------------------------------------------------------
// Texts and reports
// ---------------------------------------------------------------------------------------

// A buffer of this size holds any status text (longer texts are cut to fit).
inline constexpr std::size_t MOX_ERROR_TEXT_SIZE = 512;

// Writes the text of a status into buffer (size bytes, always terminated) and returns
// its length. The text starts with the time of day "HH:MM"; a catalogue text follows
// after a blank with its '%' sequences filled from args; a platform text follows
// directly; an unknown code gives a blank and "unknown win32 system error <code>".
std::size_t mox_error_text(char* buffer, std::size_t size, long status,
                           const MoxArgs* args = nullptr);

template <std::size_t N>
inline std::size_t mox_error_text(char (&buffer)[N], long status, const MoxArgs* args = nullptr) {
    return mox_error_text(buffer, N, status, args);
}

// Reports a status: traces it to the event log (when enabled) and always to the output.
void mox_signal(long status, const MoxArgs* args = nullptr);

// Reports a platform status with the name of the failing operation (name may be null).
void mox_signal_from(long status, const char* name);

// Reports a status, dumps the event log to the output, removes the event log and ends
// the process with exit status 0.
[[noreturn]] void mox_fatal(long status, const MoxArgs* args = nullptr);

// As mox_fatal for a platform status, naming the failing operation (name may be null).
[[noreturn]] void mox_fatal_from(long status, const char* name);

// Fatal report of a damaged block or record: status 10144 with the two texts.
[[noreturn]] void mox_fatal_corrupt(const char* context, const char* area);

// Fatal report of a lock not obtained: status 10174 with the two texts.
[[noreturn]] void mox_fatal_lock(const char* text, const char* context);

// Ends the process: sends the exit notification, closes the mailslots, flushes the C
// streams and exits with status 0 whatever the status given. Does not run atexit handlers.
[[noreturn]] void mox_exit(long status = 0);

// Ends the process as mox_exit does (status 0) without waiting on anything, for a fault handler
// or a failed lock report: no trace, and standard output is flushed only when no thread holds
// it (the faulting code may have held it).
[[noreturn]] void mox_exit_now();
