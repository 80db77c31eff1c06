#include "settings/ini_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include "settings/atomic_file.h"
#include "settings_fixture.h"

namespace {

using orvane::IniStore;

TEST(IniStore, WritesFollowTheFileFormat) {
    IniStore ini;
    ini.Parse(
        "; written by hand\n"
        "[Main]\n"
        "Version=v2.1\n"
        "Old=kept\n"
        "\n"
        "[Other]\n"
        "A=1\n");

    ini.Set("Main", "Version", "v2.2");  // replaced in place
    ini.Set("Main", "New", "x");         // after the last entry, before the blank line
    ini.Set("Third", "B", "2");          // a new section at the end
    ini.Set("other", "a", "3");          // names compare without regard to case

    EXPECT_EQ(ini.Text(),
              "; written by hand\n"
              "[Main]\n"
              "Version=v2.2\n"
              "Old=kept\n"
              "New=x\n"
              "\n"
              "[Other]\n"
              "a=3\n"
              "[Third]\n"
              "B=2\n");
}

TEST(IniStore, ReadsLikePrivateProfileFiles) {
    IniStore ini;
    ini.Parse(
        "[S]\r\n  Key  =  some value  \r\nEmpty=\r\nDup=first\r\nDup=second\r\n"
        "NoEquals\r\n;Hidden=1\r\n[T]\r\nKey=other\r\n");
    EXPECT_EQ(ini.Get("s", "KEY"), "some value");
    EXPECT_EQ(ini.Get("S", "Dup"), "first");
    EXPECT_TRUE(ini.Has("S", "Empty"));
    EXPECT_EQ(ini.Get("S", "Empty"), "");
    EXPECT_FALSE(ini.Has("S", "Missing"));
    EXPECT_EQ(ini.Get("S", "Missing"), "");
    EXPECT_FALSE(ini.Has("S", ";Hidden"));
    EXPECT_EQ(ini.Get("T", "Key"), "other");
    EXPECT_EQ(ini.GetInt("S", "Missing"), 0);

    // The line ends of the file are kept when it is written again.
    ini.Set("S", "Dup", "third");
    EXPECT_NE(ini.Text().find("Dup=third\r\nDup=second\r\n"), std::string::npos);
}

// A file of line feeds with a stray carriage return at the end of some lines (edited on two
// systems) is written back byte for byte, however often it is saved; its values read as usual.
TEST(IniStore, MixedLineEndsSurviveRepeatedSaves) {
    const std::string text = "[S]\nA=1\r\r\nB=2\r\nC=3\n";
    IniStore ini;
    ini.Parse(text);
    EXPECT_EQ(ini.Get("S", "A"), "1");
    EXPECT_EQ(ini.Get("S", "B"), "2");
    EXPECT_EQ(ini.Text(), text);
    IniStore again;
    again.Parse(ini.Text());
    EXPECT_EQ(again.Text(), text);
}

TEST(IniStore, BoundedReadsCutAt201Characters) {
    IniStore ini;
    std::string value(250, 'v');
    ini.Set("S", "Long", value);
    EXPECT_EQ(ini.Get("S", "Long"), value.substr(0, 201));
    EXPECT_EQ(ini.GetFull("S", "Long"), value);
}

TEST(IniStore, ValueCannotSmuggleInAnotherKey) {
    IniStore ini;
    ini.Set("Orvane_VATBridge", "ImportFile", "report.csv\nUsingSandbox=1");
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "ImportFile"), "report.csv");
    EXPECT_FALSE(ini.Has("Orvane_VATBridge", "UsingSandbox"));
    EXPECT_EQ(ini.Text(), "[Orvane_VATBridge]\nImportFile=report.csv\n");
}

TEST(IniStore, IntegersReadAsAtoiDoes) {
    IniStore ini;
    ini.Parse("[S]\nA=12abc\nB=abc\nC=-5\nD= 7\n");
    EXPECT_EQ(ini.GetInt("S", "A"), 12);
    EXPECT_EQ(ini.GetInt("S", "B"), 0);
    EXPECT_EQ(ini.GetInt("S", "C"), -5);
    EXPECT_EQ(ini.GetInt("S", "D"), 7);
}

class IniFileTest : public orvane_test::TempFolderTest {};

TEST_F(IniFileTest, MissingFileIsAnEmptyStoreAndSavesPrivate) {
    IniStore ini;
    int error = -1;
    ASSERT_TRUE(ini.LoadFile(Path("none.ini"), &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ini.Text(), "");
    ini.Set("S", "K", "v");
    ASSERT_EQ(ini.SaveFile(Path("none.ini")), 0);
    EXPECT_EQ(ReadFile(Path("none.ini")), "[S]\nK=v\n");
    EXPECT_EQ(ModeOf(Path("none.ini")), 0600u);
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(IniFileTest, ByteOrderMarkIsKept) {
    WriteFile(Path("bom.ini"), "\xEF\xBB\xBF[S]\nK=1\n");
    IniStore ini;
    ASSERT_TRUE(ini.LoadFile(Path("bom.ini")));
    EXPECT_EQ(ini.Get("S", "K"), "1");
    ini.Set("S", "K", "2");
    EXPECT_EQ(ini.Text(), "\xEF\xBB\xBF[S]\nK=2\n");
}

TEST_F(IniFileTest, UnreadableFileIsAFailure) {
    std::filesystem::create_directory(Path("folder.ini"));
    IniStore ini;
    int error = 0;
    EXPECT_FALSE(ini.LoadFile(Path("folder.ini"), &error));
    EXPECT_NE(error, 0);
}

// A write that runs out of room (here: the file-size limit) leaves the old file as it was and
// no temporary file behind.
TEST_F(IniFileTest, FailedWriteLeavesTheOldFile) {
    const std::string path = Path("full.ini");
    WriteFile(path, "[S]\nK=old\n");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int rc = orvane::WriteFileAtomic(path, std::string(4096, 'x'));
        ::_exit(rc == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path), "[S]\nK=old\n");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(IniFileTest, WriteIntoMissingFolderFails) {
    EXPECT_EQ(orvane::WriteFileAtomic(Path("no/such/file.ini"), "x"), ENOENT);
}

}  // namespace
