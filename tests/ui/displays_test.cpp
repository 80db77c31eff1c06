// The settings, values, status and penalty displays on a real main window: the rows they show,
// what an edit stores (and saves), and the rows' list entries for the context menus.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "displays_fixture.h"
#include "right_click.h"
#include "settings/periods.h"
#include "support/fixed_clock.h"
#include "ui/penalty_displays.h"
#include "ui/request_dialog.h"
#include "ui/settings_displays.h"
#include "ui/status_display.h"
#include "ui/values_display.h"

namespace orvane_test {
namespace {

using orvane::GlobalSettings;
using orvane::Settings;

class DisplaysTest : public FrameFixture {};

// ---- User settings -------------------------------------------------------------------------

struct ExpectedRow {
    const char* name;  // "" for a counter-named row (not compared)
    const char* label;
    const char* help;
};

// Builds the window twice in one test, production first and then sandbox. Each pass seeds the
// global settings before the frame is made and destroys the frame at the end, so the second pass
// reads its rows from a fresh window.
TEST_F(DisplaysTest, UserSettingsRowsWithAndWithoutTheSandbox) {
    // The production list has twelve rows. Rows with an empty name are spacers or headings whose
    // grid names are not checked.
    const std::vector<ExpectedRow> common = {
        {"", "", ""},
        {"", "Company VAT Info", ""},
        {"", "", ""},
        {"1001", "Number", "VAT Registration Number"},
        {"", "", ""},
        {"1002", "Registration Date",
         "Registration Date: day, month's name and year, for example 01-JAN-2025 or 1 January "
         "2025"},
        {"", "", ""},
        {"1003", "AutoFetch Due Dates", "Auto Download History"},
        {"1004", "AutoFetch Owed ", "Auto Download History"},
        {"1005", "AutoFetch Paid", "Auto Download History"},
        {"1006", "Autofetch Fines", "Auto Download History"},
        {"", "", ""},
    };
    // The sandbox list repeats the production rows and adds two switch rows and a closing blank,
    // giving fifteen rows against twelve.
    std::vector<ExpectedRow> sandbox = common;
    sandbox.push_back({"1007", "Full Logging", "Diagnostic Trace"});
    sandbox.push_back({"1008", "Disable E19210", "Bypass Error Check"});
    sandbox.push_back({"", "", ""});

    for (bool inSandbox : {false, true}) {
        SCOPED_TRACE(inSandbox ? "sandbox" : "production");
        // The settings are global and outlive each frame, so both passes see the same seeded
        // values.
        Settings& s = GlobalSettings();
        mox_text_copy(s.VatNumber, "GB123");
        s.VatRegistration = MakeDayNumber(2023, 4, 1);
        s.AutoFetchLiabilities = true;
        s.AutoFetchPayments = false;
        MakeFrame(inSandbox);
        const std::vector<ShownRow> rows = Rows(Show(orvane::DISPLAY_HMRC_SETTINGS));
        const std::vector<ExpectedRow>& expected = inSandbox ? sandbox : common;
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            // A name that starts with the terminating zero means the row is counter-named, so only
            // its label and help text are compared.
            if (expected[i].name[0] != '\0') {
                EXPECT_EQ(rows[i].name, expected[i].name);
            }
            EXPECT_EQ(rows[i].label, expected[i].label);
            EXPECT_EQ(rows[i].help, expected[i].help);
        }
        // Index three is the "Number" row and index five is the "Registration Date" row in the
        // expected list.
        EXPECT_EQ(rows[3].value, "GB123");
        // The day is padded to two characters with a leading space, so 1 April 2023 shows as "
        // 1-APR-2023".
        EXPECT_EQ(rows[5].value, " 1-APR-2023");
        // The "Owed" switch follows AutoFetchLiabilities and the "Paid" switch follows
        // AutoFetchPayments, as seeded above with opposite values so that a swapped binding fails.
        EXPECT_EQ(Row(frame_->CurrentDisplay(), "1004")->GetValue().GetBool(), true);
        EXPECT_EQ(Row(frame_->CurrentDisplay(), "1005")->GetValue().GetBool(), false);
        // The frame is destroyed and events are pumped before the next pass builds its own window.
        frame_->Destroy();
        Pump();
    }
}

// The settings have a registration date but no VAT number. An edit then lands in memory, but it
// neither marks the settings changed nor writes the file.
TEST_F(DisplaysTest, IncompleteRegistrationKeepsTheEditInMemoryAndSavesNothing) {
    Settings& s = GlobalSettings();
    mox_text_copy(s.SettingsPath, SettingsFile());
    s.VatRegistration = MakeDayNumber(2023, 4, 1);  // but no VAT number
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_HMRC_SETTINGS);
    // Changed is cleared after the display is shown, so only the tick's effect is measured.
    s.Changed = false;
    // Tick goes through ChangePropertyValue, which raises the grid's change handling as a click on
    // the check box does.
    Tick(display, "1005", true);
    EXPECT_TRUE(s.AutoFetchPayments);
    EXPECT_FALSE(s.Changed);
    // The file was never created in this test, so its absence proves no save was attempted.
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

// The first run: a new settings file, the user's registration and download choices, each
// accepted change saved and read back. The boxes and the downloads agree, then and after a
// restart.
TEST_F(DisplaysTest, FirstRunDownloadChoicesSurviveTheReadBackAndARestart) {
    Settings& s = GlobalSettings();
    mox_text_copy(s.SettingsPath, SettingsFile());
    // A new settings file exists before the frame, as on a first run; the saves below write into
    // it.
    ASSERT_TRUE(orvane::CreateSettingsFile(s));
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_HMRC_SETTINGS);
    // The VAT number and the date are typed first, so the registration is complete and each later
    // switch change is saved and read back.
    ASSERT_TRUE(TypeInto(display, "1001", "GB999888777"));
    ASSERT_TRUE(TypeInto(display, "1002", "01-APR-2023"));
    // The obligations and payments switches are not touched. Their expected true values come from
    // the new file and its read-back.
    Tick(display, "1004", false);
    Tick(display, "1006", true);
    // The current display is fetched again instead of reusing the pointer taken before the saves.
    display = frame_->CurrentDisplay();
    EXPECT_TRUE(s.AutoFetchObligations);
    EXPECT_FALSE(s.AutoFetchLiabilities);
    EXPECT_TRUE(s.AutoFetchPayments);
    EXPECT_TRUE(s.AutoFetchPenalties);
    EXPECT_TRUE(Row(display, "1003")->GetValue().GetBool());
    EXPECT_FALSE(Row(display, "1004")->GetValue().GetBool());
    EXPECT_TRUE(Row(display, "1006")->GetValue().GetBool());

