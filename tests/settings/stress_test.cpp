// The settings file and the application log under stress: a process killed at random moments
// while it saves, a full disk, and a working folder the program may not write to.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mox/text.h"
#include "report/app_log.h"
#include "settings/ini_store.h"
#include "settings/periods.h"
#include "settings_fixture.h"

namespace {

using orvane::Settings;
using ::testing::HasSubstr;

constexpr int kSkip = 77;  // a child's exit code: the fault cannot be set up here

// Runs body in a child process whose lines (written with Say) come back to the parent; the
// child's exit code is body's result. Bounded: a child still running after 60 s is killed.
struct ChildResult {
    int exitCode = -1;
    std::string said;
};

int g_sayFd = -1;

void Say(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(g_sayFd, text.data(), text.size());
}

template <typename Body>
ChildResult RunChild(Body body) {
    ChildResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        g_sayFd = out[1];
        ::_exit(body());
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    for (;;) {
        char buffer[512];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.said.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            result.said += "killed after 60 s\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        result.said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Makes the calling process's view of the mounts its own: directly (root), or inside a user
// namespace of its own. False when neither is allowed.
bool PrivateMounts(std::string* how) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) == 0) {
        *how = "a private mount namespace";
    } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        auto put = [](const char* file, const std::string& text) {
            int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return false;
            bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
        *how = "a private user and mount namespace";
    } else {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class StressTest : public orvane_test::SettingsFolderTest {
protected:
    // Files of folder besides the settings file, its temporary file, the log and the user's
    // configuration folder.
    std::vector<std::string> Strays(const std::string& folder) const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::string name = entry.path().filename().string();
            if (name == "Orvane_VATBridge.ini" || name == "Orvane_VATBridge.ini.tmp" ||
                name == orvane::ApplicationLogFileName() || name == "config" || name == "disk" ||
                name == "ro")
                continue;
            out.push_back(name);
        }
        return out;
    }
};

// Hundreds of kills at random moments of a save: the file is always the old or the new one,
// whole, and a killed save leaves at most its one temporary file, which the next save reuses.
TEST_F(StressTest, KilledAtRandomMomentsWhileSavingNeverTearsTheFile) {
    constexpr int kKills = 300;
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    ASSERT_TRUE(orvane::LoadSettings(s_));  // writes its one-time key now, not during the test
    Settings a = s_;
    Settings b = s_;
    orvane_test::FillMarked(a, 'A');
    orvane_test::FillMarked(b, 'B');
    ASSERT_TRUE(orvane::SaveSettings(a));
    const std::string textA = ReadFile(path_);
    auto start = std::chrono::steady_clock::now();
    constexpr int kTimed = 10;
    for (int i = 0; i < kTimed; ++i) ASSERT_TRUE(orvane::SaveSettings(i % 2 == 0 ? a : b));
    auto perSave = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start) /
                   kTimed;
    ASSERT_TRUE(orvane::SaveSettings(b));
    const std::string textB = ReadFile(path_);
    ASSERT_TRUE(textA != textB);

    // Kills spread over the first few saves of each child, wherever they fall.
    const long spread = std::max<long>(200, 4 * perSave.count());
    std::mt19937 random(20261216);
    int midSave = 0;  // kills that caught a save between its temporary file and the rename
    for (int round = 0; round < kKills; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) orvane::SaveSettings(i % 2 == 0 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % spread));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const std::string text = ReadFile(path_);
        ASSERT_TRUE(text == textA || text == textB) << "round " << round << ": " << text.size();
        orvane::IniStore ini;
        ASSERT_TRUE(ini.LoadFile(path_)) << "round " << round;
        ASSERT_THAT(Strays(folder_), ::testing::IsEmpty()) << "round " << round;
        if (std::filesystem::exists(path_ + ".tmp")) ++midSave;
    }
    RecordProperty("kills", kKills);
    RecordProperty("killsDuringAWrite", midSave);
    RecordProperty("microsecondsPerSave", static_cast<int>(perSave.count()));
    EXPECT_GT(midSave, 0) << "no kill fell inside a save; the test proves nothing";

    // The settings read back, and the next save takes the leftover temporary file with it.
    Settings loaded;
    orvane::SetDefaults(loaded);
    mox_text_copy(loaded.SettingsPath, path_);
    ASSERT_TRUE(orvane::LoadSettings(loaded));
    EXPECT_TRUE(std::string(loaded.VatNumber) == std::string(12, 'A') ||
                std::string(loaded.VatNumber) == std::string(12, 'B'));
    ASSERT_TRUE(orvane::SaveSettings(a));
    EXPECT_EQ(ReadFile(path_), textA);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

// A disk that fills up: the save fails, says so in the log and on screen, keeps the old file
// and leaves no temporary file; once there is room again, saving works. The disk is a small
// tmpfs of the child's own where private mounts are allowed, and always also a file-size limit,
// which needs no privilege: the limit's signal is ignored, so the write fails with EFBIG.
enum class FullDisk { kTmpfs, kFileSizeLimit };

void PrintTo(FullDisk disk, std::ostream* out) {
    *out << (disk == FullDisk::kTmpfs ? "a small tmpfs" : "a file-size limit");
}

class FullDiskTest : public StressTest, public ::testing::WithParamInterface<FullDisk> {};

