// Where an installed or a portable program keeps its files: the settings path, the working
// folder for the log and dumps, and the search for the installation settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "report/app_log.h"
#include "settings/install.h"
#include "settings/settings_path.h"
#include "settings_fixture.h"

namespace {

using orvane_test::TempFolderTest;

// The folders a user has: HOME, XDG_CONFIG_HOME and XDG_STATE_HOME all inside the test folder,
// and a program folder of its own.
class PackagePathsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::setenv("HOME", Path("home").c_str(), 1);
        ::setenv("XDG_STATE_HOME", Path("state").c_str(), 1);
        program_ = Path("program");
        std::filesystem::create_directory(program_);
    }

    static orvane::FolderSource Gives(std::string folder) {
        return [folder] { return folder; };
    }
    static bool Never(const std::string&) { return false; }
    static bool Always(const std::string&) { return true; }

    static std::string CurrentFolder() {
        char here[PATH_MAX] = {};
        return ::getcwd(here, sizeof here) != nullptr ? here : "";
    }

    std::string program_;
};

TEST(SystemProgramFolder, IsKnownByItsPlaceNotByItsAccess) {
    const struct {
        const char* folder;
        bool system;
    } cases[] = {
        {"/usr/bin", true},
        {"/usr/bin/", true},
        {"/bin", true},
        {"/usr/local/bin", true},
        {"/usr/games", true},
        {"/tmp/pkg.x1/root/usr/bin", true},
        {"/opt/orvane-bridge", false},
        {"/home/ann/orvane", false},
        {"/usr/binary", false},
        {"/tmp/usr/bin-old", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvane::IsSystemProgramFolder(c.folder), c.system) << "<" << c.folder << ">";
    }
}

TEST_F(PackagePathsTest, ProgramFolderWritableForAPortableCopyOnly) {
    EXPECT_TRUE(orvane::ProgramFolderWritable(program_));
    EXPECT_FALSE(orvane::ProgramFolderWritable(Path("missing")));
    EXPECT_FALSE(orvane::ProgramFolderWritable(""));
    // A package unpacked into a staging root: writable for root, and still never written to.
    std::filesystem::create_directories(Path("root/usr/bin"));
    EXPECT_FALSE(orvane::ProgramFolderWritable(Path("root/usr/bin")));
}

TEST_F(PackagePathsTest, ProgramFolderOfAnotherUserIsNotWritable) {
    // Root may write anywhere, so the real access check is made by an unprivileged child.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(program_.c_str(), 0555), 0);
        EXPECT_FALSE(orvane::ProgramFolderWritable(program_));
        ::chmod(program_.c_str(), 0700);
        GTEST_SKIP() << "the check as another user needs root";
    }
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    const std::string shared = Path("shared");
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    auto asNobody = [](const std::string& folder) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        _exit(orvane::ProgramFolderWritable(folder) ? 1 : 0);
    };
    EXPECT_EXIT(asNobody(program_), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(asNobody(shared), ::testing::ExitedWithCode(1), "");
}

TEST_F(PackagePathsTest, SettingsGoBesideAWritableProgramElseToTheUser) {
    const std::string user = Path("config/orvane-bridge");
    std::string path;
    std::string message;

    ASSERT_TRUE(
        orvane::DecideSettingsPathWith(program_ + "//", 204, Always, Gives(user), &path, &message));
    EXPECT_EQ(path, program_ + "/Orvane_VATBridge.ini");

    ASSERT_TRUE(
        orvane::DecideSettingsPathWith(program_, 204, Never, Gives(user + "/"), &path, &message));
    EXPECT_EQ(path, user + "/Orvane_VATBridge.ini");

    EXPECT_FALSE(orvane::DecideSettingsPathWith(program_, 204, Never, Gives(""), &path, &message));
    EXPECT_EQ(path, "");
    EXPECT_NE(message.find("no user configuration folder"), std::string::npos) << message;

    // The real decision for an installed copy: the user's configuration folder, made for it.
    ASSERT_TRUE(orvane::DecideSettingsPath(Path("root/usr/bin"), 204, &path, &message));
    EXPECT_EQ(path, user + "/Orvane_VATBridge.ini");
    EXPECT_TRUE(std::filesystem::is_directory(user));
}

