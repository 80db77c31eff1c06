// File names with logical prefixes, file backup and copy, the wildcard matcher and named
// file-backed sections (also across processes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mox/file.h"
#include "mox/mem.h"
#include "mox/trace.h"

namespace {

// A private folder for the test, named by MOX_TEMP so that sections are backed there too.
class FileTest : public ::testing::Test {
protected:
    // mkdtemp fills in the six X's with a unique suffix and creates the folder. Setting MOX_TEMP
    // sends every backing file the section functions make into this folder, so each test starts
    // empty and Listing shows exactly what it left.
    void SetUp() override {
        char pattern[] = "/tmp/mox_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("MOX_TEMP", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The folder is removed through the shell with its path in single quotes; mkdtemp's suffix
        // adds no quote character. A failed removal fails the test.
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // The ofstream temporary creates or truncates the file and is destroyed at the end of the
    // statement, so the bytes are flushed before any later call reads them.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Uses lstat, so a symlink or fifo counts as present without being opened or followed.
    static bool Exists(const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }
    // Every file of the folder, to show that nothing was left behind.
    std::string Listing() const {
        // ls -A leaves out . and .. but shows hidden names, so a leftover dot file would appear.
        // Its output goes to a pipe, so it prints one name per line, which the tests compare
        // verbatim.
        std::string command = "ls -A '" + dir_ + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        // fgets reads at most 255 characters per call, so a longer name arrives in pieces and is
        // joined unchanged.
        char line[256];
        while (std::fgets(line, sizeof line, pipe)) out += line;
        ::pclose(pipe);
        return out;
    }

    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// Name resolution.

TEST(ResolvePath, LogicalNamesFromTheEnvironment) {
    ::setenv("ORV_DATA", "/srv/vat", 1);
    ::setenv("ORV_SLASHED", "/srv/vat/", 1);
    ::setenv("ORV_ROOT", "/", 1);
    ::setenv("orv_lower", "/lower", 1);
    ::unsetenv("ORV_MISSING");
    ::unsetenv("orv_missing");
    // Each case pairs an input spec with the exact text mox_resolve_path must return.
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"Orvane_VATBridge.ini", "Orvane_VATBridge.ini"},  // no separator
        {"ORV_MISSING/x.csv", "ORV_MISSING/x.csv"},        // no such variable
        {"/home/user/x.csv", "/home/user/x.csv"},          // an ordinary absolute path
        {"ORV_DATA:returns.csv", "/srv/vat/returns.csv"},
        {"orv_data:returns.csv", "/srv/vat/returns.csv"},  // found in upper case
        {"orv_lower:a.csv", "/lower/a.csv"},               // found as written
        {"ORV_SLASHED:returns.csv", "/srv/vat/returns.csv"},
        {"ORV_DATA/2024\\q1.csv", "/srv/vat/2024/q1.csv"},  // backslashes become '/'
        {"ORV_ROOT:etc", "/etc"},                           // one-character value: no separator
        {"", ""},
    };
    // A null spec resolves to the empty string, not a null pointer.
    for (const Case& c : cases) EXPECT_STREQ(mox_resolve_path(c.name), c.expected) << c.name;
    EXPECT_STREQ(mox_resolve_path(nullptr), "");
}

// The spec limit is 500 characters. A 501-character spec returns an error text in place of a path,
// not null.
TEST(ResolvePath, LengthLimits) {
    std::string longest(500, 'a');
    EXPECT_EQ(mox_resolve_path(longest.c_str()), longest);
    std::string too_long(501, 'a');
    EXPECT_STREQ(mox_resolve_path(too_long.c_str()), "spec to parse is way too long");

    ::setenv("ORV_LONG", std::string(190, 'd').c_str(), 1);
    // The value gets one '/' before the rest, so the resolved length is 190 + 1 + 10 = 201, which
    // is accepted. One more character makes 202, which returns the second error text.
    std::string fits = "ORV_LONG:" + std::string(10, 'f');  // 190 + '/' + 10 = 201
    EXPECT_EQ(std::strlen(mox_resolve_path(fits.c_str())), 201u);
    std::string overflows = "ORV_LONG:" + std::string(11, 'f');  // 202
    EXPECT_STREQ(mox_resolve_path(overflows.c_str()), "parsed spec is too long");
}

TEST(ResolvePath, ResultBufferIsReusedByTheNextCall) {
    // Both calls return the same address, and the first pointer now reads "two". A caller must
    // copy a result before resolving another name.
    const char* first = mox_resolve_path("one");
    const char* second = mox_resolve_path("two");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "two");
}