    // A separate Settings with defaults, loaded from the same file, stands in for the next start
    // without disturbing GlobalSettings.
    Settings restart;
    orvane::SetDefaults(restart);
    mox_text_copy(restart.SettingsPath, SettingsFile());
    ASSERT_TRUE(orvane::LoadSettings(restart));
    EXPECT_TRUE(restart.AutoFetchObligations);
    EXPECT_FALSE(restart.AutoFetchLiabilities);
    EXPECT_TRUE(restart.AutoFetchPayments);
    EXPECT_TRUE(restart.AutoFetchPenalties);
}

// Starts each test with a settings file that already holds history (two obligations and a penalty
// entry), and a sandbox frame on the user settings display.
class UserSettingsSaveTest : public DisplaysTest {
protected:
    void SetUp() override {
        DisplaysTest::SetUp();
        if (IsSkipped()) return;
        Settings& s = GlobalSettings();
        mox_text_copy(s.SettingsPath, SettingsFile());
        // The file holds only the sandbox switch and a registration day, so the VAT number is
        // still missing until a test types one.
        WriteFile(SettingsFile(), SettingsText("UsingSandbox=1\nVatRegistration=19000\n"));
        ASSERT_TRUE(orvane::LoadSettings(s));
        // The first obligation is filed and the second is open. Their keys make them distinct
        // entries in the file.
        orvane::AddPeriod(Obligation('F', MakeDayNumber(2023, 1, 1), "23A1"), s);
        orvane::AddPeriod(Obligation('O', MakeDayNumber(2023, 4, 1), "23A2"), s);
        orvane::AddPenalty(0, "totalisations", nullptr, false, s);
        // Saving and loading again puts the history in the file and rebuilds the in-memory lists
        // from it, as at a real start.
        ASSERT_TRUE(orvane::SaveSettings(s));
        ASSERT_TRUE(orvane::LoadSettings(s));
        periods_ = orvane::CountPeriods(s);  // the two obligations and the penalties marker
        ASSERT_EQ(periods_, 3);
        // A sandbox frame is needed so the Full Logging and Disable E19210 rows exist.
        MakeFrame(true);
        display_ = Show(orvane::DISPLAY_HMRC_SETTINGS);
    }

    // The dated copy of a save made on 5 March 2026 (see FixedClock).
    std::string BackupFile() const { return Path("Orvane_VATBridge.ini_2026-03-05"); }

    // The user settings display shown by SetUp.
    orvane::myDisplay* display_ = nullptr;
    // The history count after SetUp's round trip. The saves in each test must leave it unchanged.
    int periods_ = 0;
};

TEST_F(UserSettingsSaveTest, CompleteDetailsSaveAtOnceWithABackupAndNoDoubledHistory) {
    // Taken before the save, so the backup can be checked to be exactly the previous file.
    const std::string before = ReadFile(SettingsFile());
    {
        // The fixed clock lives only for this first save, because the backup's name is built from
        // the date it gives.
        FixedClock clock(MakeDayNumber(2026, 3, 5), FixedClock::At(12, 0));
        ASSERT_TRUE(TypeInto(display_, "1001", "GB999888777"));
    }
    const Settings& s = GlobalSettings();
    // The "GB" prefix is dropped and only the nine digits are stored.
    EXPECT_STREQ(s.VatNumber, "999888777");
    EXPECT_NE(ReadFile(SettingsFile()).find("VatNumber=999888777\n"), std::string::npos);
    // The dated backup must hold the previous file byte for byte.
    EXPECT_EQ(ReadFile(BackupFile()), before);
    // The save reads the file back. The counts show that the read-back replaced the lists instead
    // of adding to them.
    EXPECT_EQ(orvane::CountPeriods(s), periods_);
    EXPECT_EQ(orvane::CountPenalties(s), 1);

    // A second save reads the same history back, not the history twice.
    Tick(display_, "1003", true);
    // The tick is saved at once because the details are complete by now.
    EXPECT_TRUE(s.AutoFetchObligations);
    EXPECT_EQ(orvane::CountPeriods(s), periods_);
    EXPECT_EQ(orvane::CountPenalties(s), 1);
    EXPECT_NE(ReadFile(SettingsFile()).find("AutoFetchObligations=1"), std::string::npos);
}

