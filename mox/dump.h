// Diagnostic dumps: the event log (the ring of recent traces with the table of library threads)
// and a walk of the calling thread's stack, built as text in a chain of message buffers and
// printed to the output handler, an open file or a named file. An exit handler writes both to
// "Mox-Exit-Handler-Trace-Dump.txt" at normal process exit while the event log is on.
#pragma once

#include <cstdint>
#include <cstdio>

struct MoxMessage;

// The file the exit handler writes in the working folder.
inline constexpr const char* MOX_EXIT_DUMP_FILE = "Mox-Exit-Handler-Trace-Dump.txt";

// The most frames a stack dump lists.
inline constexpr int MOX_STACK_DUMP_FRAMES = 50;

// The event log as text, oldest record first, in a chain of message buffers that the caller
// prints and frees. Null when tracing was never set up, when a dump is already being built, when
// there is no diagnostics section or when the event log is off. A damaged record is fatal.
MoxMessage* mox_event_dump();

// The calling thread's stack, one line per frame (function name and, when known, " <line>"),
// at most 50 frames, between a header and a trailer. Null when tracing was never set up.
MoxMessage* mox_stack_dump();

// Loads the symbol and line tables for stack dumps now, so that a later dump (also one from a
// signal handler) allocates nothing for them. Safe to call more than once and from any thread.
void mox_stack_dump_warm_up();

// Sets the stack walker up now and has a library thread ("Symbol Tables") load the tables after
// delay_ms, off the start-up path: with a desktop's libraries mapped they take a tenth of a
// second and some 20 MB to read. A dump made before then reads what it needs itself, without
// malloc. Returns 0 or the thread start's status (the tables then load on the first dump).
std::int32_t mox_stack_dump_warm_up_later(int delay_ms);

// The event dump and, when with_stack is set, the stack dump, to the output handler or, when
// none is installed, to standard output. Every buffer is freed.
void mox_dump_to_output(bool with_stack);

// The event dump and then the stack dump, written to the open file unchanged; after the first
// write error nothing more is written. A null file discards the dumps. Every buffer is freed.
void mox_dump_to_file(std::FILE* file);

// Resolves the name (logical prefixes allowed), writes both dumps unbuffered to a new private
// file (0600) beside it and renames that over the name (a link there is replaced, never
// followed). A file that cannot be made, or a resolved name longer than
// MOX_RESOLVE_RESULT_MAX characters, loses the dumps silently; the name is never cut.
void mox_dump_to_named_file(const char* name);

// The event dump and the stack dump, laid out as above, written straight to the descriptor with
// async-signal-safe work only, for a fault handler: no locks (the ring and the thread table are
// read as they stand; the process is ending, and a lock the faulting code held never comes
// free), no message buffers, no printf, no malloc, and symbol names as the tables spell them,
// not demangled. The stack walker should have been set up first (mox_stack_dump_warm_up_later).
// The event part is left out when the event log is off or a dump was being built.
void mox_fault_dump(int fd);

// Registered by the first mox_diags_init to run at normal exit: writes MOX_EXIT_DUMP_FILE in the
// working folder while the event log is on, otherwise nothing.
void mox_exit_handler();