// ---------------------------------------------------------------------------------------------
// Wildcards.

TEST(WildcardMatch, Table) {
    // The rows show that matching ignores case and that '?' and '%' each take one character. '*'
    // takes any run, and wildcards left over after the text runs out still match.
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"Gov-Client-Local-IPs: 10.*", "Gov-Client-Local-IPs: 10.0.0.7", true},
        {"Gov-Client-Local-IPs: 10.*", "gov-client-local-ips: 10.20.30.40", true},
        {"Gov-Client-Local-IPs: 10.*", "GOV-CLIENT-LOCAL-IPS: 10.1", true},
        {"Gov-Client-Local-IPs: 10.*", "Gov-Client-Local-IPs: 100.64.0.1", false},
        {"Gov-Client-Local-IPs: 10.*", "Gov-Client-Local-IPs: 10", false},
        {"Gov-Client-Local-IPs: 192.168.*", "Gov-Client-Local-IPs: 192.168.1.20", true},
        {"Gov-Client-Local-IPs: 192.168.*", "Gov-Client-Local-IPs: 192.169.1.20", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"", "", true},
        {"", "a", false},
        {"abc", "ABC", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"a?c", "abc", true},
        {"a%c", "aXc", true},
        {"a?c", "ac", false},
        {"abc?", "abc", true},  // a used-up text leaves only wildcards
        {"abc*%", "abc", true},
        {"*.map", "MOXMEM_STANDALONE_EVENTS.MAP", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b", "aXXbYYc", false},
        {"*a", "aba", true},  // the '*' must give back text after an early partial match
        {"*ab", "aab", true},
        {"*10.*", "x 10.1", true},
        {"a*", "b", false},
    };
    // The message quotes both strings so a failing row is easy to find.
    for (const Case& c : cases)
        EXPECT_EQ(mox_wildcard_match(c.pattern, c.text), c.matches)
            << "\"" << c.pattern << "\" vs \"" << c.text << "\"";
}

TEST(WildcardMatch, NullCountsAsEmpty) {
    // A null pattern or text counts as empty: a null pattern matches only empty or null text, and
    // "*" matches null text.
    EXPECT_TRUE(mox_wildcard_match(nullptr, nullptr));
    EXPECT_TRUE(mox_wildcard_match(nullptr, ""));
    EXPECT_FALSE(mox_wildcard_match(nullptr, "a"));
    EXPECT_TRUE(mox_wildcard_match("*", nullptr));
    EXPECT_FALSE(mox_wildcard_match("a", nullptr));
}

// ---------------------------------------------------------------------------------------------
// Files.

TEST_F(FileTest, ExistsAndDeleteThroughALogicalName) {
    ::setenv("ORV_FILES", dir_.c_str(), 1);
    // ORV_FILES names the test folder, so "ORV_FILES:settings.ini" and the plain path refer to one
    // file.
    Write(Path("settings.ini"), "x");
    EXPECT_TRUE(mox_file_exists("ORV_FILES:settings.ini"));
    EXPECT_TRUE(mox_file_exists(Path("settings.ini").c_str()));
    EXPECT_FALSE(mox_file_exists("ORV_FILES:missing.ini"));
    EXPECT_FALSE(mox_file_exists(dir_.c_str()));  // a folder is not a readable file

    // Delete succeeds once; the second call finds nothing and returns false.
    EXPECT_TRUE(mox_file_delete("ORV_FILES:settings.ini"));
    EXPECT_FALSE(Exists(Path("settings.ini")));
    EXPECT_FALSE(mox_file_delete("ORV_FILES:settings.ini"));
}

