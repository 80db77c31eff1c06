// Files, named memory sections and the inert mailslot channel.
#include "mox/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/error.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/trace.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Name resolution.

// Large enough for a name returned unchanged (up to 500 characters) and for any resolved one.
constexpr std::size_t kNameBuffer = MOX_RESOLVE_INPUT_MAX + 1;
constexpr std::size_t kPathBuffer = PATH_MAX;

char g_resolved[kNameBuffer];

bool IsSeparator(char c) { return c == '/' || c == ':' || c == '\\'; }

// The resolver proper, writing into a caller's buffer (at least kNameBuffer bytes) so that the
// file operations below never share the process-wide result buffer between threads.
void ResolveInto(char* out, std::size_t size, const char* name) {
    if (name == nullptr) name = "";
    std::size_t length = std::strlen(name);
    if (length > MOX_RESOLVE_INPUT_MAX) {
        mox_text_copy(out, size, "spec to parse is way too long");
        return;
    }
    std::size_t split = 0;
    while (split < length && !IsSeparator(name[split])) ++split;
    if (split == length || split == 0) {
        mox_text_copy(out, size, name);
        return;
    }

    char logical[kNameBuffer];
    std::memcpy(logical, name, split);
    logical[split] = '\0';
    const char* value = std::getenv(logical);
    if (value == nullptr) {
        for (std::size_t i = 0; i < split; ++i)
            logical[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(logical[i])));
        value = std::getenv(logical);
    }
    if (value == nullptr) {
        mox_text_copy(out, size, name);
        return;
    }

    std::size_t value_length = std::strlen(value);
    const char* separator = value_length > 1 && !IsSeparator(value[value_length - 1]) ? "/" : "";
    char result[2 * kNameBuffer];
    int n = std::snprintf(result, sizeof result, "%s%s%s", value, separator, name + split + 1);
    if (n < 0 || static_cast<std::size_t>(n) > MOX_RESOLVE_RESULT_MAX) {
        mox_text_copy(out, size, "parsed spec is too long");
        return;
    }
    for (char* c = result; *c != '\0'; ++c)
        if (*c == '\\') *c = '/';
    mox_text_copy(out, size, result);
}

// Writes all of buffer; false with errno set on failure.
bool WriteAll(int fd, const char* buffer, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, buffer, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the file at source over destination through a temporary file beside the destination,
// so that the destination is either the old file or the complete copy. Returns 0 or an errno.
int CopyReplacing(const char* source, const char* destination) {
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = S_ISDIR(info.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
        ::close(in);
        return error;
    }

    char temporary[kPathBuffer];
    int n = std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", destination);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temporary) {
        ::close(in);
        return ENAMETOOLONG;
    }
    int out = ::mkostemp(temporary, O_CLOEXEC);
    if (out < 0) {
        int error = errno;
        ::close(in);
        return error;
    }

    int error = 0;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) break;
        if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) {
            error = errno;
            break;
        }
    }
    if (error == 0 && ::fchmod(out, info.st_mode & 07777) != 0) error = errno;
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    ::close(in);
    if (error == 0 && ::rename(temporary, destination) != 0) error = errno;
    if (error != 0) ::unlink(temporary);
    return error;
}

// ---------------------------------------------------------------------------------------------
// Named sections.

// The payload of a "mem-fcb" block: one per section name ever used.
struct SectionRecord {
    char name[MOX_SECTION_NAME_MAX + 1];
    int fd;               // the backing file while the section is open (holds its lock), or -1
    SectionRecord* next;  // the next record of the process
    char* view;           // the mapped view, until mox_mem_unmap releases it
    std::size_t view_size;
};
static_assert(sizeof(SectionRecord) <= 56);

MoxOnceFlag g_memory_done{false};
MoxMutex* g_fcb_mutex = nullptr;   // "Memory FCB": the section records
MoxMutex* g_ctrl_mutex = nullptr;  // "Memory Ctrl": kept for the lock-state report
std::int32_t g_platform_page = 4096;
SectionRecord* g_sections = nullptr;  // guarded by g_fcb_mutex

