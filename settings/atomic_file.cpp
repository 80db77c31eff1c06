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
// and is a plain file of this user that nobody else links to. Returns the descriptor, or
// -errno.
int OpenLockedTemp(const std::string& temp, mode_t mode) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != ELOOP) return -errno;
            // A link in the temporary file's place: it is not followed, it is removed.
            if (::unlink(temp.c_str()) != 0) return -errno;
            continue;
        }
        int rc = 0;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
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
        data->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (rc != 0) data->clear();
    return rc;
}

}  // namespace orvane
