#include "report/app_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "mox/date.h"
#include "mox/file.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "report/user_interface.h"

namespace orvane {

namespace {

// Kept free of destructors, so that a thread still logging while the process ends finds the
// log closed rather than destroyed.
struct ApplicationLog {
    std::atomic<std::FILE*> file{nullptr};
    std::atomic<bool> opened{false};
    MoxOnceFlag locksMade{false};
    MoxMutex* outer = nullptr;  // "ApplicLog": keeps a whole entry together
    MoxMutex* inner = nullptr;  // "ApplicLog2": around every file operation
    std::int32_t day = 0;
    char fileName[204] = {};
    char message[204] = {};
    char buffer[1024] = {};
};

ApplicationLog& Log() {
    // The name is fixed when the process starts, before the local time offset is known: the
    // file carries the UTC day of the start, and a run past midnight keeps its file.
    static ApplicationLog* log = [] {
        static ApplicationLog instance;
        instance.day = static_cast<std::int32_t>(std::time(nullptr) / 86400);
        std::snprintf(instance.fileName, sizeof instance.fileName, "OrvaneBridge_%d.log",
                      instance.day);
        return &instance;
    }();
    return *log;
}

// Names the file during static initialisation, as the start of the process.
const bool namedAtStart = (Log(), true);

void MakeLocks() {
    ApplicationLog& log = Log();
    log.outer = mox_mutex_init("ApplicLog");
    log.inner = mox_mutex_init("ApplicLog2");
}

void CreateLocks() { mox_once("ApplicLog", &Log().locksMade, MakeLocks); }

// Prepares the open file for a write at its end: an earlier failed write must not block this one.
std::FILE* ReadyForWrite(ApplicationLog& log) {
    std::FILE* f = log.file.load();
    if (f != nullptr) {
        std::clearerr(f);
        std::fseek(f, 0, SEEK_END);
    }
    return f;
}

std::string ElementText(int level, std::string_view name, const char* value) {
    std::string text;
    if (level > 0) text.assign(static_cast<std::size_t>(level) * 3, ' ');
    text.append(name);
    if (value != nullptr) text.append("\t = ").append(value);
    return text;
}

bool WriteUnstamped(std::string_view text, bool endLine) {
    ApplicationLog& log = Log();
    if (log.file.load() == nullptr) return false;
    MoxMutexLock lock(log.inner, "WriteUnstamped");
    std::FILE* f = ReadyForWrite(log);
    if (f == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), f);
    if (endLine) {
        std::fputc('\n', f);
        std::fflush(f);
    }
    return true;
}

void WriteEntry(std::string_view text) {
    ApplicationLog& log = Log();
    CreateLocks();
    // Opened before the entry lock is taken: the failure message may be a box that waits for
    // the user, and no other thread's log call may wait on it meanwhile.
    if (!log.opened.load()) OpenLog();
    MoxMutexLock entry(log.outer, "LogLine");
    if (WriteStamped(text) && log.file.load() != nullptr) {
        MoxMutexLock lock(log.inner, "LogLine");
        if (std::FILE* f = log.file.load()) {
            std::fputc('\n', f);
            std::fflush(f);
        }
    }
}

// Closes the log when the process ends. Late writers (another thread) find it closed and
// open it again, so nothing they write is lost.
struct LogCloser {
    ~LogCloser() {
        ApplicationLog& log = Log();
        if (log.inner == nullptr) return;
        MoxMutexLock lock(log.inner, "LogCloser");
        if (std::FILE* f = log.file.exchange(nullptr)) std::fclose(f);
        log.opened = false;
    }
} closer;

}  // namespace

void OpenLog() {
    ApplicationLog& log = Log();
    CreateLocks();
    if (log.file.load() != nullptr || log.opened.load()) return;
    // Taken before the lock, as for every entry: the clock is never read under a log lock.
    char stamp[16];
    FormatTime(stamp, TimeOfDay(), "HH:MM:SS");
    {
        MoxMutexLock lock(log.inner, "OpenLog");
        if (log.file.load() != nullptr || log.opened.load()) return;
        // Private, and never through a link planted in a shared folder.
        const int fd = mox_file_open_private_append(log.fileName);
        std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
        if (fd >= 0 && f == nullptr) ::close(fd);
        if (f == nullptr) {
            std::snprintf(log.message, sizeof log.message, "Error %d, Failed to create logfile",
                          errno);
            log.opened = true;
        } else {
            std::setvbuf(f, log.buffer, _IOFBF, sizeof log.buffer);
            // Written whole before the file is handed out: the entry lock is not held here, so
            // no other thread's entry may start before this line has ended.
            std::fprintf(f, "%s Applic Log Opened\n", stamp);
            std::fflush(f);
            log.file = f;
            log.opened = true;
        }
    }
    // The message is shown with no lock held: a message box waits for the user, and the
    // other thread's log calls must not wait for it.
    if (log.file.load() == nullptr) ShowMessage(std::string_view(log.message), false);
}

bool WriteStamped(std::string_view text) {
    ApplicationLog& log = Log();
    if (!log.opened.load()) OpenLog();
    if (log.file.load() == nullptr) return false;
    char stamp[16];
    FormatTime(stamp, TimeOfDay(), "HH:MM:SS");
    MoxMutexLock lock(log.inner, "WriteStamped");
    std::FILE* f = ReadyForWrite(log);
    if (f == nullptr) return false;
    std::fputs(stamp, f);
    std::fputc(' ', f);
    std::fwrite(text.data(), 1, text.size(), f);
    return true;
}

bool WriteRaw(std::string_view text) { return WriteUnstamped(text, false); }

void EndLine() {
    ApplicationLog& log = Log();
    if (log.file.load() == nullptr) return;
    MoxMutexLock lock(log.inner, "EndLine");
    if (std::FILE* f = ReadyForWrite(log)) {
        std::fputc('\n', f);
        std::fflush(f);
        std::clearerr(f);
    }
}

bool WriteRawLine(std::string_view text) { return WriteUnstamped(text, true); }

void LogLine(std::string_view text) { WriteEntry(text); }

void LogElement(int level, std::string_view name, const char* value) {
    WriteEntry(ElementText(level, name, value));
}

std::string ApplicationLogFileName() { return Log().fileName; }

std::string MaskSecret(std::string_view secret) {
    std::string masked(secret.substr(0, 4));
    if (secret.size() > 4) masked.append(secret.size() - 4, '*');
    return masked;
}

}  // namespace orvane