void MemorySetUp() {
    mox_trace_if(mox_trace_switches.Mem, MOX_CAT_MEM, "local init");
    g_fcb_mutex = mox_mutex_init("Memory FCB");
    g_ctrl_mutex = mox_mutex_init("Memory Ctrl");
    // A section record is a heap block taken under "Memory FCB": the heaps are set up now, so
    // that the once-only initialiser's lock is never waited for under that mutex.
    mox_heap_init();
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0 && page <= INT32_MAX) g_platform_page = static_cast<std::int32_t>(page);
    mox_trace_if(mox_trace_switches.Mem, MOX_CAT_MEM, "pagesize = %d, pagealloc = %d", MOX_MEM_PAGE,
                 g_platform_page);
}

bool ValidSectionName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    std::size_t length = std::strlen(name);
    if (length > MOX_SECTION_NAME_MAX) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

// Finds the record of a name, making one on first use. Caller holds g_fcb_mutex.
SectionRecord* SectionFor(const char* name) {
    for (SectionRecord* r = g_sections; r != nullptr; r = r->next)
        if (::strcasecmp(r->name, name) == 0) return r;
    void* payload = nullptr;
    mox_heap_malloc(&mox_heap_mem_fcb, &payload);
    auto* record = static_cast<SectionRecord*>(payload);
    mox_text_copy(record->name, name);
    record->fd = -1;
    record->next = g_sections;
    g_sections = record;
    return record;
}

// "<MOX_TEMP>/MOXMEM_<name>.map"; without MOX_TEMP in the user's private runtime folder
// ($XDG_RUNTIME_DIR), else "MOXMEM_<name>.map" in the working folder.
bool BackingFile(char* out, std::size_t size, const char* name) {
    const char* folder = std::getenv("MOX_TEMP");
    if (folder == nullptr || folder[0] == '\0') folder = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (folder == nullptr || folder[0] == '\0') {
        n = std::snprintf(out, size, "MOXMEM_%s.map", name);
    } else {
        std::size_t length = std::strlen(folder);
        const char* separator = folder[length - 1] == '/' ? "" : "/";
        n = std::snprintf(out, size, "%s%sMOXMEM_%s.map", folder, separator, name);
    }
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Removes a backing file and its "_bak" copy unless some process (this one included, through a
// view that is still mapped) holds the file's lock: that file belongs to a live section.
void RemoveBackingFile(const char* path) {
    int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "Deleting File <%s>", path);
    if (fd >= 0) ::unlink(path);
    mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "backup <%s>", path);
    char backup[kPathBuffer];
    if (std::snprintf(backup, sizeof backup, "%s_bak", path) < static_cast<int>(sizeof backup)) {
        mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "Deleting File <%s>", backup);
        ::unlink(backup);
    }
    if (fd >= 0) ::close(fd);
}

// Whether an existing backing file may be taken over: a regular file of this user, linked
// from nowhere else, readable and writable by the user alone. Anything else may be read or
// written by someone else while the section lives.
bool OwnBackingFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           info.st_nlink == 1 && (info.st_mode & 07777) == 0600;
}

// Opens and locks the backing file: created anew where none exists, else taken over only when
// OwnBackingFile says so (EPERM otherwise; links are never followed). Returns the descriptor,
// or -1 with *error set (183 when another holder has the lock) and *what naming the failed step.
int OpenBackingFile(const char* path, std::int32_t* error, const char** what) {
    // A file can be unlinked by a detaching process between our open and our lock; then the
    // lock guards nothing and the open is repeated on the new file.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) continue;  // removed in between: create it
            if (fd >= 0 && !OwnBackingFile(fd)) {
                ::close(fd);
                *error = EPERM;
                *what = "create small system section, file of another owner or shape";
                return -1;
            }
        }
        if (fd < 0) {
            *error = errno;
            *what = "create small system section, err from CreateFile";
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            ::close(fd);
            *error = e == EWOULDBLOCK ? MOX_STS_ALREADY_EXISTS : e;
            *what = e == EWOULDBLOCK ? "create small system section, ERROR_ALREADY_EXISTS"
                                     : "create small system section, err from CreateFile";
            return -1;
        }
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    *error = EAGAIN;
    *what = "create small system section, err from CreateFile";
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files.

const char* mox_resolve_path(const char* name) {
    ResolveInto(g_resolved, sizeof g_resolved, name);
    return g_resolved;
}

