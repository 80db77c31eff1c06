// Files, named memory sections and the (inert) mailslot channel.
//
// File names may start with a logical name: the text before the first '/', ':' or '\' is looked
// up as an environment variable, so "DATA:returns.csv" with DATA=/srv/vat names
// "/srv/vat/returns.csv". File operations trace under the Llfio switch (category 35), the
// program directory under Prc (41), sections under Mem (43), the mailslot steps under Ipc (32)
// and Sess (33).
//
// Named sections are shared memory mappings backed by the file "MOXMEM_<name>.map" in the
// folder named by MOX_TEMP (without it, $XDG_RUNTIME_DIR, else the working folder). A section
// name can be mapped by one process at a time; the holder keeps an exclusive lock on the
// backing file while its view is mapped. The file is private to the user (0600); an existing
// one is taken over only when it is a regular file of this user with that mode and one link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mem.h"

// ---------------------------------------------------------------------------------------------
// File names and files.

inline constexpr std::size_t MOX_RESOLVE_INPUT_MAX = 500;   // longer names are refused
inline constexpr std::size_t MOX_RESOLVE_RESULT_MAX = 201;  // most characters of a resolved name

// Resolves a logical prefix taken from the environment (the variable as written, then in upper
// case). A name without '/', ':' or '\', or whose logical part names no variable, comes back
// unchanged; otherwise the result is the variable's value, a '/' unless the value already ends
// in a separator, and the rest of the name, with every '\' turned into '/'. A name over 500
// characters gives "spec to parse is way too long", a result over 201 characters "parsed spec
// is too long". The result lives in one process-wide buffer that the next call overwrites: use
// or copy it at once. Null is taken as an empty name.
const char* mox_resolve_path(const char* name);

// True when the resolved file can be opened for reading.
bool mox_file_exists(const char* name);

// True when the resolved file was removed.
bool mox_file_delete(const char* name);

// Moves the resolved file to "<resolved name>_bak", replacing an older backup; without the file
// nothing changes (the older backup is kept). Returns true when the file was moved (callers may
// ignore the result).
bool mox_file_backup(const char* name);

// Copies source to destination (both resolved), replacing an existing destination. The copy is
// written beside the destination and renamed over it when complete, so a failed copy never
// leaves a half-written destination. Returns true on success (callers may ignore the result).
bool mox_file_copy(const char* source, const char* destination);

// Opens path (as given, not resolved) for appending, private to the user: created with mode
// 0600; a symbolic link in its place, a file that is not a regular file or one of another user
// is refused (-1, errno set), an existing one of this user is made 0600. A descriptor or -1.
int mox_file_open_private_append(const char* path);

// Writes the directory of the running program, without a trailing '/', into buffer (size
// bytes, always terminated). Returns false, leaving buffer empty, when it could not be found or
// does not fit.
bool mox_program_directory(char* buffer, std::size_t size);

template <std::size_t N>
inline bool mox_program_directory(char (&buffer)[N]) {
    return mox_program_directory(buffer, N);
}

// True when text matches pattern, comparing letters without regard to case. '*' matches any
// run of characters (also none), '?' and '%' one character; a pattern used up by a text that
// ends early may still hold '?' or '%', which then match nothing. Null counts as empty: an empty
// pattern matches only an empty text.
bool mox_wildcard_match(const char* pattern, const char* text);

// ---------------------------------------------------------------------------------------------
// Named memory sections.

inline constexpr std::int32_t MOX_MEM_PAGE = 512;        // the unit of section sizes
inline constexpr std::size_t MOX_SECTION_NAME_MAX = 27;  // most characters of a section name
inline constexpr std::int16_t MOX_MEM_FCB_TYPE = 12314;  // "mem-fcb" heap block type code

// The first and the last byte of a mapped view.
struct MoxMemRange {
    char* first = nullptr;
    char* last = nullptr;
};

// Sets up the section bookkeeping once (also asked for by the trace facility for the page
// size). Safe to call any number of times.
void mox_mem_init();

// The platform's memory page size in bytes (sets the bookkeeping up when needed).
std::int32_t mox_mem_platform_page_size();

// Creates the section `name` of `pages` library pages (at least 1), rounded up to whole platform
// pages, on a backing file created anew (zero-filled), and maps a writable shared view of it.
// Any earlier section of the name is detached and its files removed first. Returns 0 and fills
// *range; 183 when the name is still mapped in this process or held by another live process;
// EINVAL for an empty name, one over 27 characters, or one holding '/' or '\'; otherwise the
// platform error. Leaves no open handle behind on failure.
std::int32_t mox_mem_create_system_section(MoxMemRange* range, const char* name,
                                           std::int32_t pages);

// Closes the section's handle (and so its lock on the backing file) and, with delete_files,
// removes the backing file and any "_bak" copy of it, unless another process still holds it.
// The caller's view stays mapped until mox_mem_unmap: while it is, the name cannot be created
// again in this process. Returns 0.
std::int32_t mox_mem_detach_system_section(const char* name, bool delete_files);

// Releases a view mapped by mox_mem_create_system_section and clears *range. A failure is
// reported with mox_signal_from and the process goes on. Null or an empty range: nothing.
void mox_mem_unmap(MoxMemRange* range);

// ---------------------------------------------------------------------------------------------
// The mailslot channel. Present for mox_exit and the message pool, but never opened in this
// program: the sends release the message and send nothing.

// Hand a library message (from mox_msg_alloc) to the channel; the message is always released.
void mox_ipc_send_nowait(MoxMessage* message);
void mox_ipc_send_wait(MoxMessage* message);

// The two steps mox_exit runs before the process ends: close the channel's handles and send the
// exit notification (there is none to send: nothing registers one).
void mox_ipc_close();
void mox_exit_notify();
