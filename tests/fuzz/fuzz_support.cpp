#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/app_log.h"
#include "settings/install.h"

namespace orvane_fuzz {

namespace {

// Plain arrays: they are still there when the exit handler runs, after the strings are gone.
char g_startFolder[4096];
char g_scratch[4096];

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

void RemoveScratch() {
    if (g_startFolder[0] != '\0' && ::chdir(g_startFolder) != 0) {
        // The scratch folder is removed all the same; only the current folder stays unknown.
    }
    if (g_scratch[0] == '/') RemoveTree(g_scratch);
}

std::string MakeScratch() {
    if (::getcwd(g_startFolder, sizeof g_startFolder) == nullptr) g_startFolder[0] = '\0';
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/orvane-fuzz-XXXXXX";
    if (pattern.size() >= sizeof g_scratch || ::mkdtemp(pattern.data()) == nullptr) {
        Fail("cannot make the scratch folder");
    }
    std::memcpy(g_scratch, pattern.c_str(), pattern.size() + 1);
    if (::chdir(pattern.c_str()) != 0) Fail("cannot enter the scratch folder");
    // The log opens its file by name in the current folder and refuses a link in its place:
    // with this one there, it writes nowhere.
    if (::symlink("/dev/null", orvane::ApplicationLogFileName().c_str()) != 0) {
        Fail("cannot link the application log to /dev/null");
    }
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    orvane::SetInstallation(orvane::InstallSettings{});
    std::atexit(RemoveScratch);
    return pattern;
}

}  // namespace

const std::string& ScratchFolder() {
    static const std::string folder = MakeScratch();
    return folder;
}

bool WriteWholeFile(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

void RemoveTree(const std::string& path) {
    ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz expectation failed: %s\n", what);
    std::abort();
}

}  // namespace orvane_fuzz
