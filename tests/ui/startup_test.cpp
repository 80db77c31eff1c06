// The start-up decisions without a window: settings file, command line, predicates, the
// initial data sequence and the save at exit.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "mox/cmdline.h"
#include "support/fixed_clock.h"
#include "support/recording_ui.h"
#include "temp_folder.h"

namespace orvane_test {
namespace {

using orvane::GlobalSettings;
using orvane::Settings;

class StartupTest : public TempFolder {
protected:
    // The global settings point at the fixture's own file, so OpenSettingsFile and
    // SaveSettingsAtExit touch nothing else.
    void SetUp() override {
        TempFolder::SetUp();
        mox_text_copy(GlobalSettings().SettingsPath, SettingsFile());
    }

    // Collects the status texts the start-up shows; InitialSequenceTest reads them.
    RecordingUi ui_;
};

// ---- Settings file ---------------------------------------------------------------------------

TEST_F(StartupTest, MissingFileIsCreatedAndNotMarkedLoaded) {
    // Created with the Application and Version lines, but not marked loaded; the exit test shows a
    // file created this run is not saved at exit.
    EXPECT_EQ(orvane::OpenSettingsFile(), orvane::SettingsFileState::Created);
    EXPECT_FALSE(GlobalSettings().Loaded);
    const std::string text = ReadFile(SettingsFile());
    EXPECT_NE(text.find("Application=Orvane Bridge"), std::string::npos);
    EXPECT_NE(text.find("Version=v2.1"), std::string::npos);
}

TEST_F(StartupTest, ForeignFileIsInvalidAndLeftByteForByte) {
    // Same section and version, another Application: refused, and not rewritten.
    const std::string foreign =
        "[Orvane_VATBridge]\r\nVersion=v2.1\r\nApplication=Another Program\r\nWidth=9\r\n";
    WriteFile(SettingsFile(), foreign);
    EXPECT_EQ(orvane::OpenSettingsFile(), orvane::SettingsFileState::Invalid);
    EXPECT_EQ(ReadFile(SettingsFile()), foreign);
}

TEST_F(StartupTest, SomethingUnreadableAtThePathIsNeverReplaced) {
    // A folder where the file belongs cannot be read as settings even by root.
    ASSERT_TRUE(std::filesystem::create_directory(SettingsFile()));
    const std::string inside = SettingsFile() + "/keep.txt";
    WriteFile(inside, "the user's own file\n");
    EXPECT_EQ(orvane::OpenSettingsFile(), orvane::SettingsFileState::Invalid);
    EXPECT_FALSE(GlobalSettings().Loaded);
    EXPECT_FALSE(orvane::SaveSettingsAtExit());
    EXPECT_TRUE(std::filesystem::is_directory(SettingsFile()));
    EXPECT_EQ(ReadFile(inside), "the user's own file\n");
    const std::filesystem::directory_iterator first(SettingsFile());
    EXPECT_EQ(std::distance(first, std::filesystem::directory_iterator()), 1);
}

TEST_F(StartupTest, UnreadableFileIsNeverReplaced) {
    // Mode 0 does not stop root from reading, so the case is skipped for root.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file (the folder case covers root)";
    WriteFile(SettingsFile(), SettingsText(CompleteMain()));
    ASSERT_EQ(::chmod(SettingsFile().c_str(), 0), 0);
    EXPECT_EQ(orvane::OpenSettingsFile(), orvane::SettingsFileState::Invalid);
    ::chmod(SettingsFile().c_str(), 0600);
    EXPECT_EQ(ReadFile(SettingsFile()), SettingsText(CompleteMain()));
}

TEST_F(StartupTest, OwnFileIsLoaded) {
    // Width=640 is added to a complete main section and must be read.
    WriteFile(SettingsFile(), SettingsText(CompleteMain() + "Width=640\n"));
    EXPECT_EQ(orvane::OpenSettingsFile(), orvane::SettingsFileState::Loaded);
    EXPECT_TRUE(GlobalSettings().Loaded);
    EXPECT_EQ(GlobalSettings().Width, 640);
    EXPECT_STREQ(GlobalSettings().VatNumber, "123456789");
}

TEST_F(StartupTest, ExitSavesWithBackupOnlyWhenLoadedAndChanged) {
    struct Case {
        bool created;  // the file was made in this run
        bool changed;
        bool saved;
    } cases[] = {{false, true, true}, {false, false, false}, {true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "created " << c.created << " changed " << c.changed);
        // Each case starts with no file and default settings, since the previous case left both
        // behind.
        std::filesystem::remove(SettingsFile());
        orvane::SetDefaults(GlobalSettings());
        mox_text_copy(GlobalSettings().SettingsPath, SettingsFile());
        if (!c.created) WriteFile(SettingsFile(), SettingsText(CompleteMain()));
        orvane::OpenSettingsFile();
        const std::string before = ReadFile(SettingsFile());
        // Width changes in memory in every case; only the Changed flag decides whether a save
        // writes it.
        GlobalSettings().Width = 777;
        GlobalSettings().Changed = c.changed;
        {
            // With the date fixed at 5 March 2026, the backup is named after the settings file
            // plus "_2026-03-05" and must hold the file as it was before the save.
            FixedClock clock(MakeDayNumber(2026, 3, 5), FixedClock::At(12, 0));
            EXPECT_EQ(orvane::SaveSettingsAtExit(), c.saved);
        }
        const std::string after = ReadFile(SettingsFile());
        EXPECT_EQ(after.find("Width=777") != std::string::npos, c.saved);
        if (!c.saved) {
            EXPECT_EQ(after, before);
        }

        const std::string backup = Path("Orvane_VATBridge.ini_2026-03-05");
        EXPECT_EQ(std::filesystem::exists(backup), c.saved);
        if (c.saved) {
            EXPECT_EQ(ReadFile(backup), before);
        }
        // Removed so the next case's existence check starts clean.
        std::filesystem::remove(backup);
    }
}

// ---- Command line ----------------------------------------------------------------------------

struct CommandCase {
    std::vector<std::string> args;  // arguments after the program name
    bool accepted;
    std::string refusal;
};

// Names the case in test listings by its arguments.
void PrintTo(const CommandCase& c, std::ostream* os) {
    std::size_t length = 0;
    for (const std::string& arg : c.args) {
        *os << (arg.size() > 12 ? arg.substr(0, 12) + "..." : arg) << ' ';
        length += arg.size() + (length > 0 ? 1 : 0);
    }
    *os << "(" << length << " characters joined)";
}

class CommandLineTest : public StartupTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLineTest, InterpretsTheSecondWord) {
    const CommandCase& c = GetParam();
    std::vector<const char*> argv{"orvane-bridge"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    std::string refusal;
    EXPECT_EQ(orvane::InterpretCommandLine(static_cast<int>(argv.size()), argv.data(), &refusal),
              c.accepted);
    EXPECT_EQ(refusal, c.refusal);
    // Every call, accepted or refused, sets CommandLineMode.
    EXPECT_TRUE(orvane::Startup().CommandLineMode);
}

const std::string kLong200(200, 'x');

// The first word VAT may be in any case; SUBMIT alone or qualifiers alone give kNoCommandText;
// another second word is refused by its upper-cased form, "print" as <PRINT>.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandLineTest,
    ::testing::Values(
        CommandCase{{"VAT", "SUBMIT", "/1=120.00"}, true, ""},
        CommandCase{{"vat", "submit", "/1=120.00"}, true, ""},
        CommandCase{{"SUBMIT"}, false, orvane::kNoCommandText},
        CommandCase{{"/1=5", "/2=7"}, false, orvane::kNoCommandText},
        CommandCase{{"VAT", "print"}, false, "Orvane VAT Bridge, Command NOT supported <PRINT>"},
        // 203 characters in all fit the buffer; 204 do not and are refused, not cut.
        CommandCase{{"VAT", "SUBMIT", kLong200.substr(0, 192)}, true, ""},
        CommandCase{{"VAT", "SUBMIT", kLong200.substr(0, 193)}, false, orvane::kTooLongCommandText},
        CommandCase{{"VAT", kLong200 + "SUBMIT"}, false, orvane::kTooLongCommandText}));

TEST_F(StartupTest, SubmitQualifiersCarryTheBoxes) {
    const char* argv[] = {"orvane-bridge", "VAT",   "Submit", "/1=120.00",
                          "/4=30.50",      "/9=-2", "/x=1"};
    std::string refusal;
    // "/x=1" is accepted with the rest; each "/n=value" keeps box n's text exactly as typed.
    ASSERT_TRUE(orvane::InterpretCommandLine(7, argv, &refusal));
    char value[32] = {};
    EXPECT_TRUE(mox_cmd_get_value(1, value));
    EXPECT_STREQ(value, "120.00");
    EXPECT_TRUE(mox_cmd_get_value(4, value));
    EXPECT_STREQ(value, "30.50");
    EXPECT_TRUE(mox_cmd_get_value(9, value));
    EXPECT_STREQ(value, "-2");
    // Box 2 was never given, so it reports no value.
    EXPECT_FALSE(mox_cmd_get_value(2, value));
}

TEST_F(StartupTest, CommandLineStartForcesTheUnattendedSettings) {
    Settings& s = GlobalSettings();
    // Each setting starts opposite to what a command-line start forces, so every change shows.
    s.AutoFetchObligations = false;
    s.AutoFetchLiabilities = s.AutoFetchPayments = s.AutoFetchPenalties = true;
    s.V3AntiFraud = false;
    s.BypassE19210 = true;
    const char* argv[] = {"orvane-bridge", "VAT", "SUBMIT"};
    std::string refusal;
    ASSERT_TRUE(orvane::InterpretCommandLine(3, argv, &refusal));
    EXPECT_TRUE(s.AutoFetchObligations);
    EXPECT_FALSE(s.AutoFetchLiabilities);
    EXPECT_FALSE(s.AutoFetchPayments);
    EXPECT_FALSE(s.AutoFetchPenalties);
    EXPECT_TRUE(s.V3AntiFraud);
    EXPECT_FALSE(s.BypassE19210);
}

// ---- Predicates ------------------------------------------------------------------------------

struct AuthCase {
    const char* name;
    const char* vatNumber;
    int registration;
    const char* token;
    int daysAgo;
    const char* scope;
    bool complete;
    bool authorised;
};

TEST(Predicates, SettingsCompleteAndIsAuthorised) {
    // At 540 days still authorised, at 541 not; both read:vat and write:vat are needed, in any
    // order; a token or VAT number starting with a space counts as absent; completeness ignores
    // the token and scope.
    const AuthCase cases[] = {
        {"all present", "123456789", 19000, "tok", 0, "read:vat write:vat", true, true},
        {"540 days ago", "123456789", 19000, "tok", 540, "read:vat write:vat", true, true},
        {"541 days ago", "123456789", 19000, "tok", 541, "read:vat write:vat", true, false},
        {"read only", "123456789", 19000, "tok", 0, "read:vat", true, false},
        {"hello only", "123456789", 19000, "tok", 0, "hello", true, false},
        {"scopes reversed", "123456789", 19000, "tok", 0, "write:vat read:vat", true, true},
        {"no token", "123456789", 19000, "", 0, "read:vat write:vat", true, false},
        {"blank token", "123456789", 19000, " tok", 0, "read:vat write:vat", true, false},
        {"no registration", "123456789", 0, "tok", 0, "read:vat write:vat", false, false},
        {"negative registration", "123456789", -3, "tok", 0, "read:vat write:vat", false, false},
        {"no VAT number", "", 19000, "tok", 0, "read:vat write:vat", false, false},
        {"blank VAT number", " 123", 19000, "tok", 0, "read:vat write:vat", false, false},
    };
    const DayNumber today = 20517;
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        mox_text_copy(s.VatNumber, c.vatNumber);
        s.VatRegistration = c.registration;
        mox_text_copy(s.AccessToken, c.token);
        mox_text_copy(s.AccessScope, c.scope);
        s.AccessCodeDate = today - c.daysAgo;
        EXPECT_EQ(orvane::SettingsComplete(s), c.complete);
        EXPECT_EQ(orvane::IsAuthorised(s, today), c.authorised);
    }
}