TEST_F(FileTest, ExistsDoesNotHangOnAFifo) {
    // Nothing ever opens the fifo for writing. The test still finishes, so the existence check
    // does not wait for a writer the way a plain open for reading of a fifo would.
    ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
    EXPECT_TRUE(mox_file_exists(Path("pipe").c_str()));
}

TEST_F(FileTest, BackupReplacesTheOldBackup) {
    Write(Path("settings.ini"), "current");
    Write(Path("settings.ini_bak"), "older");
    // A backup moves the file to its name plus "_bak", replacing the older backup, and the
    // original name is gone afterwards.
    EXPECT_TRUE(mox_file_backup(Path("settings.ini").c_str()));
    EXPECT_FALSE(Exists(Path("settings.ini")));
    EXPECT_EQ(Read(Path("settings.ini_bak")), "current");
}

TEST_F(FileTest, BackupOfAMissingFileKeepsTheOldBackup) {
    Write(Path("settings.ini_bak"), "older");
    // With no file to back up, the call fails before touching the existing backup.
    EXPECT_FALSE(mox_file_backup(Path("settings.ini").c_str()));
    EXPECT_EQ(Read(Path("settings.ini_bak")), "older");
}

TEST_F(FileTest, CopyReplacesTheDestinationAndKeepsTheMode) {
    std::string content(200000, '\0');
    // 200000 bytes of i*7 truncated to char, including zero bytes, so the copy matches only if
    // every byte arrives in order.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    Write(Path("source.ini"), content);
    ASSERT_EQ(::chmod(Path("source.ini").c_str(), 0640), 0);
    Write(Path("copy.ini"), "stale and longer than nothing");

    EXPECT_TRUE(mox_file_copy(Path("source.ini").c_str(), Path("copy.ini").c_str()));
    EXPECT_EQ(Read(Path("copy.ini")), content);
    struct stat info {};
    ASSERT_EQ(::stat(Path("copy.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // Only the two names remain, so any intermediate file the copy used has been removed.
    EXPECT_EQ(Listing(), "copy.ini\nsource.ini\n");  // no temporary file left
}

TEST_F(FileTest, FailedCopyLeavesTheDestinationAlone) {
    Write(Path("copy.ini"), "keep me");
    // Both a missing source and a folder as source fail, with the destination's text kept and no
    // extra file left.
    EXPECT_FALSE(mox_file_copy(Path("missing.ini").c_str(), Path("copy.ini").c_str()));
    EXPECT_FALSE(mox_file_copy(dir_.c_str(), Path("copy.ini").c_str()));  // a folder
    EXPECT_EQ(Read(Path("copy.ini")), "keep me");
    EXPECT_EQ(Listing(), "copy.ini\n");
}

TEST(ProgramDirectory, IsTheFolderOfTheRunningProgram) {
    char expected[4096];
    // readlink does not add a terminator, hence the explicit '\0' at n. The last slash is then cut
    // to leave the folder.
    ssize_t n = ::readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';
    *std::strrchr(expected, '/') = '\0';

    char folder[4096];
    ASSERT_TRUE(mox_program_directory(folder));
    EXPECT_STREQ(folder, expected);

    // The four-byte buffer is too small for the folder's path, so the call returns false and
    // leaves the buffer empty.
    char small[4] = "xyz";
    EXPECT_FALSE(mox_program_directory(small));
    EXPECT_STREQ(small, "");
}

// ---------------------------------------------------------------------------------------------
// Named sections.

std::size_t Size(const MoxMemRange& range) {
    // last is the final byte, not one past it, so the size is last - first + 1.
    return static_cast<std::size_t>(range.last - range.first + 1);
}

TEST_F(FileTest, SectionSizeIsRoundedUpToWholePlatformPages) {
    std::size_t page = static_cast<std::size_t>(mox_mem_platform_page_size());
    ASSERT_EQ(page, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    // The section size is asked for in 512-byte units and rounded up to whole platform pages; zero
    // or a negative count still gives one page.
    struct Case {
        std::int32_t pages;
        std::size_t bytes;
    } cases[] = {
        {22, (22 * 512 + page - 1) / page * page},  // 12288 with 4096-byte pages
        {0, page},
        {-5, page},
        {static_cast<std::int32_t>(page / 512), page},
    };
    for (const Case& c : cases) {
        MoxMemRange range;
        ASSERT_EQ(mox_mem_create_system_section(&range, "SIZES", c.pages), 0) << c.pages;
        EXPECT_EQ(Size(range), c.bytes) << c.pages;
        struct stat info {};
        ASSERT_EQ(::stat(Path("MOXMEM_SIZES.map").c_str(), &info), 0);
        // The backing file's size equals the mapped size.
        EXPECT_EQ(static_cast<std::size_t>(info.st_size), c.bytes);
        mox_mem_unmap(&range);
        // Unmapping clears range.first.
        EXPECT_EQ(range.first, nullptr);
    }
    // The literal 12288 is checked only where pages are 4096 bytes.
    if (page == 4096) {
        MoxMemRange range;
        ASSERT_EQ(mox_mem_create_system_section(&range, "SIZES", 22), 0);
        EXPECT_EQ(Size(range), 12288u);
        mox_mem_unmap(&range);
    }
}

TEST_F(FileTest, SectionIsSharedWithItsBackingFileAndStartsZeroed) {
    // A 9000-byte file of 'G' already sits under the backing name. Creation must still hand out a
    // section where every byte reads zero.
    Write(Path("MOXMEM_EVENTS.map"), std::string(9000, 'G'));  // left by a dead process
    MoxMemRange range;
    ASSERT_EQ(mox_mem_create_system_section(&range, "EVENTS", 1), 0);
    for (char* p = range.first; p <= range.last; ++p) ASSERT_EQ(*p, 0);
    // Bytes written through the mapping appear when the file is read with ordinary I/O, so the
    // mapping is shared with the file.
    std::memcpy(range.first, "hello", 5);
    EXPECT_EQ(Read(Path("MOXMEM_EVENTS.map")).substr(0, 5), "hello");
    mox_mem_unmap(&range);
}

TEST_F(FileTest, NameStillMappedHereIsRefusedUntilUnmapped) {
    MoxMemRange first;
    ASSERT_EQ(mox_mem_create_system_section(&first, "STANDALONE_EVENTS", 22), 0);
    first.first[0] = 'x';

    MoxMemRange second;
    // The name differs only in case and is still refused with 183, leaving second.first null.
    EXPECT_EQ(mox_mem_create_system_section(&second, "standalone_events", 22), 183);  // any case
    EXPECT_EQ(second.first, nullptr);
    EXPECT_EQ(first.first[0], 'x');  // the live view was not disturbed

    // A detach closes the handle but the view stays, and so does the refusal.
    EXPECT_EQ(mox_mem_detach_system_section("STANDALONE_EVENTS", true), 0);
    EXPECT_TRUE(Exists(Path("MOXMEM_STANDALONE_EVENTS.map")));
    // Detaching with true returned 0 while the view was live, yet the file stays and a new create
    // is still refused.
    EXPECT_EQ(mox_mem_create_system_section(&second, "STANDALONE_EVENTS", 22), 183);

    mox_mem_unmap(&first);
    // Only after the unmap does the create succeed, and the 'x' written earlier is gone because
    // the section starts zeroed.
    ASSERT_EQ(mox_mem_create_system_section(&second, "STANDALONE_EVENTS", 22), 0);
    EXPECT_EQ(second.first[0], 0);
    mox_mem_unmap(&second);
}

TEST_F(FileTest, DetachDeletesTheFilesOfAnUnmappedSection) {
    MoxMemRange range;
    ASSERT_EQ(mox_mem_create_system_section(&range, "GONE", 1), 0);
    mox_mem_unmap(&range);
    // A stale "_bak" file sits beside the backing file.
    Write(Path("MOXMEM_GONE.map_bak"), "old");
    // Detaching with false keeps the files; with true it deletes both the map and its backup,
    // leaving the folder empty.
    EXPECT_EQ(mox_mem_detach_system_section("GONE", false), 0);
    EXPECT_TRUE(Exists(Path("MOXMEM_GONE.map")));
    EXPECT_EQ(mox_mem_detach_system_section("GONE", true), 0);
    EXPECT_EQ(Listing(), "");
}

TEST_F(FileTest, SectionHeldByAnotherProcessIsRefused) {
    mox_mem_init();
    // The child writes on ready once it holds the section and blocks on done. This keeps its hold
    // alive while the parent tries the same name.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MoxMemRange range;
        // The child reports 'y' or 'n' through the pipe, because a gtest failure inside the forked
        // child would not reach the parent's result.
        char status = mox_mem_create_system_section(&range, "SHARED", 4) == 0 ? 'y' : 'n';
        if (status == 'y') std::memcpy(range.first, "child", 5);
        (void)!::write(ready[1], &status, 1);
        char go;
        (void)!::read(done[0], &go, 1);
        ::_exit(0);
    }
    char status = 0;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'y');

    MoxMemRange range;
    // A name held by another process is refused with the same 183 as one held here.
    EXPECT_EQ(mox_mem_create_system_section(&range, "SHARED", 4), 183);
    EXPECT_EQ(range.first, nullptr);
    // The refused attempt must not have deleted or emptied the holder's file.
    EXPECT_EQ(Read(Path("MOXMEM_SHARED.map")).substr(0, 5), "child");

    // The child then leaves through _exit without unmapping or detaching, so the next create can
    // only succeed because its exit ended the hold.
    ASSERT_EQ(::write(done[1], "g", 1), 1);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus));

    // The holder's lock died with it: the name is free again.
    ASSERT_EQ(mox_mem_create_system_section(&range, "SHARED", 4), 0);
    // The new section starts zeroed even though the child wrote "child" into the file.
    EXPECT_EQ(range.first[0], 0);
    mox_mem_unmap(&range);
}

