// The settings file in a folder others can write to: a lock on the temporary file held by
// someone else, and links, FIFOs, devices and huge files planted under the settings file's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "report/app_log.h"
#include "settings/atomic_file.h"
#include "settings/settings.h"
#include "settings_fixture.h"
#include "support/wait.h"

namespace {

class SharedFolderTest : public orvane_test::SettingsFolderTest {};

// A save must not hang on a lock that another process holds on the temporary file.
TEST_F(SharedFolderTest, LockHeldOnTheTemporaryFileFailsTheSaveSoon) {
    WriteFile(path_, "old\n");
    const std::string temp = path_ + ".tmp";
    const int held = ::open(temp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto save = std::async(std::launch::async,
                           [this] { return orvane::WriteFileAtomic(path_, "new\n", 0600); });
    const bool returned = save.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::close(held);  // lets a save that waits for the lock go on, so the test can end
    EXPECT_TRUE(returned) << "the save waited for the lock";
    EXPECT_EQ(save.get(), EWOULDBLOCK);
    EXPECT_EQ(ReadFile(path_), "old\n");
}

// Another user's temporary file, locked by them, is replaced rather than waited for.
TEST_F(SharedFolderTest, TemporaryFileOfAnotherUserIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/flock", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv and flock (util-linux)";
    ASSERT_EQ(::chmod(Path(".").c_str(), 0777), 0);
    WriteFile(path_, "old\n");
    const std::string temp = path_ + ".tmp";
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "/usr/bin/flock", temp.c_str(), "/bin/sleep", "60", nullptr);
        ::_exit(127);
    }
    struct stat info {};
    ASSERT_TRUE(orvane_test::WaitFor(
        [&] { return ::stat(temp.c_str(), &info) == 0 && info.st_uid == 65534; }, 20000));
    // The other user holds the lock once flock has started sleep: the lock is taken first.
    ASSERT_TRUE(orvane_test::WaitFor(
        [&] {
            int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
            bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0) ::close(fd);
            return locked;
        },
        20000));

    auto save = std::async(std::launch::async,
                           [this] { return orvane::WriteFileAtomic(path_, "new\n", 0600); });
    const bool returned = save.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(returned) << "the save waited for the other user's lock";
    EXPECT_EQ(save.get(), 0);
    EXPECT_EQ(ReadFile(path_), "new\n");
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SharedFolderTest, OnlyARegularFileUpToOneMebibyteIsRead) {
    const std::string target = Path("target.ini");
    WriteFile(target, "[Orvane_VATBridge]\n");
    const std::string link = Path("link.ini");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string exact = Path("exact.ini");
    WriteFile(exact, std::string(1024 * 1024, 'x'));
    const std::string over = Path("over.ini");
    WriteFile(over, std::string(1024 * 1024 + 1, 'x'));

    struct Case {
        std::string path;
        int error;
        std::size_t size;
    };
    const Case cases[] = {
        {target, 0, 19},        {link, ELOOP, 0},         {exact, 0, 1024 * 1024},
        {over, EFBIG, 0},       {"/dev/zero", EINVAL, 0}, {Path("missing.ini"), ENOENT, 0},
        {Path("."), EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string data = "stale";
        EXPECT_EQ(orvane::ReadWholeFile(c.path, &data), c.error);
        EXPECT_EQ(data.size(), c.size);
    }
}

// A FIFO planted under the name: neither the open nor the read may wait for a writer.
TEST_F(SharedFolderTest, FifoInTheSettingsFilesPlaceIsNotRead) {
    const std::string fifo = Path("fifo.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Held open for writing, so that a reader that does wait would wait for good.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto read = std::async(std::launch::async, [&] {
        std::string data;
        return orvane::ReadWholeFile(fifo, &data);
    });
    const bool returned = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::close(writer);  // ends a read that waits, so the test can end
    EXPECT_TRUE(returned) << "the read waited on the FIFO";
    EXPECT_EQ(read.get(), EINVAL);
}

TEST_F(SharedFolderTest, HugeSettingsFileIsRefusedWithAClearMessage) {
    WriteFile(path_,
              "[Orvane_VATBridge]\nVersion=v2.1\n" + std::string(2 * 1024 * 1024, ';') + "\n");
    EXPECT_FALSE(orvane::LoadSettings(s_));
    EXPECT_NE(ReadFile(Path(orvane::ApplicationLogFileName()))
                  .find("Cannot read settings file " + path_ + ", it is larger than 1 MiB\n"),
              std::string::npos);
}

}  // namespace