// ---- Initial data sequence -------------------------------------------------------------------

// Records what the sequence asks for; a download may add history, as the real ones do.
class FakeActions : public orvane::InitialisationActions {
public:
    void ShowDisplay(orvane::DisplayType type) override {
        log.push_back("display " + std::to_string(type));
    }
    // With addsHistory, an open period starting on day 20000 is added, as a real download may.
    void Download(orvane::AutoDownload which) override {
        log.push_back("download " + std::to_string(static_cast<int>(which)));
        if (addsHistory) {
            orvane::VatPeriod period;
            period.Kind = 'O';
            period.Status = 'O';
            period.Start = 20000;
            orvane::AddPeriod(period);
        }
    }
    void LoadCommandLineValues() override { log.push_back("command line values"); }

    std::vector<std::string> log;
    bool addsHistory = false;
};

class InitialSequenceTest : public StartupTest {
protected:
    void Run(bool sandbox = false, bool commandLine = false) {
        orvane::RunInitialSequence(GlobalSettings(), today_, sandbox, commandLine, actions_);
    }
    // Settings made loaded, complete and authorised daysAgo days back, with every download off so
    // each test turns on only what it checks.
    void Authorise(int daysAgo = 0) {
        Settings& s = GlobalSettings();
        s.Loaded = true;
        mox_text_copy(s.VatNumber, "123456789");
        s.VatRegistration = 19000;
        mox_text_copy(s.AccessToken, "tok");
        mox_text_copy(s.AccessScope, "read:vat write:vat");
        s.AccessCodeDate = today_ - daysAgo;
        s.AutoFetchObligations = s.AutoFetchLiabilities = false;
        s.AutoFetchPayments = s.AutoFetchPenalties = false;
    }
    std::vector<std::string> Status() const {
        std::vector<std::string> out;
        for (const auto& text : ui_.status) out.push_back(orvane::NarrowUtf8(text));
        return out;
    }