TEST_P(FullDiskTest, KeepsTheOldFileAndLogsTheFailure) {
    const bool tmpfs = GetParam() == FullDisk::kTmpfs;
    const std::string disk = Path("disk");
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    ChildResult result = RunChild([&]() -> int {
        if (tmpfs) {
            std::string how;
            if (!PrivateMounts(&how) ||
                ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
                Say("skip: no private mount allowed here (" + std::string(std::strerror(errno)) +
                    "); the file-size limit case stands in for it");
                return kSkip;
            }
            Say("method: a 64 KiB tmpfs in " + how);
        } else {
            Say("method: RLIMIT_FSIZE");
        }
        const std::string path = disk + "/Orvane_VATBridge.ini";
        mox_text_copy(s_.SettingsPath, path);
        if (!orvane::CreateSettingsFile(s_)) return 2;
        const std::string before = ReadFile(path);
        orvane::LogLine("before the disk fills");  // the log lives outside the full disk

        const std::string filler = disk + "/filler";
        rlimit unlimited{};
        if (tmpfs) {
            int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return 3;
            std::string block(4096, 'x');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            int full = errno;
            ::close(fd);
            if (full != ENOSPC) return 4;
        } else {
            // Only the soft limit is lowered, so that it can be raised again without privilege.
            if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 5;
            if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 5;
            rlimit limit{static_cast<rlim_t>(before.size()), unlimited.rlim_max};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
        }

        orvane_test::FillMarked(s_, 'F');
        const bool saved = orvane::SaveSettings(s_);
        for (const std::string& shown : ui_.Shown()) Say("shown: " + shown);
        if (saved || !s_.Changed) return 6;
        if (ReadFile(path) != before) return 7;
        if (std::filesystem::exists(path + ".tmp")) return 8;

        if (tmpfs) {
            ::unlink(filler.c_str());
        } else if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
            return 9;
        }
        if (!orvane::SaveSettings(s_) || ReadFile(path) == before) return 10;
        return 0;
    });
    std::cout << result.said;
    if (result.exitCode == kSkip) GTEST_SKIP() << result.said;
    RecordProperty("method", result.said.substr(0, result.said.find('\n')));
    ASSERT_EQ(result.exitCode, 0) << result.said;
    const std::string expected = std::string("shown: Failed to save settings file ") + disk +
                                 "/Orvane_VATBridge.ini, " +
                                 (tmpfs ? "No space left on device" : "File too large");
    EXPECT_THAT(result.said, HasSubstr(expected));
    const std::string log = ReadFile(Path(orvane::ApplicationLogFileName()));
    EXPECT_THAT(log, HasSubstr("before the disk fills"));
    EXPECT_THAT(log, HasSubstr(expected.substr(7)));
}

INSTANTIATE_TEST_SUITE_P(Stress, FullDiskTest,
                         ::testing::Values(FullDisk::kTmpfs, FullDisk::kFileSizeLimit),
                         [](const ::testing::TestParamInfo<FullDisk>& info) {
                             return info.param == FullDisk::kTmpfs ? "Tmpfs" : "FileSizeLimit";
                         });

// A working folder the program may not write to: the log cannot be opened, the user is told
// once with the error number, and logging from two threads neither blocks nor fails later.
TEST_F(StressTest, ReadOnlyWorkingFolderReportsTheLogOnceAndGoesOn) {
    const std::string ro = Path("ro");
    ASSERT_TRUE(std::filesystem::create_directory(ro));
    ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
    ChildResult result = RunChild([&]() -> int {
        if (::chdir(ro.c_str()) != 0) return 2;
        // Root writes through any mode: the child becomes an ordinary user, or else sees the
        // folder through a read-only mount of its own.
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            std::string how;
            if (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
                ::setresuid(nobody, nobody, nobody) == 0) {
                Say("method: an unprivileged user (65534)");
            } else if (PrivateMounts(&how) &&
                       ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       ::mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                               nullptr) == 0 &&
                       ::chdir(ro.c_str()) == 0) {
                Say("method: a read-only bind mount in " + how);
            } else {
                Say("skip: neither an unprivileged user nor a read-only mount is possible");
                return kSkip;
            }
        } else {
            Say("method: a folder of mode 0555");
        }
        int probe = ::open("probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (probe >= 0) {
            Say("skip: the folder still takes files");
            return kSkip;
        }

        orvane::LogLine("first entry");
        auto other = std::async(std::launch::async, [] {
            for (int i = 0; i < 200; ++i) {
                orvane::LogLine("from the other thread");
                orvane::LogElement(1, "element", "value");
            }
        });
        for (int i = 0; i < 200; ++i) orvane::LogLine("from the main thread");
        if (other.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 3;
        if (orvane::WriteStamped("stamped") || orvane::WriteRaw("raw")) return 4;
        orvane::EndLine();
        for (const std::string& shown : ui_.Shown()) Say("shown: " + shown);
        if (ui_.Shown().size() != 1) return 5;
        return 0;
    });
    std::cout << result.said;
    if (result.exitCode == kSkip) GTEST_SKIP() << result.said;
    ASSERT_EQ(result.exitCode, 0) << result.said;
    const bool denied = result.said.find("bind mount") == std::string::npos;
    EXPECT_THAT(result.said, HasSubstr(denied ? "shown: Error 13, Failed to create logfile"
                                              : "shown: Error 30, Failed to create logfile"));
    EXPECT_FALSE(std::filesystem::exists(ro + "/" + orvane::ApplicationLogFileName()));
}

}  // namespace
