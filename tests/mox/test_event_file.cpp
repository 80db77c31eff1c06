// The event log's backing file as something other users may reach: a file planted under its
// name in a shared folder, and bounds written into the file while the program runs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "mox/dump.h"
#include "mox/file.h"
#include "mox/trace.h"

namespace {

class EventFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mox_event_file.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("MOX_TEMP", dir_.c_str(), 1);
    }
    void TearDown() override {
        mox_diags_init(0, 0, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs body in a child process as the user nobody; its exit code.
    static int AsNobody(const std::function<int()>& body) {
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(90);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    std::string dir_;
};

// Another user pre-creates the file, open to all, in a shared (sticky) folder: the program
// must not take it over, or that user reads every event and can change the ring's bounds.
TEST_F(EventFileTest, FilePlantedByAnotherUserIsNotTakenOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    const std::string planted = Path("MOXMEM_PLANTED.map");
    { std::ofstream(planted) << "theirs"; }
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);  // root's file stands for the other user's
    const int code = AsNobody([] {
        MoxMemRange range;
        const int status = mox_mem_create_system_section(&range, "PLANTED", 1);
        if (range.first != nullptr) return 1;
        return status == EPERM ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << "1: mapped the other user's file";
    EXPECT_EQ(Read(planted), "theirs");
}

// A process (or another user, before the file was made private) writes huge bounds into the
// header in the file: the program keeps writing inside its own ring.
TEST_F(EventFileTest, BoundsWrittenIntoTheFileAreNotTrusted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            mox_diags_init(50, 4, 0);
            DiagsHeader* header = mox_diags_header();
            if (header == nullptr) std::_Exit(3);
            header->event_slots = 1 << 30;
            header->next_event = (1 << 30) - 7;
            header->thread_slots = 1 << 30;
            header->thread_count = 1 << 29;
            for (int i = 0; i < 200; ++i) mox_trace(1, 1, "after the change");
            mox_trace_thread_add(4242, 77, "planted");
            mox_dump_to_named_file(Path("dump.txt").c_str());
            const std::string text = Read(Path("dump.txt"));
            std::_Exit(text.find("after the change") != std::string::npos ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EventFileTest, WithoutMoxTempTheFileGoesToTheRuntimeFolder) {
    ::unsetenv("MOX_TEMP");
    const std::string runtime = Path("runtime");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    MoxMemRange range;
    ASSERT_EQ(mox_mem_create_system_section(&range, "RUNTIME", 1), 0);
    mox_mem_unmap(&range);
    struct stat info {};
    ASSERT_EQ(::lstat((runtime + "/MOXMEM_RUNTIME.map").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    mox_mem_detach_system_section("RUNTIME", true);
}

}  // namespace