// What is typed is stored as it was understood, and the row shows that; anything else stays in
// the editor with the form it should take, and the stored value and the file stay as they were.
TEST_F(UserSettingsSaveTest, TypedVatNumbersAndDatesAreStoredAsUnderstood) {
    // The cases run in order against the same settings, so each accepted case is the starting
    // point for the next. For example, after "gb999888777" the refused VAT numbers must leave
    // 999888777 in place.
    const Settings& s = GlobalSettings();
    const std::string vatHint = "A VAT number has 9 digits, for example 123456782";
    const std::string dateHint =
        "Invalid Date Value: type the day, the month's name and the year, for example "
        "01-JAN-2025 or 1 January 2025";
    const struct {
        const char* row;
        const char* typed;
        const char* shown;  // nullptr: refused
        DayNumber stored;   // the registration date after an accepted date
    } cases[] = {
        {"1001", "GB 123 456 782", "123456782", 0},
        {"1001", "gb999888777", "999888777", 0},
        {"1001", "GB12345678", nullptr, 0},
        {"1001", "777777777777777777777777777777", nullptr, 0},
        {"1001", "", nullptr, 0},
        {"1002", "1 April 2023", " 1-APR-2023", MakeDayNumber(2023, 4, 1)},
        {"1002", "30sep2025", "30-SEP-2025", MakeDayNumber(2025, 9, 30)},
        {"1002", "2025", nullptr, 0},
        {"1002", "01/01/2025", nullptr, 0},
        {"1002", "31/12/2026", nullptr, 0},
        {"1002", "APR 2023", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " <" + c.typed + ">");
        // Snapshots of the stored number, date, file and shown text, taken before the edit so a
        // refusal can be shown to change none of them.
        const std::string number = s.VatNumber;
        const DayNumber day = s.VatRegistration;
        const std::string file = ReadFile(SettingsFile());
        const std::string shownBefore = Row(display_, c.row)->GetValueAsString().utf8_string();
        const bool accepted = TypeInto(display_, c.row, wxString::FromUTF8(c.typed));
        // The current display is fetched after each edit instead of reusing the fixture's pointer.
        orvane::myDisplay* display = frame_->CurrentDisplay();
        if (c.shown == nullptr) {
            EXPECT_FALSE(accepted);
            // The hint in the status bar depends on the row: the VAT hint for the number row and
            // the date hint otherwise.
            EXPECT_EQ(StatusText(), std::string(c.row) == "1001" ? vatHint : dateHint);
            EXPECT_EQ(std::string(s.VatNumber), number);
            EXPECT_EQ(s.VatRegistration, day);
            EXPECT_EQ(ReadFile(SettingsFile()), file);
            EXPECT_EQ(Row(display, c.row)->GetValueAsString().utf8_string(), shownBefore);
            // The grid keeps the editor open on the refused text; Escape gives it up.
            display->Grid()->ClearSelection(false);
            Pump();
            // The refused case has nothing stored to check, so it skips the accepted-case checks.
            continue;
        }
        EXPECT_TRUE(accepted);
        EXPECT_EQ(Row(display, c.row)->GetValueAsString().utf8_string(), c.shown);
        // Number edits are checked against the text stored in VatNumber. Date edits are checked
        // against the day number written as VatRegistration.
        if (std::string(c.row) == "1001") {
            EXPECT_EQ(std::string(s.VatNumber), c.shown);
            EXPECT_NE(ReadFile(SettingsFile()).find("VatNumber=" + std::string(c.shown) + "\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(s.VatRegistration, c.stored);
            EXPECT_NE(
                ReadFile(SettingsFile()).find("VatRegistration=" + std::to_string(c.stored) + "\n"),
                std::string::npos);
        }
    }
}

TEST_F(UserSettingsSaveTest, SandboxSwitchesFollowTheFileAfterTheSave) {
    // The number is typed first to complete the details, so each tick below saves and reads back
    // the file.
    ASSERT_TRUE(TypeInto(display_, "1001", "GB999888777"));
    // "Full Logging" belongs to the file: the read-back after the save restores its value.
    orvane::FullLogging = false;
    Tick(display_, "1007", true);
    EXPECT_FALSE(orvane::FullLogging);
    // "Disable E19210" stays on for the rest of the run once switched on.
    Tick(display_, "1008", true);
    // The bypass flag stays set even though the file, which is read back after the save, does not
    // hold it.
    EXPECT_TRUE(GlobalSettings().BypassE19210);
}

// ---- CSV settings --------------------------------------------------------------------------

TEST_F(DisplaysTest, CsvSettingsRowsShowTheImportSettings) {
    // Cell references five, eight, ten and eleven appear on rows 1011 to 1014, in that order.
    Settings& s = GlobalSettings();
    mox_text_copy(s.ImportFile, "exports/vat.txt");
    // Import format 2 is expected to show as "Tab Delimited" True.
    s.ImportFormat = 2;
    mox_text_copy(s.CellRef[5], "B1");
    mox_text_copy(s.CellRef[8], "B4");
    mox_text_copy(s.CellRef[10], "B6");
    mox_text_copy(s.CellRef[11], "B7");
    MakeFrame();
    const std::vector<ShownRow> rows = Rows(Show(orvane::DISPLAY_CSV_SETTINGS));
    // Unlike the user settings test, the counter names of the spacer and heading rows are compared
    // here, numbered 1 to 4 down the display.
    struct Expected {
        const char* name;
        const char* label;
        const char* value;
        const char* help;
    } expected[] = {
        {"1", "", "", ""},
        {"1009", "Import File Name", "exports/vat.txt", "Default name of Import file"},
        {"2", "", "", ""},
        {"1010", "Tab Delimited", "True", "Tab or CSV"},
        {"3", "", "", ""},
        {"4", "Field Positions", "", ""},
        {"1011", "VAT on Sales", "B1",
         "export: <col><line> eg B1, lines from 0; workbook: [Sheet!]<col><row>, rows from 1"},
        {"1012", "VAT Reclaimed", "B4",
         "export: <col><line> eg B4, lines from 0; workbook: [Sheet!]<col><row>, rows from 1"},
        {"1013", "Value of Sales", "B6",
         "export: <col><line> eg B6, lines from 0; workbook: [Sheet!]<col><row>, rows from 1"},
        {"1014", "Value of Purchases", "B7",
         "export: <col><line> eg B7, lines from 0; workbook: [Sheet!]<col><row>, rows from 1"},
    };
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(rows[i].value, expected[i].value);
        EXPECT_EQ(rows[i].help, expected[i].help);
    }
}

// CSV edits only mark the settings changed. The file path is set, yet nothing is written.
TEST_F(DisplaysTest, CsvEditsMarkTheSettingsChangedWithoutWriting) {
    Settings& s = GlobalSettings();
    mox_text_copy(s.SettingsPath, SettingsFile());
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_CSV_SETTINGS);
    // The stored field is a pointer into the global settings, so it is read after the edit.
    struct Case {
        const char* row;
        std::string typed;
        const char* field;
        std::string stored;
    } cases[] = {
        {"1009", "in/vat.csv", s.ImportFile, "in/vat.csv"},
        {"1011", "C12", s.CellRef[5], "C12"},
        {"1012", "D4", s.CellRef[8], "D4"},
        {"1013", "E6", s.CellRef[10], "E6"},
        {"1014", std::string(30, 'Z'), s.CellRef[11], std::string(21, 'Z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        s.Changed = false;
        // Changed is cleared before each edit, so each case shows its own edit sets it.
        ASSERT_TRUE(TypeInto(display, c.row, c.typed));
        EXPECT_EQ(std::string(c.field), c.stored);
        EXPECT_TRUE(s.Changed);
    }
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

// Turning the tab switch off sets import format 1, and the import command then opens the dialog
// for .csv files. Turning it back on restores format 2.
TEST_F(DisplaysTest, TabDelimitedOffImportsCsvFiles) {
    Settings& s = GlobalSettings();
    s.ImportFormat = 2;
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_CSV_SETTINGS);
    Tick(display, "1010", false);
    EXPECT_EQ(s.ImportFormat, 1);
    EXPECT_TRUE(s.Changed);
    Command(orvane::ID_IMPORT);
    // The import dialog is left open while the switch is turned back on.
    ASSERT_NE(frame_->OpenDialog(), nullptr);
    EXPECT_EQ(frame_->OpenDialog()->GetTitle(), "Import from a .csv file");

    Tick(display, "1010", true);
    EXPECT_EQ(s.ImportFormat, 2);
}

// ---- Values --------------------------------------------------------------------------------

class ValuesTest : public DisplaysTest {
protected:
    // Imported figures: boxes 1, 2, 4, 6, 7, 8, 9 and the EU balance.
    static void Import(Settings& s) {
        // The previous values are cleared first, so no earlier test's figures remain.
        orvane::VatReturnValues& v = s.Values;
        v = orvane::VatReturnValues();
        // The source the display is expected to show as "Imported CSV".
        v.Source = 3;
        v.Date = MakeDayNumber(2023, 7, 3);
        v.SentDate = MakeDayNumber(2023, 7, 4);
        // Index zero is unused, so boxes[b] is box b. Box b is kept at Value[b + 4], so box 1 is
        // Value[5] and box 10 (the EU balance, 6) is Value[14]. Boxes 3 and 5 are given values
        // that fit: 1000 + 0 and 1000 - 300.
        const double boxes[] = {0, 1000, 0, 1000, 300, 700, 5000, 1500, 10, 4, 6};
        for (int box = 1; box <= 10; ++box) v.Value[box + 4] = boxes[box];
    }

    // Reads a box from the global settings using the same offset as Import.
    static double Box(int box) { return GlobalSettings().Values.Value[box + 4]; }
};

TEST_F(ValuesTest, ImportedFiguresShowTheirSourceAndOnlyTheSourceRowIsEditable) {
    Import(GlobalSettings());
    MakeFrame();
    const std::vector<ShownRow> rows = Rows(Show(orvane::DISPLAY_VAT_VALUES));
    // Twenty rows: two about the source, a blank, four dates, a blank, five box rows, a blank, two
    // rows, a blank and three EU rows.
    ASSERT_EQ(rows.size(), 20u);
    const char* labels[] = {"Source of Values",
                            "Date Values Loaded",
                            "",
                            "Date VAT Period Starts",
                            "Date VAT Period Ends",
                            "Date Submission Due",
                            "Date Submitted",
                            "",
                            "1. VAT due on sales",
                            "2. VAT due on EU acquisitions in NI",
                            "3. TOTAL VAT due (1 + 2)",
                            "4. VAT reclaimed on purchases (incl EU)",
                            "5. Net VAT Due to HMRC (4 - 3)",
                            "",
                            "6. Net value of All sales",
                            "7. Net value of All purchases",
                            "",
                            "8. Net value of sales to EU from NI",
                            "9. Net value of purchases from EU to NI",
                            "10. Balance of EU (?\?)"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].label, labels[i]);
        // Only the source row takes input while the figures are not manual.
        EXPECT_EQ(rows[i].enabled, i == 0);
    }
    EXPECT_EQ(rows[0].value, "Imported CSV");
    EXPECT_EQ(rows[1].value, " 3-JUL-2023");
    EXPECT_EQ(rows[6].value, " 4-JUL-2023");
    // The imported values have no period start, so the start date row is empty.
    EXPECT_EQ(rows[3].value, "");
    EXPECT_EQ(rows[8].name, "1015");
    EXPECT_EQ(rows[8].value, "1000");
    EXPECT_EQ(rows[11].value, "300");
    EXPECT_EQ(rows[12].value, "700");
    // Only the seven typed boxes have fixed names. The rows for boxes 3, 5 and 10 are not listed.
    const char* names[] = {"1015", "1016", "1017", "1018", "1019", "1020", "1021"};
    const std::size_t at[] = {8, 9, 11, 14, 15, 17, 18};
    for (std::size_t i = 0; i < std::size(at); ++i) EXPECT_EQ(rows[at[i]].name, names[i]);
}