bool mox_file_exists(const char* name) {
    mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "Checking FileExists <%s>",
                 name ? name : "");
    char path[kNameBuffer];
    ResolveInto(path, sizeof path, name);
    // Non-blocking so that a FIFO does not hang the test; a directory is not a readable file.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
        ::close(fd);
    }
    if (error == 0) {
        mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "...ok");
        return true;
    }
    mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "...file open failed %ld",
                 static_cast<long>(error));
    return false;
}

bool mox_file_delete(const char* name) {
    mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "Deleting File <%s>", name ? name : "");
    char path[kNameBuffer];
    ResolveInto(path, sizeof path, name);
    return ::unlink(path) == 0;
}

bool mox_file_backup(const char* name) {
    mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "backup <%s>", name ? name : "");
    char path[kNameBuffer];
    ResolveInto(path, sizeof path, name);
    // Without a file to move, the old backup is the only copy left: keep it.
    struct stat info {};
    if (::lstat(path, &info) != 0) return false;
    char backup[kNameBuffer + 4];
    std::snprintf(backup, sizeof backup, "%s_bak", path);
    mox_file_delete(backup);
    return ::rename(path, backup) == 0;
}

int mox_file_open_private_append(const char* path) {
    // O_NONBLOCK: a FIFO planted under the name must not keep the open waiting for a reader.
    int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        error = EPERM;
    } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        error = errno;
    } else if (::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool mox_file_copy(const char* source, const char* destination) {
    char from[kNameBuffer];
    char to[kNameBuffer];
    ResolveInto(from, sizeof from, source);
    ResolveInto(to, sizeof to, destination);
    mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "copy <%s> to <%s>", from, to);
    int error = CopyReplacing(from, to);
    if (error != 0)
        mox_trace_if(mox_trace_switches.Llfio, MOX_CAT_LLFIO, "...file copy failed %ld",
                     static_cast<long>(error));
    return error == 0;
}

bool mox_program_directory(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = '\0';
    char program[kPathBuffer];
    ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (n <= 0) return false;
    program[n] = '\0';
    char* last = std::strrchr(program, '/');
    if (last == nullptr) return false;
    *last = '\0';
    mox_trace_if(mox_trace_switches.Prc, MOX_CAT_PRC, "get path name = %s", program);
    if (static_cast<std::size_t>(last - program) >= size) return false;
    mox_text_copy(buffer, size, program);
    return true;
}

