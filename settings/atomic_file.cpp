#include "settings/atomic_file.h"

#include <fcntl.h>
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

}  // namespace

int WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    if (path.empty()) return ENOENT;
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;

    int rc = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    if (rc == 0) rc = WriteAll(fd, data);
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    if (::close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && ::rename(name.data(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
        ::unlink(name.data());
        return rc;
    }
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