// The texts are compared character for character, including the missing spaces after full stops
// and the trailing spaces on some rows.
TEST_F(ValuesTest, HelpTextsAreShownExactly) {
    Import(GlobalSettings());
    MakeFrame();
    const std::vector<ShownRow> rows = Rows(Show(orvane::DISPLAY_VAT_VALUES));
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[8].help,
              "VAT due on all goods and services you supplied in the period covered by the "
              "return.This does not include exports or dispatches as these are zero rated.Include "
              "the VAT due in this period on imports accounted for through postponed VAT "
              "accounting");
    EXPECT_EQ(rows[9].help,
              "For goods moved under the Northern Ireland protocol only.VAT due (but not paid) on "
              "all goods and related services you acquired in this period from EU Member States");
    EXPECT_EQ(rows[11].help,
              "The total amount of deductible VAT charged on your business purchases.Include the "
              "VAT reclaimed in this period on imports accounted for through postponed VAT "
              "accounting");
    EXPECT_EQ(rows[14].help,
              "The value excluding VAT of your total outputs (supplies of goods and services). "
              "Include zero rated, exempt outputs and EU supplies from box 8. ");
    EXPECT_EQ(rows[15].help,
              "The value excluding VAT of all your inputs (purchases of goods and services). "
              "Include zero rated, exempt inputs and EU acquisitions from box 9.");
    EXPECT_EQ(rows[17].help,
              "The total value of all supplies of goods and related costs, excluding any VAT, to "
              "EU Member States from Northern Ireland. ");
    EXPECT_EQ(rows[18].help,
              "The total value of all acquisitions of goods and related costs, excluding any VAT, "
              "from EU Member States to Northern Ireland");
    EXPECT_EQ(rows[10].help, "The total amount of the VAT due ie the sum of boxes 1 and 2.");
    EXPECT_EQ(rows[0].help, "");
    EXPECT_EQ(rows[19].help, "");
}