    DayNumber today_ = 20517;
    FakeActions actions_;
};

using Strings = std::vector<std::string>;

TEST_F(InitialSequenceTest, NewFileAsksForTheInitialData) {
    GlobalSettings().Loaded = false;
    Run();
    EXPECT_EQ(Status(), Strings{"Initialisation, Initial Data Entry"});
    EXPECT_EQ(actions_.log, Strings{"display 1"});
    // The error mark keeps the message visible through the rest of start-up.
    orvane::ShowMessage(L"Welcome to the Orvane VAT Bridge Utility...", false);
    EXPECT_EQ(ui_.LastStatus(), "Initialisation, Initial Data Entry");
}

TEST_F(InitialSequenceTest, MissingRegistrationDateIsInvalidSettings) {
    Authorise();
    GlobalSettings().VatRegistration = 0;
    Run();
    EXPECT_EQ(Status(), Strings{"Initialisation, Invalid Settings"});
    EXPECT_EQ(actions_.log, Strings{"display 1"});
}

TEST_F(InitialSequenceTest, AuthorisedRunsTheChosenDownloadsInOrder) {
    // 540 days is still authorised; downloads run 0 to 3, each between its two status texts, then
    // display 3, since no history was added.
    Authorise(540);
    Settings& s = GlobalSettings();
    s.AutoFetchObligations = s.AutoFetchLiabilities = s.AutoFetchPayments = true;
    s.AutoFetchPenalties = true;
    Run();
    EXPECT_EQ(Status(),
              (Strings{"Downloading Latest Obligations", "Download Complete",
                       "Downloading Liabilities", "Download Complete", "Downloading Payments",
                       "Download Complete", "Downloading Penalties", "Download Complete"}));
    EXPECT_EQ(actions_.log,
              (Strings{"download 0", "download 1", "download 2", "download 3", "display 3"}));
}