TEST_F(PackagePathsTest, WorkingFolderOfAnInstalledProgramIsTheUsersStateFolder) {
    const struct {
        bool writable;
        const char* state;
        const char* config;
        const char* working;
    } cases[] = {
        {true, "/s/orvane-bridge", "/c/orvane-bridge", ""},
        {false, "/s/orvane-bridge/", "/c/orvane-bridge", "/s/orvane-bridge"},
        {false, "", "/c/orvane-bridge", "/c/orvane-bridge"},
        {false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto writable = [&c](const std::string&) { return c.writable; };
        EXPECT_EQ(orvane::DecideWorkingFolder(program_, writable, Gives(c.state), Gives(c.config)),
                  c.working)
            << "writable " << c.writable << " state <" << c.state << ">";
    }
    // No program folder at all (it could not be learnt) is no place to write either.
    EXPECT_EQ(orvane::DecideWorkingFolder("", Always, Gives("/s"), Gives("/c")), "/s");
}

TEST_F(PackagePathsTest, UserStateFolderFollowsXdgElseHome) {
    EXPECT_EQ(orvane::UserStateFolder(false), Path("state/orvane-bridge"));
    EXPECT_FALSE(std::filesystem::exists(Path("state")));
    EXPECT_EQ(orvane::UserStateFolder(true), Path("state/orvane-bridge"));
    EXPECT_EQ(ModeOf(Path("state/orvane-bridge")), 0700u);

    // Only an absolute XDG_STATE_HOME counts, as the base directory rules say.
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(orvane::UserStateFolder(true), Path("home/.local/state/orvane-bridge"));
    EXPECT_TRUE(std::filesystem::is_directory(Path("home/.local/state/orvane-bridge")));
    EXPECT_FALSE(std::filesystem::exists(Path("relative")));

    // A file where the folder should be gives no folder rather than a path that fails later.
    ::setenv("XDG_STATE_HOME", Path("blocked").c_str(), 1);
    WriteFile(Path("blocked"), "");
    EXPECT_EQ(orvane::UserStateFolder(true), "");
}

TEST_F(PackagePathsTest, InstalledProgramWritesItsLogInTheStateFolder) {
    const std::string started = CurrentFolder();
    const std::string state = Path("state/orvane-bridge");
    EXPECT_EQ(orvane::EnterWorkingFolder(program_, Never), state);
    EXPECT_EQ(CurrentFolder(), state);

    orvane::LogLine("installed start");
    const std::string log = orvane::ApplicationLogFileName();
    EXPECT_NE(ReadFile(state + "/" + log).find("installed start"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(started + "/" + log));
    EXPECT_FALSE(std::filesystem::exists(program_ + "/" + log));

    // Decided once: a later call neither moves nor answers differently.
    EXPECT_EQ(orvane::EnterWorkingFolder(program_, Always), state);
    EXPECT_EQ(CurrentFolder(), state);
}

TEST_F(PackagePathsTest, PortableProgramStaysInItsStartingFolder) {
    const std::string started = CurrentFolder();
    EXPECT_EQ(orvane::EnterWorkingFolder(program_, Always), "");
    EXPECT_EQ(CurrentFolder(), started);
    EXPECT_FALSE(std::filesystem::exists(Path("state")));
}

// Others may write into the folder a portable copy was started in: links or files planted
// there under the names of the log and the dumps would take them.
TEST_F(PackagePathsTest, PortableProgramStartedInASharedFolderUsesTheStateFolder) {
    const std::string started = CurrentFolder();
    ASSERT_EQ(::chmod(started.c_str(), 0777), 0);
    const std::string state = Path("state/orvane-bridge");
    EXPECT_EQ(orvane::EnterWorkingFolder(program_, Always), state);
    EXPECT_EQ(CurrentFolder(), state);
    const std::string log = ReadFile(state + "/" + orvane::ApplicationLogFileName());
    EXPECT_NE(log.find(" Working files kept in " + state + ", the folder " + started +
                       " is writable by others\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(started + "/" + orvane::ApplicationLogFileName()));
}

TEST_F(PackagePathsTest, InstallSettingsAreSearchedBesideTheProgramTheUserThenEtc) {
    const std::string user = Path("config/orvane-bridge");
    EXPECT_EQ(orvane::InstallSearchFolders(program_, user),
              (std::vector<std::string>{program_, user, "/etc/orvane-bridge"}));
    EXPECT_EQ(orvane::InstallSearchFolders("", ""),
              (std::vector<std::string>{"/etc/orvane-bridge"}));

    std::filesystem::create_directories(user);
    const std::string missing = Path("nothing-here");
    const std::vector<std::string> folders = {program_, user, missing};
    orvane::InstallSettings install;
    std::string found = "stale";

    ASSERT_TRUE(orvane::FindInstallSettings(folders, &install, &found));
    EXPECT_EQ(found, "");
    EXPECT_EQ(install.Sandbox.Host, "test-api.service.hmrc.gov.uk");
    EXPECT_EQ(install.Sandbox.ClientId, "");

    WriteFile(user + "/Orvane_Install.ini", "[Sandbox]\nClientId=user-id\n");
    ASSERT_TRUE(orvane::FindInstallSettings(folders, &install, &found));
    EXPECT_EQ(found, user);
    EXPECT_EQ(install.Sandbox.ClientId, "user-id");

    // The copy beside the program wins, and only it is read: nothing mixes in from the user's.
    WriteFile(program_ + "/Orvane_Install.ini", "[Production]\nClientId=beside-id\n");
    ASSERT_TRUE(orvane::FindInstallSettings(folders, &install, &found));
    EXPECT_EQ(found, program_);
    EXPECT_EQ(install.Production.ClientId, "beside-id");
    EXPECT_EQ(install.Sandbox.ClientId, "");

    // One that cannot be read is reported, not passed over for the next folder's.
    std::filesystem::remove(program_ + "/Orvane_Install.ini");
    std::filesystem::create_directory(program_ + "/Orvane_Install.ini");
    EXPECT_FALSE(orvane::FindInstallSettings(folders, &install, &found));
    EXPECT_EQ(found, program_);
    EXPECT_EQ(install.Sandbox.ClientId, "");
}

// An installation file others could change sends the client secret and the tokens wherever it
// says: it is passed over, and so is a CA file others could change.
TEST_F(PackagePathsTest, InstallSettingsOthersCouldChangeArePassedOver) {
    const std::string user = Path("config/orvane-bridge");
    std::filesystem::create_directories(user);
    ASSERT_EQ(::chmod(user.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    WriteFile(user + "/Orvane_Install.ini", "[Sandbox]\nHost=user.example\n");
    const std::string beside = program_ + "/Orvane_Install.ini";
    const std::vector<std::string> folders = {program_, user};

    struct Case {
        const char* name;
        mode_t folderMode;
        mode_t fileMode;
        bool otherOwner;
        std::string why;  // empty: used
    };
    const Case cases[] = {
        {"safe", 0755, 0644, false, ""},
        {"folder writable by others", 0777, 0644, false,
         "the folder " + program_ + " is writable by others"},
        {"folder writable by the group", 0775, 0644, false,
         "the folder " + program_ + " is writable by others"},
        {"file writable by others", 0755, 0666, false,
         "the file " + beside + " is writable by others"},
        {"file of another user", 0755, 0644, true,
         "the file " + beside + " belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give it away
        WriteFile(beside, "[Sandbox]\nHost=planted.example\n");
        ASSERT_EQ(::chmod(program_.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(beside.c_str(), c.fileMode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(beside.c_str(), 65534, 65534), 0);
        }
        orvane::InstallSettings install;
        std::string found;
        std::vector<std::string> skipped;
        ASSERT_TRUE(orvane::FindInstallSettings(folders, &install, &found, &skipped));
        if (c.why.empty()) {
            EXPECT_EQ(found, program_);
            EXPECT_EQ(install.Sandbox.Host, "planted.example");
            EXPECT_TRUE(skipped.empty());
        } else {
            EXPECT_EQ(found, user);
            EXPECT_EQ(install.Sandbox.Host, "user.example");
            EXPECT_EQ(skipped, (std::vector<std::string>{"Installation settings " + beside +
                                                         " skipped, " + c.why}));
        }
        ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
        std::filesystem::remove(beside);
    }

    // The CA file is held to the same rule.
    const std::string shared = Path("shared");
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    WriteFile(shared + "/roots.pem", "planted");
    WriteFile(user + "/roots.pem", "ours");
    ASSERT_EQ(::chmod((user + "/roots.pem").c_str(), 0644), 0);
    for (const std::string& ca : {shared + "/roots.pem", user + "/roots.pem"}) {
        SCOPED_TRACE(ca);
        WriteFile(user + "/Orvane_Install.ini", "[Install]\nCAFile=" + ca + "\n");
        orvane::InstallSettings install;
        std::string found;
        std::vector<std::string> skipped;
        ASSERT_TRUE(orvane::FindInstallSettings(folders, &install, &found, &skipped));
        EXPECT_EQ(found, user);
        if (ca == user + "/roots.pem") {
            EXPECT_EQ(install.CAFile, ca);
            EXPECT_TRUE(skipped.empty());
        } else {
            EXPECT_EQ(install.CAFile, "");
            EXPECT_EQ(skipped, (std::vector<std::string>{"CA file " + ca + " skipped, the folder " +
                                                         shared + " is writable by others"}));
        }
    }
}

}  // namespace