TEST_F(ValuesTest, EditingTheSourceRowMakesTheFiguresManual) {
    Settings& s = GlobalSettings();
    Import(s);
    // The first obligation is filed, so the April one is the first open obligation and gives the
    // period.
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2023, 1, 1)), s);
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2023, 4, 1)), s);
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2023, 7, 1)), s);
    s.Changed = false;
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_VAT_VALUES);
    // Any text typed into the source row switches to manual entry; the text itself is not kept.
    ASSERT_TRUE(TypeInto(display, "1", "anything"));
    Pump();

    // Source 0 is expected to show as "Manual Entry". The loaded date becomes today and the sent
    // date is cleared.
    EXPECT_EQ(s.Values.Source, 0);
    EXPECT_EQ(s.Values.Date, Today());
    EXPECT_EQ(s.Values.SentDate, 0);
    EXPECT_TRUE(s.Changed);
    // The imported figures stay; the dependent boxes are worked out from them.
    EXPECT_EQ(Box(1), 1000);
    EXPECT_EQ(Box(3), 1000);
    EXPECT_EQ(Box(5), 700);
    // Value[14] is box 10, 10 - 4 from the imported boxes 8 and 9.
    EXPECT_EQ(s.Values.Value[14], 6);
    // The first open obligation gives the period.
    EXPECT_EQ(s.Values.StartDate, MakeDayNumber(2023, 4, 1));
    // The period comes from Obligation: the end is start + 90 and the due date is start + 127.
    EXPECT_EQ(s.Values.EndDate, MakeDayNumber(2023, 4, 1) + 90);
    EXPECT_EQ(s.Values.DueDate, MakeDayNumber(2023, 4, 1) + 127);

    const std::vector<ShownRow> rows = Rows(display);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0].value, "Manual Entry");
    // In manual mode the source row is locked and the typed boxes and the balance row take input.
    // The date rows and the worked-out rows for boxes 3 and 5 stay locked.
    EXPECT_FALSE(rows[0].enabled);
    for (std::size_t i : {8, 9, 11, 14, 15, 17, 18, 19}) EXPECT_TRUE(rows[i].enabled) << i;
    for (std::size_t i : {1, 3, 4, 5, 6, 10, 12}) EXPECT_FALSE(rows[i].enabled) << i;
}