TEST_F(InitialSequenceTest, OnlyTheFlaggedDownloadsRun) {
    Authorise();
    GlobalSettings().AutoFetchPayments = true;
    Run();
    EXPECT_EQ(actions_.log, (Strings{"download 2", "display 3"}));
}

TEST_F(InitialSequenceTest, HistoryAfterTheDownloadsShowsTheStatusDisplay) {
    Authorise();
    GlobalSettings().AutoFetchObligations = true;
    actions_.addsHistory = true;
    Run();
    // History added by the download shows display 4 instead of 3.
    EXPECT_EQ(actions_.log, (Strings{"download 0", "display 4"}));
}

TEST_F(InitialSequenceTest, CommandLineLoadsItsValuesAndShowsThem) {
    Authorise();
    GlobalSettings().AutoFetchObligations = true;
    actions_.addsHistory = true;
    Run(false, true);
    // The command line's values load after the downloads, and display 3 is shown even with
    // history.
    EXPECT_EQ(actions_.log, (Strings{"download 0", "command line values", "display 3"}));
}

TEST_F(InitialSequenceTest, WithoutAuthorisation) {
    struct Case {
        const char* name;
        int daysAgo;
        const char* scope;
        bool sandbox;
        Strings status;
        Strings log;
    } cases[] = {
        {"541 days",
         541,
         "read:vat write:vat",
         false,
         {"Initialisation, Authorisation is Required"},
         {}},
        {"read only", 0, "read:vat", false, {"Initialisation, Authorisation is Required"}, {}},
        {"sandbox", 541, "read:vat write:vat", true, {}, {"display 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags, status texts and log are reset on each pass, since the previous pass left them
        // set.
        orvane::Startup() = orvane::StartupFlags();
        ui_.status.clear();
        actions_.log.clear();
        Authorise(c.daysAgo);
        GlobalSettings().AutoFetchObligations = true;
        mox_text_copy(GlobalSettings().AccessScope, c.scope);
        // Unauthorised outside the sandbox: the status asks for authorisation and nothing runs. In
        // the sandbox: no status, no download, display 3.
        Run(c.sandbox);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(actions_.log, c.log);
    }
}

}  // namespace
}  // namespace orvane_test