bool mox_wildcard_match(const char* pattern, const char* text) {
    if (pattern == nullptr) pattern = "";
    if (text == nullptr) text = "";
    auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
    const char* after_star = nullptr;  // the pattern just after the last '*' seen
    const char* attempt = nullptr;     // where the text of the current attempt after it began

    while (*text != '\0') {
        if (*pattern == '*') {
            if (pattern[1] == '\0') return true;
            after_star = ++pattern;
            attempt = text;
        } else if (*pattern != '\0' &&
                   (*pattern == '%' || *pattern == '?' || upper(*pattern) == upper(*text))) {
            ++pattern;
            ++text;
        } else if (after_star != nullptr) {
            // A used-up pattern with text left over is a mismatch like any other: the '*' may
            // still swallow one more character.
            pattern = after_star;
            text = ++attempt;
        } else {
            return false;
        }
    }
    for (; *pattern != '\0'; ++pattern)
        if (*pattern != '*' && *pattern != '%' && *pattern != '?') return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Named sections.

void mox_mem_init() { mox_once("memory", &g_memory_done, MemorySetUp); }

std::int32_t mox_mem_platform_page_size() {
    mox_mem_init();
    return g_platform_page;
}

std::int32_t mox_mem_create_system_section(MoxMemRange* range, const char* name,
                                           std::int32_t pages) {
    mox_trace_if(mox_trace_switches.Mem, MOX_CAT_MEM, "create small system section");
    mox_mem_init();
    if (range != nullptr) *range = MoxMemRange{};
    if (range == nullptr || !ValidSectionName(name)) {
        mox_trace_if(mox_trace_switches.Mem, MOX_CAT_MEM,
                     "create small system section, invalid name or range");
        return EINVAL;
    }
    if (pages < 1) pages = 1;
    std::size_t size = static_cast<std::size_t>(pages) * MOX_MEM_PAGE;
    std::size_t page = static_cast<std::size_t>(g_platform_page);
    size = (size + page - 1) / page * page;

    mox_mem_detach_system_section(name, true);

    std::int32_t error = 0;
    const char* what = nullptr;
    char path[kPathBuffer];
    bool mapped_here = false;
    {
        MoxMutexLock lock(g_fcb_mutex, "mox_mem_create_system_section");
        mapped_here = SectionFor(name)->view != nullptr;
    }
    int fd = -1;
    void* view = MAP_FAILED;
    if (mapped_here) {
        error = MOX_STS_ALREADY_EXISTS;
        what = "create small system section, ERROR_ALREADY_EXISTS";
    } else if (!BackingFile(path, sizeof path, name)) {
        error = ENAMETOOLONG;
        what = "create small system section, err from CreateFile";
    } else if ((fd = OpenBackingFile(path, &error, &what)) >= 0) {
        // Created anew: whatever a dead holder left behind is dropped, and the section starts
        // zero-filled.
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            error = errno;
            what = "create small system section, err from CreateFileMapping";
        } else if ((view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
                   MAP_FAILED) {
            error = errno;
            what = "create small system section, err from MapViewOfFile";
        }
        if (error != 0) {
            ::close(fd);
            fd = -1;
        }
    }

    if (error != 0) {
        if (mox_trace_switches.Mem) {
            mox_trace(-1, MOX_CAT_MEM, what);
            mox_tracef(-1, MOX_CAT_MEM, "create failure, sts %ld", static_cast<long>(error));
            mox_trace_syserr(MOX_CAT_MEM, error, "mox_mem_create_small_section");
        }
        return error;
    }

    {
        MoxMutexLock lock(g_fcb_mutex, "mox_mem_create_system_section");
        SectionRecord* record = SectionFor(name);
        record->fd = fd;
        record->view = static_cast<char*>(view);
        record->view_size = size;
    }
    range->first = static_cast<char*>(view);
    range->last = static_cast<char*>(view) + size - 1;
    return 0;
}

std::int32_t mox_mem_detach_system_section(const char* name, bool delete_files) {
    mox_mem_init();
    if (!ValidSectionName(name)) return 0;
    int fd = -1;
    {
        MoxMutexLock lock(g_fcb_mutex, "mox_mem_detach_system_section");
        SectionRecord* record = SectionFor(name);
        fd = record->fd;
        record->fd = -1;
    }
    // A view still mapped keeps the file, and with it the lock, until mox_mem_unmap.
    if (fd >= 0) ::close(fd);
    if (delete_files) {
        char path[kPathBuffer];
        if (BackingFile(path, sizeof path, name)) RemoveBackingFile(path);
    }
    return 0;
}

void mox_mem_unmap(MoxMemRange* range) {
    if (range == nullptr || range->first == nullptr) return;
    mox_trace_if(mox_trace_switches.Mem, MOX_CAT_MEM, "... release %p..%p",
                 static_cast<void*>(range->first), static_cast<void*>(range->last));
    mox_mem_init();
    std::size_t size = 0;
    {
        MoxMutexLock lock(g_fcb_mutex, "mox_mem_unmap");
        for (SectionRecord* r = g_sections; r != nullptr; r = r->next) {
            if (r->view == range->first) {
                size = r->view_size;
                r->view = nullptr;
                r->view_size = 0;
                break;
            }
        }
    }
    // Only views this library mapped are released: unmapping anything else would pull memory
    // out from under its owner.
    int error = size == 0 ? EINVAL : (::munmap(range->first, size) == 0 ? 0 : errno);
    if (error != 0) {
        mox_trace_if(mox_trace_switches.Mem, MOX_CAT_MEM, "unmap failed sts %ld",
                     static_cast<long>(error));
        mox_signal_from(error, "mox_mem_unmap");
        return;
    }
    *range = MoxMemRange{};
}

// ---------------------------------------------------------------------------------------------
// The mailslot channel: never opened in this program.

void mox_ipc_send_nowait(MoxMessage* message) { mox_msg_free(message); }

void mox_ipc_send_wait(MoxMessage* message) { mox_msg_free(message); }

void mox_ipc_close() { mox_trace_if(mox_trace_switches.Ipc, MOX_CAT_IPC, "terminate"); }

void mox_exit_notify() { mox_trace_if(mox_trace_switches.Sess, MOX_CAT_SESS, "exit handler"); }