TEST_F(ValuesTest, ManualBoxesRecomputeBoxesThreeAndFive) {
    Settings& s = GlobalSettings();
    // Fresh values have source 0, which is manual, so the box rows take input.
    s.Values = orvane::VatReturnValues();  // manual, all zero
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_VAT_VALUES);
    ASSERT_TRUE(TypeInto(display, "1015", "100"));
    ASSERT_TRUE(TypeInto(display, "1017", "30"));
    EXPECT_EQ(Box(1), 100);
    EXPECT_EQ(Box(2), 0);
    // Box 3 is box 1 plus box 2: 100 + 0.
    EXPECT_EQ(Box(3), 100);
    // Box 5 is box 3 less box 4: 100 - 30 = 70.
    EXPECT_EQ(Box(5), 70);
    EXPECT_EQ(Rows(display)[12].value, "70");

    ASSERT_TRUE(TypeInto(display, "1017", "130"));
    // With box 4 at 130 the same rule gives 100 - 130 = -30, and the row shows the sign.
    EXPECT_EQ(Box(5), -30);
    EXPECT_EQ(Rows(display)[12].value, "-30");

    // No open obligation: the period dates are cleared.
    EXPECT_EQ(s.Values.StartDate, 0);
    EXPECT_EQ(s.Values.EndDate, 0);
    EXPECT_EQ(s.Values.DueDate, 0);
}

TEST_F(ValuesTest, EveryEditableBoxIsStoredAndTheEuBalanceFollows) {
    Settings& s = GlobalSettings();
    s.Values = orvane::VatReturnValues();
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_VAT_VALUES);
    struct Case {
        const char* row;
        const char* typed;
        int box;
        double stored;
    } cases[] = {
        {"1015", "120.5", 1, 120.5}, {"1016", "4.25", 2, 4.25}, {"1017", "-3", 4, -3},
        {"1018", "1e3", 6, 1000},    {"1019", "250", 7, 250},   {"1020", "80", 8, 80},
        {"1021", "30", 9, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ASSERT_TRUE(TypeInto(display, c.row, c.typed));
        EXPECT_DOUBLE_EQ(Box(c.box), c.stored);
    }
    // Box 3 is 120.5 + 4.25. Box 5 is 124.75 - (-3) = 127.75. The balance is 80 - 30 = 50.
    EXPECT_DOUBLE_EQ(Box(3), 124.75);
    EXPECT_DOUBLE_EQ(Box(5), 127.75);
    EXPECT_DOUBLE_EQ(s.Values.Value[14], 50);
    // The balance is worked out, so what is typed there gives way to box 8 - box 9.
    ASSERT_TRUE(TypeInto(display, "13", "999"));
    EXPECT_DOUBLE_EQ(s.Values.Value[14], 50);
    // An emptied box reads as 0; letters are refused.
    ASSERT_TRUE(TypeInto(display, "1015", ""));
    EXPECT_EQ(Box(1), 0);
    // Letters are refused and the grid's own message is shown in the status bar.
    EXPECT_FALSE(TypeInto(display, "1015", "ten"));
    EXPECT_EQ(StatusText(), "Invalid Real Number Value");
}

// ---- Status --------------------------------------------------------------------------------

TEST_F(DisplaysTest, StatusRowsShowTheHistoryInListOrder) {
    Settings& s = GlobalSettings();
    // The Obligation helper's computed dates are replaced with calendar dates that read plainly in
    // the rows.
    orvane::VatPeriod open = Obligation('O', MakeDayNumber(2023, 4, 1));
    open.End = MakeDayNumber(2023, 6, 30);
    open.Due = MakeDayNumber(2023, 8, 7);
    orvane::VatPeriod filed = Obligation('F', MakeDayNumber(2023, 1, 1));
    filed.End = MakeDayNumber(2023, 3, 31);
    filed.Received = MakeDayNumber(2023, 5, 2);
    orvane::VatPeriod liability;
    liability.Kind = 'L';
    liability.Start = MakeDayNumber(2023, 2, 1);
    liability.OriginalAmount = 500;
    liability.OutstandingAmount = 120;
    mox_text_copy(liability.Type, "VAT Return Debit Charge");
    liability.LiabilityDue = MakeDayNumber(2023, 5, 7);
    orvane::VatPeriod payment;
    payment.Kind = 'P';
    payment.Start = MakeDayNumber(2023, 3, 1);
    payment.PaymentDate = MakeDayNumber(2023, 3, 1);
    payment.Amount = 380;
    orvane::VatPeriod unknown;
    unknown.Kind = 'X';
    unknown.Start = MakeDayNumber(2023, 3, 2);
    // The entries are added out of date order. The rows come out by Start (January filed, February
    // liability, March payment, April open), and the unknown kind is left out.
    for (const orvane::VatPeriod* p : {&open, &filed, &liability, &payment, &unknown}) {
        orvane::AddPeriod(*p, s);
    }
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    // The third column's text is read from the Units attribute by the fixture.
    EXPECT_EQ(display->GetColumnCount(), 3);
    const std::vector<ShownRow> rows = Rows(display);
    struct Expected {
        const char* label;
        const char* value;
        const char* third;
    } expected[] = {
        {"VAT Period", "Status", "Description"},
        {"", "", ""},
        {" 1-JAN-23 to 31-MAR-23", " 2-MAY-23", "Complete, Return was submitted on  2-MAY-23"},
        {"", "Liability",
         "Outstanding 120.00 of 500.00, VAT Return Debit Charge, Due by  7-MAY-23"},
        {"", " 1-MAR-23", "Payment of 380.00"},
        {" 1-APR-23 to 30-JUN-23", "", "Outstanding. Return is Due by  7-AUG-23"},
        {"", "", ""},
    };
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(rows[i].value, expected[i].value);
        EXPECT_EQ(rows[i].third, expected[i].third);
    }
    // Each entry row points at its entry, for the context menu; the others at nothing.
    std::vector<void*> shown;
    // Walking the list and skipping the unknown kind gives the four shown entries in list order.
    // They match rows two to five one for one.
    for (orvane::VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (p->Kind != 'X') shown.push_back(p);
    }
    ASSERT_EQ(shown.size(), 4u);
    for (std::size_t i = 2; i <= 5; ++i) EXPECT_EQ(rows[i].entry, shown[i - 2]) << i;
    EXPECT_EQ(rows[0].entry, nullptr);
    EXPECT_EQ(rows[1].entry, nullptr);
}