TEST_F(FileTest, InvalidSectionNamesAreRefused) {
    // 27 characters are accepted below, so 27 is the longest allowed name; either slash is
    // refused.
    const char* names[] = {"", "a/b", "a\\b", "ABCDEFGHIJKLMNOPQRSTUVWXYZ12"};  // last: 28 chars
    for (const char* name : names) {
        MoxMemRange range;
        EXPECT_EQ(mox_mem_create_system_section(&range, name, 1), EINVAL) << name;
        EXPECT_EQ(range.first, nullptr);
    }
    MoxMemRange range;
    EXPECT_EQ(mox_mem_create_system_section(&range, nullptr, 1), EINVAL);
    // A null name or a null range pointer also gives EINVAL.
    EXPECT_EQ(mox_mem_create_system_section(nullptr, "OK", 1), EINVAL);
    ASSERT_EQ(mox_mem_create_system_section(&range, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1", 1), 0);
    mox_mem_unmap(&range);
    // The accepted name becomes MOXMEM_<name>.map, and unmapping leaves the file in place.
    EXPECT_EQ(Listing(), "MOXMEM_ABCDEFGHIJKLMNOPQRSTUVWXYZ1.map\n");
}

TEST_F(FileTest, BackingFileIsNotFollowedThroughASymlink) {
    Write(Path("victim"), "precious");
    // A symlink stands where the backing file goes. The create returns ELOOP and the link's target
    // keeps its text, so the name is opened without following the link.
    ASSERT_EQ(::symlink(Path("victim").c_str(), Path("MOXMEM_TRAP.map").c_str()), 0);
    MoxMemRange range;
    EXPECT_EQ(mox_mem_create_system_section(&range, "TRAP", 1), ELOOP);
    EXPECT_EQ(Read(Path("victim")), "precious");
}

TEST_F(FileTest, SectionWithoutMoxTempLiesInTheWorkingFolder) {
    ::unsetenv("MOX_TEMP");
    ::unsetenv("XDG_RUNTIME_DIR");
    // With neither MOX_TEMP nor XDG_RUNTIME_DIR set, the file goes into the working folder. The
    // test moves into its own folder and restores the old working folder afterwards.
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    MoxMemRange range;
    EXPECT_EQ(mox_mem_create_system_section(&range, "HERE", 1), 0);
    EXPECT_TRUE(Exists(Path("MOXMEM_HERE.map")));
    mox_mem_unmap(&range);
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(SectionUnmap, ForeignMemoryIsLeftMapped) {
    long page = ::sysconf(_SC_PAGESIZE);
    // An anonymous mapping made outside the section code, which mox_mem_unmap must not release.
    void* memory = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    MoxMemRange range{static_cast<char*>(memory), static_cast<char*>(memory) + page - 1};
    mox_mem_unmap(&range);  // reported, and the process goes on
    // range.first is unchanged, and the write below succeeds only because the page is still
    // mapped.
    EXPECT_EQ(range.first, memory);
    static_cast<char*>(memory)[0] = 'x';  // would fault had it been unmapped
    ::munmap(memory, static_cast<std::size_t>(page));
    // An unused range and a null pointer are both accepted without effect.
    MoxMemRange empty;
    mox_mem_unmap(&empty);
    mox_mem_unmap(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The mailslot channel is never open: a send only releases the message.

TEST(Mailslot, SendsReleaseTheMessage) {
    MoxMessage* a = mox_msg_alloc(MOX_MSG_OUTPUT, true);
    MoxMessage* b = mox_msg_alloc(MOX_MSG_OUTPUT, true);
    EXPECT_EQ(mox_msg_stats().output, 2);
    // Neither send transmits; each frees its message, so the output count drops from 2 to 0. A
    // null send changes nothing.
    mox_ipc_send_nowait(a);
    mox_ipc_send_wait(b);
    EXPECT_EQ(mox_msg_stats().output, 0);
    mox_ipc_send_nowait(nullptr);
    EXPECT_EQ(mox_msg_stats().output, 0);
}

std::vector<std::string> g_lines;  // written by this thread only: the cases trace from it

// The copy takes exactly length bytes, so the line need not be NUL-terminated.
void Capture(char* line, int length) { g_lines.emplace_back(line, std::size_t(length)); }

// Closing the channel and the exit notification only say so (under the Ipc and Sess switches)
// and take no buffer; a send after the close still just releases its message.
TEST(Mailslot, CloseAndExitNotificationOnlyTrace) {
    // The pool total is recorded to show that closing and the exit notice allocate no buffers.
    const long total = mox_msg_stats().total;
    mox_trace_handler(Capture);
    mox_trace_switches.Ipc = true;
    mox_trace_switches.Sess = true;
    mox_ipc_close();
    mox_exit_notify();
    mox_trace_switches.Ipc = false;
    mox_trace_switches.Sess = false;
    // With both switches off this close adds no line, so exactly two lines are expected: one from
    // each earlier call.
    mox_ipc_close();  // switch off: silent
    mox_trace_handler(nullptr);
    ASSERT_EQ(g_lines.size(), 2u);
    // Labels are padded to a fixed width, hence the spaces inside the expected texts.
    EXPECT_NE(g_lines[0].find("Ipc     terminate\n"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[1].find("Sess    exit handler\n"), std::string::npos) << g_lines[1];
    MoxMsgPoolStats after = mox_msg_stats();
    EXPECT_EQ(after.total, total);
    EXPECT_EQ(after.output + after.input, 0);

    // Even after the close, a send still frees its message.
    mox_ipc_send_wait(mox_msg_alloc(MOX_MSG_OUTPUT, true));
    EXPECT_EQ(mox_msg_stats().output, 0);
}

}  // namespace
