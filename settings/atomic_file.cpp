#include "settings/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace orvane {

namespace {

// How long a save waits for the lock of the temporary file: two seconds in 20 ms steps.
constexpr int kLockWaitSteps = 100;
constexpr useconds_t kLockWaitStepMicroseconds = 20000;

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int WriteAll(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A rename is only durable once the folder that holds the name is on disk too.
int SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the data itself is already safe then.
    if (rc == EINVAL || rc == EROFS) rc = 0;
    return rc;
}

// Opens the one temporary file of path (path + ".tmp") and locks it. The name is fixed, so a
// save killed halfway leaves at most that one file behind, and the next save reuses it. The
// lock keeps two processes from writing it at once; the checks after locking make sure the
// locked file still has the name (another process may have renamed it over path meanwhile)
// and is a plain file of this user that nobody else links to. A lock held longer than a short
// wait (another save gone astray) fails the save rather than hanging it. Returns the
// descriptor, or -errno.
int OpenLockedTemp(const std::string& temp, mode_t mode) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != ELOOP) return -errno;
            // A link in the temporary file's place: it is not followed, it is removed.
            if (::unlink(temp.c_str()) != 0) return -errno;
            continue;
        }
        struct stat found {};
        if (::fstat(fd, &found) == 0 &&
            (!S_ISREG(found.st_mode) || found.st_uid != ::geteuid() || found.st_nlink != 1)) {
            // Another user's file (whose lock could hold every save up): not waited for, it
            // is replaced.
            ::close(fd);
            if (::unlink(temp.c_str()) != 0) return -errno;
            continue;
        }
        int rc = 0;
        for (int wait = 0; (rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0; ++wait) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || wait >= kLockWaitSteps) break;
            ::usleep(kLockWaitStepMicroseconds);
        }
        if (rc != 0) {
            rc = errno;
            ::close(fd);
            return -rc;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0) {
            rc = errno;
            ::close(fd);
            return -rc;
        }
        bool sameFile = ::lstat(temp.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                        named.st_ino == held.st_ino;
        if (!sameFile) {  // renamed over path by another save: start again
            ::close(fd);
            continue;
        }
        if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid() || held.st_nlink != 1) {
            // Not a file this program made: it is not written into, it is replaced.
            ::close(fd);
            if (::unlink(temp.c_str()) != 0) return -errno;
            continue;
        }
        return fd;
    }
    return -EAGAIN;
}

}  // namespace

int WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    if (path.empty()) return ENOENT;
    const std::string temp = path + ".tmp";
    int fd = OpenLockedTemp(temp, static_cast<mode_t>(mode));
    if (fd < 0) return -fd;

    // The lock is held until the descriptor is closed, after the rename.
    int rc = ::ftruncate(fd, 0) == 0 ? 0 : errno;
    if (rc == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) rc = errno;
    if (rc == 0) rc = WriteAll(fd, data);
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) ::unlink(temp.c_str());
    if (::close(fd) != 0 && rc == 0) rc = errno;
    if (rc != 0) return rc;
    return SyncFolder(FolderOf(path));
}

int ReadWholeFile(const std::string& path, std::string* data) {
    data->clear();
    // Only a plain file is read: a link is not followed, and a FIFO or device planted under the
    // name neither blocks the open nor streams without end.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int rc = errno;
        ::close(fd);
        return rc;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    if (st.st_size > kWholeFileLimit) {
        ::close(fd);
        return EFBIG;
    }
    data->reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    int rc = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno;
            break;
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the limit all the same.
        if (data->size() + static_cast<std::size_t>(n) > kWholeFileLimit) {
            rc = EFBIG;
            break;
        }
        data->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (rc != 0) data->clear();
    return rc;
}

}  // namespace orvane