// Only the first entry of each total name counts. The totals come out in a fixed order
// (submission, payment, estimate), each followed by two spaces, whatever the list order is. An
// empty list gives "None", and a list with none of the names gives empty text.
TEST_F(DisplaysTest, PenaltySummaryNamesTheTotalsThatArePresent) {
    struct Element {
        const char* name;
        const char* value;
    };
    struct Case {
        const char* what;
        std::vector<Element> list;
        const char* summary;
    } cases[] = {
        {"empty list", {}, "None"},
        {"only posted, last",
         {{"totalisations", ""},
          {"penalisedPrincipalTotal", "10"},
          {"latePaymentPenaltyPostedTotal", "12.50"}},
         "LatePaym=12.50  "},
        {"all three, first of each name",
         {{"latePaymentPenaltyEstimateTotal", "3"},
          {"lateSubmissionPenaltyTotalValue", "200"},
          {"latePaymentPenaltyPostedTotal", "7"},
          {"lateSubmissionPenaltyTotalValue", "999"}},
         "LateSubm=200  LatePaym=7  PlusEstimated=3  "},
        {"none of the names", {{"totalisations", ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses its own local Settings, so the global history is untouched.
        Settings s;
        for (const Element& e : c.list) orvane::AddPenalty(1, e.name, e.value, false, s);
        EXPECT_EQ(orvane::PenaltySummary(s), c.summary);
    }
}

TEST_F(DisplaysTest, PenaltyMarkerRowCarriesTheSummary) {
    Settings& s = GlobalSettings();
    orvane::VatPeriod marker;
    // A period of kind '1' marks that penalties were downloaded. It is shown as the "Penalty" row.
    marker.Kind = '1';
    marker.Start = MakeDayNumber(2023, 1, 1);
    orvane::AddPeriod(marker, s);
    orvane::AddPenalty(1, "latePaymentPenaltyPostedTotal", "45.10", false, s);
    MakeFrame();
    const std::vector<ShownRow> rows = Rows(Show(orvane::DISPLAY_SUBMISSIONS_HISTORY));
    // A header, a blank, the marker row and a closing blank.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].label, "");
    EXPECT_EQ(rows[2].value, "Penalty");
    EXPECT_EQ(rows[2].third, "LatePaym=45.10  ");
    // The marker is the only period, so it is the head of the list.
    EXPECT_EQ(rows[2].entry, s.Periods);
}

// ---- Penalties -----------------------------------------------------------------------------

class PenaltyTest : public DisplaysTest {
protected:
    // Adds the downloaded marker. Without it the penalty displays show a single blank row, as the
    // next test checks.
    static void MarkDownloaded(Settings& s) {
        orvane::VatPeriod marker;
        marker.Kind = '1';
        marker.Start = MakeDayNumber(2023, 1, 1);
        orvane::AddPeriod(marker, s);
    }
};

// Penalty entries exist but no marker, so neither display shows them.
TEST_F(PenaltyTest, BeforeAnyDownloadBothDisplaysShowOneBlankRow) {
    Settings& s = GlobalSettings();
    orvane::AddPenalty(0, "totalisations", nullptr, false, s);
    orvane::AddPenaltyDetail(0, "chargeReference", "XM002610011594", false, s);
    MakeFrame();
    for (orvane::DisplayType type :
         {orvane::DISPLAY_PENALTY_DETAILS, orvane::DISPLAY_PENALTY_DETAIL}) {
        const std::vector<ShownRow> rows = Rows(Show(type));
        ASSERT_EQ(rows.size(), 1u) << type;
        EXPECT_EQ(rows[0].label, "");
        EXPECT_EQ(rows[0].value, "");
    }
}

// The boolean argument marks an entry that closes a group; a blank row follows each such entry.
// Level 0 names go in the first column, and deeper levels go in the second column (levels 2 and 3
// indented by six and nine spaces). Values go in the third column.
TEST_F(PenaltyTest, EntriesBecomeAnIndentedTreeWithBlankRowsAfterClosingEntries) {
    Settings& s = GlobalSettings();
    MarkDownloaded(s);
    orvane::AddPenalty(0, "totalisations", nullptr, false, s);
    orvane::AddPenalty(1, "lateSubmissionPenaltyTotalValue", "400", false, s);
    orvane::AddPenalty(1, "activePenaltyPoints", "2", true, s);
    orvane::AddPenalty(0, "lateSubmissionPenalty", nullptr, false, s);
    orvane::AddPenalty(2, "lateSubmissionPenalty", nullptr, false, s);
    orvane::AddPenalty(3, "chargeReference", "XM002610011594", false, s);
    orvane::AddPenalty(3, "penaltyChargeReference", "PR1", true, s);
    orvane::AddPenalty(2, "penaltyStatus", "ACTIVE", true, s);
    MakeFrame();
    orvane::myDisplay* display = Show(orvane::DISPLAY_PENALTY_DETAILS);
    EXPECT_EQ(display->GetColumnCount(), 3);
    const std::vector<ShownRow> rows = Rows(display);
    struct Expected {
        const char* label;
        const char* value;
        const char* third;
        int entry;  // index in the list, -1 for none
    } expected[] = {
        {"", "", "", -1},
        {"Totals", "", "", 0},
        {"", "Submissions Penalty", "400", 1},
        {"", "activePenaltyPoints", "2", 2},
        {"", "", "", -1},
        {"Submission Penalties", "", "", 3},
        {"", "      Submission Penalties", "", 4},
        {"", "         Reference", "XM002610011594", 5},
        {"", "         penaltyChargeReference", "PR1", 6},
        {"", "", "", -1},
        {"", "      Status", "ACTIVE", 7},
        {"", "", "", -1},
        {"", "", "", -1},
    };
    std::vector<void*> entries;
    // The list in insertion order, so the expected indexes refer to the AddPenalty calls above.
    for (orvane::PenaltyRecord* r = s.Penalties; r != nullptr; r = r->Next) entries.push_back(r);
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(rows[i].value, expected[i].value);
        EXPECT_EQ(rows[i].third, expected[i].third);
        EXPECT_EQ(rows[i].entry, expected[i].entry < 0 ? nullptr : entries[expected[i].entry]);
    }

    // The context menu reads the entry's own name, not its label.
    ContextMenuSeen seen = RightClick(display, Row(display, rows[7].name));
    ASSERT_TRUE(seen.opened);
    EXPECT_TRUE(seen.enabled[orvane::ID_CTX_VIEW_PENALTY_DETAIL]);
    seen = RightClick(display, Row(display, rows[10].name));
    ASSERT_TRUE(seen.opened);
    EXPECT_FALSE(seen.enabled[orvane::ID_CTX_VIEW_PENALTY_DETAIL]);
}

TEST_F(PenaltyTest, DetailDisplayShowsNamesAsTheyStand) {
    Settings& s = GlobalSettings();
    MarkDownloaded(s);
    // Names are shown without the short labels the summary display uses. The closing level 1 entry
    // is shown in the second column and followed by a blank row.
    orvane::AddPenaltyDetail(0, "chargeReference", "XM002610011594", false, s);
    orvane::AddPenaltyDetail(1, "totalisations", "", true, s);
    MakeFrame();
    const std::vector<ShownRow> rows = Rows(Show(orvane::DISPLAY_PENALTY_DETAIL));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].label, "chargeReference");
    EXPECT_EQ(rows[1].value, "XM002610011594");
    EXPECT_EQ(rows[2].value, "totalisations");
    EXPECT_EQ(rows[3].value, "");  // after the closing entry
}

TEST_F(PenaltyTest, AnEmptyListAfterADownloadShowsOneEmptyRow) {
    Settings& s = GlobalSettings();
    MarkDownloaded(s);
    // A maximum level is set but there are no entries. The display shows the header row and one
    // empty row.
    s.PenaltyMaxLevel = 1;
    MakeFrame();
    const std::vector<ShownRow> rows = Rows(Show(orvane::DISPLAY_PENALTY_DETAILS));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].label, "");
    EXPECT_EQ(rows[1].value, "");
    EXPECT_EQ(rows[1].third, "");
}

TEST(PenaltyFieldLabelTest, KnownNamesHaveShortLabelsOthersStandAsTheyAre) {
    // Only the listed names are shortened. Matching is case-sensitive, so "ChargeReference" stays
    // as it is, and empty text stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"totalisations", "Totals"},
        {"lateSubmissionPenaltyTotalValue", "Submissions Penalty"},
        {"appealStatus", "Status"},
        {"penaltyStatus", "Status"},
        {"chargeReference", "Reference"},
        {"penaltyAmountAccruing", "Amount Accruing"},
        {"penaltyChargeReference", "penaltyChargeReference"},
        {"ChargeReference", "ChargeReference"},
        {"regimeThreshold", "regimeThreshold"},
        {"", ""},
    };
    for (const auto& [name, label] : cases) EXPECT_STREQ(orvane::PenaltyFieldLabel(name), label);
}

TEST(PenaltyFieldLabelTest, DeepIndentsAreCutToTheBuffer) {
    // Three spaces per level: level 3 gives nine spaces.
    EXPECT_EQ(orvane::IndentedName(3, "Reference"), "         Reference");
    EXPECT_EQ(orvane::IndentedName(60, "Name"), std::string(180, ' ') + "Name");
    // The result is cut at 203 characters. At level 67 there are 201 spaces, so only "Na" of the
    // name fits.
    EXPECT_EQ(orvane::IndentedName(67, "Name"), std::string(201, ' ') + "Na");
    // At a huge level the result is 203 spaces with no name left.
    EXPECT_EQ(orvane::IndentedName(2000000000, "Name"), std::string(203, ' '));
}

}  // namespace
}  // namespace orvane_test
