/*
 * End-to-end tests of the settings file, built on SettingsFolderTest, whose record s_, path_,
 * folder_ and the helpers Fresh, WriteFile, ReadFile and ModeOf are used throughout. They cover
 * defaults, creating, saving and loading, upgrading and refusing files, the AutoFetch switch, long
 * values, the period and penalty history sections, protected tokens and their key file, failed and
 * interrupted saves, dated backups, where the file lives, and installation settings. Most tests
 * write or save a file and then either load it into a record prepared by Fresh, or read it raw
 * through IniStore to check exact keys. Two tests fork a child so that a file-size limit or a kill
 * affects only that process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "mox/date.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "settings/ini_store.h"
#include "settings/install.h"
#include "settings/periods.h"
#include "settings/protect.h"
#include "settings/settings.h"
#include "settings/settings_path.h"
#include "settings_fixture.h"
#include "support/fixed_clock.h"

namespace {

using orvane::IniStore;
using orvane::Settings;

// Today's date in the DD-MMM-YYYY form that the Date and Upgraded values are compared with; 22
// bytes hold the text and its terminator.
std::string TodayText() {
    char text[22];
    FormatDate(text, Today(), "DD-MMM-YYYY");
    return text;
}

class SettingsFileTest : public orvane_test::SettingsFolderTest {
protected:
    // Loads the saved file into an IniStore so tests can check raw keys. A failed load is
    // reported, but the store is still returned.
    IniStore FileStore() {
        IniStore ini;
        EXPECT_TRUE(ini.LoadFile(path_));
        return ini;
    }

    // A minimal file of this program with extra lines for section Orvane_VATBridge.
    void WriteSettings(const std::string& mainLines, const std::string& rest = "") {
        // The main lines go into the first section after its fixed keys, and rest, which may open
        // further sections, follows them. AutoFetch=-1 is written so the separate download keys
        // are honoured as they stand.
        WriteFile(path_,
                  "[Orvane_VATBridge]\nVersion=v2.1\nApplication=Orvane Bridge\n"
                  "Date=01-JAN-2024\nAutoFetch=-1\n" +
                      mainLines + rest);
    }
};

// A fresh record carries the defaults before any file is read: today as Date, the default import
// file and cell references, slot 0 of CellRef empty, not loaded, and no periods.
TEST_F(SettingsFileTest, DefaultsAreTheDocumentedOnes) {
    EXPECT_STREQ(s_.Version, "v2.1");
    EXPECT_STREQ(s_.Application, "Orvane Bridge");
    EXPECT_EQ(s_.Date, TodayText());
    EXPECT_STREQ(s_.URL, "tba");
    EXPECT_EQ(s_.Width, 500);
    EXPECT_EQ(s_.Height, 200);
    EXPECT_TRUE(s_.AutoFetchObligations && s_.AutoFetchLiabilities && s_.AutoFetchPayments);
    EXPECT_FALSE(s_.AutoFetchPenalties);
    EXPECT_TRUE(s_.V3AntiFraud);
    EXPECT_EQ(s_.ImportFormat, 2);
    EXPECT_STREQ(s_.ImportFile, ".//Reports//VatSummary_Tab_xx_xxxx.xxx");
    EXPECT_STREQ(s_.CellRef[5], "C2");
    EXPECT_STREQ(s_.CellRef[8], "C5");
    EXPECT_STREQ(s_.CellRef[10], "C7");
    EXPECT_STREQ(s_.CellRef[11], "C8");
    EXPECT_STREQ(s_.CellRef[0], "");
    EXPECT_FALSE(s_.Loaded);
    EXPECT_EQ(s_.Periods, nullptr);
}

// CreateSettingsFile writes the six sections in a fixed order with mode 0600, the production host
// as URL and a zero history count. It neither marks the record loaded nor writes an Upgraded key.
TEST_F(SettingsFileTest, CreatedFileHasEverySectionAndTheProductionHost) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    EXPECT_FALSE(s_.Loaded);
    EXPECT_EQ(ModeOf(path_), 0600u);
    std::string text = ReadFile(path_);
    std::size_t last = 0;
    for (const char* section :
         {"[Orvane_VATBridge]", "[VatPeriods]", "[VatPenalties]", "[CSV]", "[Values]", "[HMRC]"}) {
        std::size_t at = text.find(section);
        ASSERT_NE(at, std::string::npos) << section;
        EXPECT_GE(at, last) << section;
        last = at;
    }
    IniStore ini = FileStore();
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "Version"), "v2.1");
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "Application"), "Orvane Bridge");
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "Date"), TodayText());
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "URL"), "api.service.hmrc.gov.uk");
    EXPECT_EQ(ini.Get("VatPeriods", "NumHistory"), "0");
    EXPECT_EQ(ini.Get("Values", "Value_14"), "0.00");
    EXPECT_FALSE(ini.Has("Orvane_VATBridge", "Upgraded"));
    // Credentials are installation settings and never reach the file.
    EXPECT_EQ(text.find("prodClientId"), std::string::npos);
    EXPECT_EQ(text.find("prod-secret"), std::string::npos);
    EXPECT_STREQ(s_.ClientId, "prodClientId");
    EXPECT_STREQ(s_.ClientSecret, "prod-secret");
}

// Window size, switches, identity, import settings, cell references, values and token data are all
// changed here and must survive a save followed by a fresh load.
TEST_F(SettingsFileTest, SavedRecordLoadsBackTheSame) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    s_.Width = 812;
    s_.Height = 640;
    s_.AutoFetchPenalties = true;
    s_.AutoFetchPayments = false;
    mox_text_copy(s_.VatNumber, "GB123456789");
    s_.VatRegistration = 18000;
    mox_text_copy(s_.UUID, "0f8fad5b-d9cb-469f-a165-70867728950e");
    mox_text_copy(s_.ImportFile, "/home/me/returns/q1.csv");
    s_.ImportFormat = 1;
    mox_text_copy(s_.CellRef[5], "D9");
    s_.Values.Source = 3;
    s_.Values.StartDate = 20000;
    s_.Values.Value[0] = 7;
    for (int i = 5; i < 15; ++i) s_.Values.Value[i] = i * 100.25;
    mox_text_copy(s_.AccessScope, "read:vat write:vat");
    s_.AccessTokenDate = 20100;
    s_.AccessTokenTime = 3240000;
    s_.AccessTokenExpiry = 14400;
    s_.Changed = true;
    ASSERT_TRUE(orvane::SaveSettings(s_));
    // A successful save clears Changed.
    EXPECT_FALSE(s_.Changed);

    // The first load of a new file writes the switch that says the four download keys count.
    Settings first;
    Fresh(first);
    ASSERT_TRUE(orvane::LoadSettings(first));
    // Saving s_ again keeps the switch the first load wrote, so the next load honours the saved
    // download choices.
    ASSERT_TRUE(orvane::SaveSettings(s_));

    Settings back;
    Fresh(back);
    ASSERT_TRUE(orvane::LoadSettings(back));
    EXPECT_TRUE(back.Loaded);
    EXPECT_EQ(back.Width, 812);
    EXPECT_EQ(back.Height, 640);
    EXPECT_TRUE(back.AutoFetchPenalties);
    EXPECT_FALSE(back.AutoFetchPayments);
    EXPECT_TRUE(back.AutoFetchObligations);
    EXPECT_STREQ(back.VatNumber, "GB123456789");
    EXPECT_EQ(back.VatRegistration, 18000);
    EXPECT_STREQ(back.UUID, s_.UUID);
    EXPECT_STREQ(back.ImportFile, s_.ImportFile);
    EXPECT_EQ(back.ImportFormat, 1);
    EXPECT_STREQ(back.CellRef[5], "D9");
    EXPECT_STREQ(back.CellRef[8], "C5");
    EXPECT_EQ(back.Values.Source, 3);
    EXPECT_EQ(back.Values.StartDate, 20000);
    EXPECT_EQ(back.Values.Value[0], 0);  // slot 0 carries nothing
    for (int i = 5; i < 15; ++i) EXPECT_DOUBLE_EQ(back.Values.Value[i], i * 100.25) << i;
    EXPECT_STREQ(back.AccessScope, "read:vat write:vat");
    EXPECT_EQ(back.AccessTokenTime, 3240000);
    EXPECT_EQ(back.AccessTokenExpiry, 14400);
    EXPECT_STREQ(back.Date, s_.Date);
}

// After the file is removed under a loaded record, the save writes a whole file again. The later
// load accepts it and finds both the new VAT number and the Date from the original.
TEST_F(SettingsFileTest, FileRemovedWhileRunningIsSavedWholeAgain) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    Settings loaded;
    Fresh(loaded);
    ASSERT_TRUE(orvane::LoadSettings(loaded));
    mox_text_copy(loaded.VatNumber, "GB999999973");
    ASSERT_EQ(std::remove(path_.c_str()), 0);

    loaded.Changed = true;
    ASSERT_TRUE(orvane::SaveSettings(loaded));
    Settings back;
    Fresh(back);
    ASSERT_TRUE(orvane::LoadSettings(back));
    EXPECT_STREQ(back.VatNumber, "GB999999973");
    EXPECT_STREQ(back.Date, loaded.Date);
}

// A v2.0 file loads as v2.1 with Upgraded set to today, while its Date stays. The save writes the
// new version and the Upgraded key, and a later load reads Upgraded back from the file.
TEST_F(SettingsFileTest, VersionTwoZeroIsUpgraded) {
    WriteFile(path_,
              "[Orvane_VATBridge]\nVersion=v2.0\nApplication=Orvane Bridge\n"
              "Date=12-FEB-2019\nAutoFetch=1\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_STREQ(s_.Version, "v2.1");
    EXPECT_EQ(s_.Upgraded, TodayText());
    EXPECT_STREQ(s_.Date, "12-FEB-2019");
    ASSERT_TRUE(orvane::SaveSettings(s_));
    IniStore ini = FileStore();
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "Version"), "v2.1");
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "Upgraded"), TodayText());
    EXPECT_EQ(ini.Get("Orvane_VATBridge", "Date"), "12-FEB-2019");

    Settings again;
    Fresh(again);
    ASSERT_TRUE(orvane::LoadSettings(again));
    EXPECT_EQ(again.Upgraded, TodayText());
}

// Refused here are the versions v2.2, V2.1 and empty, and an Application that differs in case, in
// name or is empty. Each refusal leaves the file byte for byte as written and the record's lists
// untouched. A missing file is refused too.
TEST_F(SettingsFileTest, ForeignFilesAreRefusedAndLeftUntouched) {
    struct Case {
        const char* version;
        const char* application;
    } cases[] = {
        {"v2.2", "Orvane Bridge"}, {"V2.1", "Orvane Bridge"}, {"", "Orvane Bridge"},
        {"v2.1", "orvane bridge"}, {"v2.0", "Other Bridge"},  {"v2.1", ""},
    };
    for (const Case& c : cases) {
        std::string text = std::string("[Orvane_VATBridge]\nVersion=") + c.version +
                           "\nApplication=" + c.application + "\n[VatPeriods]\nNumHistory=1\n" +
                           "HIST_01=18A1 20000 20090 O 20120 O 0 0.00 0 0.00 0.00 0 ?\n";
        WriteFile(path_, text);
        Settings s;
        Fresh(s);
        // One entry is placed in the list first, so a refused load can be seen to leave the list
        // as it was.
        orvane::AddPeriod(orvane::VatPeriod(), s);
        EXPECT_FALSE(orvane::LoadSettings(s)) << c.version << "/" << c.application;
        EXPECT_EQ(ReadFile(path_), text);
        EXPECT_FALSE(s.Loaded);
        EXPECT_EQ(orvane::CountPeriods(s), 1);  // nothing taken over
    }
    std::filesystem::remove(path_);
    EXPECT_FALSE(orvane::LoadSettings(s_));
}

// Width must parse as a positive number. Zero, a negative value or text keeps the default 500, and
// 99999 is capped at 32767, the largest value of the 16-bit field.
TEST_F(SettingsFileTest, WindowSizeNeedsAPositiveValue) {
    struct Case {
        const char* width;
        std::int16_t expected;
    } cases[] = {{"0", 500}, {"-5", 500}, {"abc", 500}, {"800", 800}, {"99999", 32767}};
    for (const Case& c : cases) {
        WriteSettings(std::string("Width=") + c.width + "\n");
        Settings s;
        Fresh(s);
        ASSERT_TRUE(orvane::LoadSettings(s));
        EXPECT_EQ(s.Width, c.expected) << c.width;
        EXPECT_EQ(s.Height, 200);
    }
}

// With no AutoFetch key, this load ignores the separate keys, so all four read false. AutoFetch=-1
// is appended at the end of the section, keeping the comment and mode 0600. On the next load the
// keys count, so obligations and penalties are on, and the file is not written again.
TEST_F(SettingsFileTest, OldAutoFetchIsWrittenOnceAndHonouredOnTheNextLoad) {
    WriteFile(path_,
              "[Orvane_VATBridge]\nVersion=v2.1\nApplication=Orvane Bridge\n"
              "AutoFetchObligations=1\nAutoFetchPenalties=1\n; mine\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_FALSE(s_.AutoFetchObligations);
    EXPECT_FALSE(s_.AutoFetchLiabilities);
    EXPECT_FALSE(s_.AutoFetchPayments);
    EXPECT_FALSE(s_.AutoFetchPenalties);
    std::string written = ReadFile(path_);
    EXPECT_EQ(written,
              "[Orvane_VATBridge]\nVersion=v2.1\nApplication=Orvane Bridge\n"
              "AutoFetchObligations=1\nAutoFetchPenalties=1\n; mine\nAutoFetch=-1\n");
    EXPECT_EQ(ModeOf(path_), 0600u);

    Settings next;
    Fresh(next);
    ASSERT_TRUE(orvane::LoadSettings(next));
    EXPECT_TRUE(next.AutoFetchObligations);
    EXPECT_FALSE(next.AutoFetchLiabilities);
    EXPECT_TRUE(next.AutoFetchPenalties);
    EXPECT_EQ(ReadFile(path_), written);  // no second write
}

// AutoFetch=1 turns on obligations, liabilities and payments but not penalties, and the key is
// then rewritten as -1.
TEST_F(SettingsFileTest, AutoFetchOneSwitchesOnAllButPenalties) {
    WriteFile(path_, "[Orvane_VATBridge]\nVersion=v2.1\nApplication=Orvane Bridge\nAutoFetch=1\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_TRUE(s_.AutoFetchObligations);
    EXPECT_TRUE(s_.AutoFetchLiabilities);
    EXPECT_TRUE(s_.AutoFetchPayments);
    EXPECT_FALSE(s_.AutoFetchPenalties);
    EXPECT_EQ(FileStore().Get("Orvane_VATBridge", "AutoFetch"), "-1");
}

// The downloads chosen in a new file (the first run's user settings, saved and read back at
// once) are the ones read back then and after a restart.
TEST_F(SettingsFileTest, DownloadChoicesOfANewFileAreReadBack) {
    // Each combination is saved and then read into the same record and into a fresh one, so
    // neither a reload nor a restart loses a choice; AutoFetch stays -1 throughout.
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    EXPECT_EQ(FileStore().Get("Orvane_VATBridge", "AutoFetch"), "-1");
    struct Case {
        bool obligations, liabilities, payments, penalties;
    } cases[] = {{false, true, false, true},
                 {true, false, true, false},
                 {false, false, false, false},
                 {true, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.obligations << c.liabilities << c.payments << c.penalties);
        s_.AutoFetchObligations = c.obligations;
        s_.AutoFetchLiabilities = c.liabilities;
        s_.AutoFetchPayments = c.payments;
        s_.AutoFetchPenalties = c.penalties;
        ASSERT_TRUE(orvane::SaveSettings(s_));
        EXPECT_EQ(FileStore().Get("Orvane_VATBridge", "AutoFetch"), "-1");
        Settings restart;
        Fresh(restart);
        for (Settings* read : {&s_, &restart}) {
            ASSERT_TRUE(orvane::LoadSettings(*read));
            EXPECT_EQ(read->AutoFetchObligations, c.obligations);
            EXPECT_EQ(read->AutoFetchLiabilities, c.liabilities);
            EXPECT_EQ(read->AutoFetchPayments, c.payments);
            EXPECT_EQ(read->AutoFetchPenalties, c.penalties);
        }
    }
}

// Switches set by hand are read into the globals and the record. The sandbox switch also selects
// the sandbox URL and client id, and a save keeps every hand-set line and the comment.
TEST_F(SettingsFileTest, HandSetSwitchesAreReadAndKept) {
    WriteSettings("UsingSandbox=1\nFullLogging=1\nDisableV3AntiFraud=1\nBypassE19210=1\n; note\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_TRUE(orvane::UsingSandbox);
    EXPECT_TRUE(orvane::FullLogging);
    EXPECT_FALSE(s_.V3AntiFraud);
    EXPECT_TRUE(s_.BypassE19210);
    EXPECT_STREQ(s_.URL, "127.0.0.1:8443");
    EXPECT_STREQ(s_.ClientId, "sandClientId");
    ASSERT_TRUE(orvane::SaveSettings(s_));
    std::string text = ReadFile(path_);
    for (const char* kept : {"UsingSandbox=1", "FullLogging=1", "DisableV3AntiFraud=1",
                             "BypassE19210=1", "; note", "Application=Orvane Bridge"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
    EXPECT_EQ(FileStore().Get("Orvane_VATBridge", "URL"), "127.0.0.1:8443");
}

// Each value is 250 characters. Plain values are first cut by a read buffer to 201 characters and
// then to their own field, so the VAT number keeps 23, the UUID 39 and the cell reference 21.
TEST_F(SettingsFileTest, LongValuesAreCutToTheReadBufferAndTheirFields) {
    std::string longText(250, 'x');
    WriteSettings("VatNumber=" + longText + "\nUUID=" + longText + "\n",
                  "[CSV]\nImportFile=" + longText + "\nVATonSales=" + longText +
                      "\n[HMRC]\nAccessScope=" + longText + "\nAccessToken=" + longText + "\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_EQ(std::string(s_.ImportFile), longText.substr(0, 201));
    EXPECT_EQ(std::string(s_.AccessScope), longText.substr(0, 201));
    EXPECT_EQ(std::string(s_.VatNumber), longText.substr(0, 23));
    EXPECT_EQ(std::string(s_.UUID), longText.substr(0, 39));
    EXPECT_EQ(std::string(s_.CellRef[5]), longText.substr(0, 21));
    // A protected key is read whole and cut only to its field.
    EXPECT_EQ(std::string(s_.AccessToken), longText.substr(0, 203));
}

// Keys missing from the file read as empty or zero, not as the record's defaults. Value_0 is
// ignored even when present, and the Value_ texts go through ParseAmount, so "(12.5)" gives 12.5.
TEST_F(SettingsFileTest, MissingKeysReadAsEmptyOrZero) {
    WriteSettings("", "[Values]\nValue_0=7.00\nValue_5=1,234.56\nValue_9=(12.5)\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_EQ(s_.ImportFormat, 0);
    EXPECT_STREQ(s_.ImportFile, "");
    EXPECT_STREQ(s_.CellRef[5], "");
    EXPECT_EQ(s_.Values.Value[0], 0);
    EXPECT_DOUBLE_EQ(s_.Values.Value[5], 1234.56);
    EXPECT_DOUBLE_EQ(s_.Values.Value[9], 12.5);
    EXPECT_EQ(s_.Values.Value[6], 0);
    EXPECT_STREQ(s_.Upgraded, "");
}

// 150 filed obligations are added in start order. Only the latest 99, K51 to K149, are saved as
// HIST_01 to HIST_99, oldest first.
TEST_F(SettingsFileTest, OnlyTheLatest99PeriodsAreSaved) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    for (int i = 0; i < 150; ++i) {
        orvane::VatPeriod e;
        e.Kind = 'O';
        e.Status = 'F';
        e.Start = 15000 + i * 91;
        e.End = e.Start + 90;
        mox_text_copy(e.PeriodKey, "K" + std::to_string(i));
        orvane::AddPeriod(e, s_);
    }
    ASSERT_TRUE(orvane::SaveSettings(s_));
    IniStore ini = FileStore();
    EXPECT_EQ(ini.Get("VatPeriods", "NumHistory"), "99");
    EXPECT_EQ(ini.Get("VatPeriods", "HIST_01").substr(0, 4), "K51 ");
    EXPECT_EQ(ini.Get("VatPeriods", "HIST_99").substr(0, 5), "K149 ");
    EXPECT_FALSE(ini.Has("VatPeriods", "HIST_100"));

    Settings back;
    Fresh(back);
    ASSERT_TRUE(orvane::LoadSettings(back));
    // Loading the history stamps the periods download date with today and marks the record
    // changed, as AddPeriod does.
    EXPECT_EQ(orvane::CountPeriods(back), 99);
    std::vector<std::string> texts;
    EXPECT_EQ(orvane::ListFiledPeriods(texts, back), 99);
    EXPECT_EQ(back.Periods->Start, 15000 + 51 * 91);
    EXPECT_EQ(back.PeriodsDownloadDate, Today());
    EXPECT_TRUE(back.Changed);
}

// NumHistory is 4, so HIST_01 and HIST_04 are read, the empty HIST_02 and the missing HIST_03 add
// nothing, and HIST_05 lies beyond the count. PEN_02 has too few quotes and is dropped, leaving
// two penalties with a maximum level of 1.
TEST_F(SettingsFileTest, StaleAndDamagedHistoryLinesAreIgnored) {
    WriteSettings("",
                  "[VatPeriods]\nNumHistory=4\nDownloadDate=19000\n"
                  "HIST_01=18A1 20000 20090 O 20120 F 20100 0.00 0 0.00 0.00 0 ?\n"
                  "HIST_02=\n"
                  "HIST_04=? 20000 20089 L 0 ? 0 0.00 0 50.00 25.00 20130 VAT Return Charge\n"
                  "HIST_05=18A2 20091 20180 O 20211 O 0 0.00 0 0.00 0.00 0 ?\n"
                  "[VatPenalties]\nNumHistory=3\nDownloadDate=19001\n"
                  "PEN_01=0 \"totalisations\" \"\" 0\n"
                  "PEN_02=1 \"broken\n"
                  "PEN_03=1 \"penaltyChargeReference\" \"XE00001\" 1\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    // Marker first, then the liability before the obligation of its day; the stale fifth line
    // and the empty and missing lines add nothing.
    std::string kinds;
    for (const orvane::VatPeriod* p = s_.Periods; p != nullptr; p = p->Next) kinds += p->Kind;
    EXPECT_EQ(kinds, "1LO");
    EXPECT_EQ(orvane::CountPenalties(s_), 2);
    EXPECT_EQ(s_.PenaltyMaxLevel, 1);
    EXPECT_STREQ(s_.Penalties->Next->Value, "XE00001");
    EXPECT_EQ(s_.PenaltiesDownloadDate, Today());

    // After the save, the counts match the current lists: three periods, the marker included.
    // PEN_02 now holds what was the third line, and keys beyond the new counts stay in the file.
    ASSERT_TRUE(orvane::SaveSettings(s_));
    IniStore ini = FileStore();
    EXPECT_EQ(ini.Get("VatPeriods", "NumHistory"), "3");
    EXPECT_EQ(ini.Get("VatPeriods", "HIST_01"), "? 0 0 1 0 ? 0 0.00 0 0.00 0.00 0 ?");
    EXPECT_TRUE(ini.Has("VatPeriods", "HIST_05"));  // stale, untouched
    EXPECT_EQ(ini.Get("VatPenalties", "PEN_02"), "1 \"penaltyChargeReference\" \"XE00001\" 1");
    EXPECT_TRUE(ini.Has("VatPenalties", "PEN_03"));  // stale, untouched

    // A second load replaces the lists instead of adding to them.
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_EQ(orvane::CountPeriods(s_), 3);
    EXPECT_EQ(orvane::CountPenalties(s_), 2);
}

// Penalties keep the first 99 in the order they were added. The 99th is n98, whose level is 98 % 4
// = 2, and it is written as PEN_99.
TEST_F(SettingsFileTest, OnlyTheFirst99PenaltiesAreSaved) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    for (int i = 0; i < 120; ++i) {
        orvane::AddPenalty(i % 4, ("n" + std::to_string(i)).c_str(), "v", false, s_);
    }
    ASSERT_TRUE(orvane::SaveSettings(s_));
    IniStore ini = FileStore();
    EXPECT_EQ(ini.Get("VatPenalties", "NumHistory"), "99");
    EXPECT_EQ(ini.Get("VatPenalties", "PEN_99"), "2 \"n98\" \"v\" 0");
    EXPECT_FALSE(ini.Has("VatPenalties", "PEN_100"));
}

// The access code and both tokens appear in the file only in protected form starting with "ENC1:",
// and the key file gets mode 0600. After ForgetProtectionKey, a load still restores the plain
// texts using the key file.
TEST_F(SettingsFileTest, TokensAreStoredProtectedAndReadBack) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    mox_text_copy(s_.AccessCode, "code-0123456789abcdef");
    mox_text_copy(s_.AccessToken, "access-token-" + std::string(180, 'a'));
    mox_text_copy(s_.RefreshToken, "refresh-token-9876");
    ASSERT_TRUE(orvane::SaveSettings(s_));

    std::string text = ReadFile(path_);
    EXPECT_EQ(text.find("code-0123"), std::string::npos);
    EXPECT_EQ(text.find("access-token"), std::string::npos);
    EXPECT_EQ(text.find("refresh-token"), std::string::npos);
    IniStore ini = FileStore();
    EXPECT_EQ(ini.GetFull("HMRC", "AccessToken").rfind("ENC1:", 0), 0u);
    std::string keyFile = Path("config/orvane-bridge/protect.key");
    EXPECT_EQ(ModeOf(keyFile), 0600u);

    Settings back;
    Fresh(back);
    orvane::ForgetProtectionKey();
    ASSERT_TRUE(orvane::LoadSettings(back));
    EXPECT_STREQ(back.AccessCode, s_.AccessCode);
    EXPECT_STREQ(back.AccessToken, s_.AccessToken);
    EXPECT_STREQ(back.RefreshToken, s_.RefreshToken);
}

// Tokens stored without the ENC1: marker still load as plain text, and the next save stores them
// protected.
TEST_F(SettingsFileTest, PlainTokensOfOlderFilesStillLoad) {
    WriteSettings("", "[HMRC]\nAccessToken=plain-access\nRefreshToken=plain-refresh\n");
    ASSERT_TRUE(orvane::LoadSettings(s_));
    EXPECT_STREQ(s_.AccessToken, "plain-access");
    EXPECT_STREQ(s_.RefreshToken, "plain-refresh");
    ASSERT_TRUE(orvane::SaveSettings(s_));
    EXPECT_EQ(ReadFile(path_).find("plain-access"), std::string::npos);
}

// A protected value opens only under its own key name. Copied to RefreshToken it reads as empty,
// as does a malformed value under AccessCode, while the untouched AccessToken still opens.
TEST_F(SettingsFileTest, TokensThatCannotBeOpenedReadAsEmpty) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    mox_text_copy(s_.AccessToken, "secret-access");
    mox_text_copy(s_.RefreshToken, "secret-refresh");
    ASSERT_TRUE(orvane::SaveSettings(s_));

    // A protected value moved to another key does not open there.
    IniStore ini = FileStore();
    ini.Set("HMRC", "RefreshToken", ini.GetFull("HMRC", "AccessToken"));
    ini.Set("HMRC", "AccessCode", "ENC1:not base64 at all!");
    ASSERT_EQ(ini.SaveFile(path_), 0);
    Settings moved;
    Fresh(moved);
    ASSERT_TRUE(orvane::LoadSettings(moved));
    EXPECT_STREQ(moved.AccessToken, "secret-access");
    EXPECT_STREQ(moved.RefreshToken, "");
    EXPECT_STREQ(moved.AccessCode, "");
    // The marker alone holds nothing.
    std::string plain = "x";
    EXPECT_FALSE(orvane::UnprotectValue("AccessCode", "ENC1:", &plain));
    EXPECT_EQ(plain, "");

    // Another user's key (here: a new key) opens nothing; the user authorises again.
    std::filesystem::remove(Path("config/orvane-bridge/protect.key"));
    orvane::ForgetProtectionKey();
    Settings lost;
    Fresh(lost);
    ASSERT_TRUE(orvane::LoadSettings(lost));
    EXPECT_STREQ(lost.AccessToken, "");
    // The log names the token that failed but contains none of the secret text.
    std::string log = ReadFile(Path(orvane::ApplicationLogFileName()));
    EXPECT_NE(log.find("The stored AccessToken cannot be read"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// Once the key file is readable by others, stored tokens load as empty. A save then writes an
// empty AccessToken instead of the plain text and logs that tokens are not stored.
TEST_F(SettingsFileTest, KeyFileOpenToOthersIsRefused) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    std::string keyFile = Path("config/orvane-bridge/protect.key");
    mox_text_copy(s_.AccessToken, "secret-access");
    ASSERT_TRUE(orvane::SaveSettings(s_));
    ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
    orvane::ForgetProtectionKey();

    Settings back;
    Fresh(back);
    ASSERT_TRUE(orvane::LoadSettings(back));
    EXPECT_STREQ(back.AccessToken, "");
    // Nor is anything stored in the clear under a key that others can read.
    ASSERT_TRUE(orvane::SaveSettings(s_));
    EXPECT_EQ(FileStore().GetFull("HMRC", "AccessToken"), "");
    EXPECT_EQ(ReadFile(path_).find("secret-access"), std::string::npos);
    std::string log = ReadFile(Path(orvane::ApplicationLogFileName()));
    EXPECT_NE(log.find("Tokens are not stored"), std::string::npos);
}

// A key file owned by another user makes both opening and protecting fail, with empty output and a
// reason. A key file replaced by a symbolic link is refused as well.
TEST_F(SettingsFileTest, KeyFileOfAnotherOwnerOrALinkIsRefused) {
    std::string folder = orvane::UserConfigFolder(true);
    ASSERT_FALSE(folder.empty());
    std::string keyFile = folder + "/protect.key";
    std::string stored;
    ASSERT_TRUE(orvane::ProtectValue("AccessToken", "tok", &stored));
    orvane::ForgetProtectionKey();

    // Changing the owner needs root, so this part runs only then, and ownership is given back
    // afterwards.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(keyFile.c_str(), 12345, 12345), 0);
        std::string plain = "x";
        EXPECT_FALSE(orvane::UnprotectValue("AccessToken", stored, &plain));
        EXPECT_EQ(plain, "");
        std::string why;
        std::string refused = "x";
        EXPECT_FALSE(orvane::ProtectValue("AccessToken", "tok", &refused, &why));
        EXPECT_EQ(refused, "");
        EXPECT_NE(why.find("not a file of this user"), std::string::npos);
        ASSERT_EQ(::chown(keyFile.c_str(), 0, 0), 0);
    }

    std::filesystem::rename(keyFile, folder + "/elsewhere.key");
    std::filesystem::create_symlink(folder + "/elsewhere.key", keyFile);
    std::string plain;
    EXPECT_FALSE(orvane::UnprotectValue("AccessToken", stored, &plain));
}

// A child gets a file-size limit equal to the old file's size, so the save of a file grown by 99
// periods cannot be written whole. The child exits 0 only if the save failed, Changed stayed set
// and the failure message was shown. The parent then checks the old file is unchanged and the
// failure is in the log.
TEST_F(SettingsFileTest, FailedSaveKeepsTheOldFileAndSaysSo) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    std::string before = ReadFile(path_);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        for (int i = 0; i < 99; ++i) {
            orvane::VatPeriod e;
            e.Kind = 'O';
            e.Start = i;
            orvane::AddPeriod(e, s_);
        }
        std::string log = orvane::ApplicationLogFileName();
        orvane::LogLine("before");
        rlimit limit{static_cast<rlim_t>(before.size()), static_cast<rlim_t>(before.size())};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool saved = orvane::SaveSettings(s_);
        bool ok = !saved && s_.Changed && !ui_.Shown().empty() &&
                  ui_.Shown().back().find("Failed to save settings file") != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_NE(ReadFile(Path(orvane::ApplicationLogFileName())).find("Failed to save settings file"),
              std::string::npos);
}

// A process killed at any moment of a save leaves the old or the new file, never a torn one.
TEST_F(SettingsFileTest, KilledWhileSavingNeverLeavesATornFile) {
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));
    // The two copies are filled with different marked values, so their saved texts differ and any
    // mix of the two would match neither.
    Settings a = s_;
    Settings b = s_;
    orvane_test::FillMarked(a, 'A');
    orvane_test::FillMarked(b, 'B');
    ASSERT_TRUE(orvane::SaveSettings(a));
    const std::string textA = ReadFile(path_);
    ASSERT_TRUE(orvane::SaveSettings(b));
    const std::string textB = ReadFile(path_);
    ASSERT_NE(textA, textB);

    // A fixed seed keeps the kill times repeatable. Each round a child saves a and b in turn
    // without end and is killed within 20 ms, and the file must then equal one of the two complete
    // texts.
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) orvane::SaveSettings(i % 2 == 0 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::string text = ReadFile(path_);
        ASSERT_TRUE(text == textA || text == textB) << "round " << round << ": " << text.size();
    }
}

// A backup is named after the settings file plus the day as YYYY-MM-DD, copies its content and has
// mode 0600. With no settings file nothing is made, and a second backup on the same day replaces
// that day's copy instead of adding another.
TEST_F(SettingsFileTest, BackupIsADatedPrivateCopy) {
    auto copies = [this] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("Orvane_VATBridge.ini_", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    orvane::BackupSettings(path_.c_str());  // no file: nothing
    EXPECT_TRUE(copies().empty());
    ASSERT_TRUE(orvane::CreateSettingsFile(s_));

    struct Case {
        DayNumber day;
        const char* name;
    } cases[] = {
        {MakeDayNumber(2026, 3, 5), "Orvane_VATBridge.ini_2026-03-05"},
        {MakeDayNumber(2026, 11, 9), "Orvane_VATBridge.ini_2026-11-09"},
        {MakeDayNumber(2027, 1, 31), "Orvane_VATBridge.ini_2027-01-31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // FixedClock sets the day BackupSettings sees for the scope of this object.
        orvane_test::FixedClock clock(c.day, orvane_test::FixedClock::At(12, 0));
        orvane::BackupSettings(path_.c_str());
        const std::string copy = Path(c.name);
        EXPECT_EQ(ReadFile(copy), ReadFile(path_));
        EXPECT_EQ(ModeOf(copy), 0600u);
    }

    // A copy of the same day is replaced.
    mox_text_copy(s_.VatNumber, "GB999");
    ASSERT_TRUE(orvane::SaveSettings(s_));
    {
        orvane_test::FixedClock clock(MakeDayNumber(2026, 3, 5),
                                      orvane_test::FixedClock::At(12, 0));
        orvane::BackupSettings(path_.c_str());
    }
    EXPECT_EQ(ReadFile(Path("Orvane_VATBridge.ini_2026-03-05")), ReadFile(path_));
    EXPECT_EQ(copies(), (std::vector<std::string>{"Orvane_VATBridge.ini_2026-03-05",
                                                  "Orvane_VATBridge.ini_2026-11-09",
                                                  "Orvane_VATBridge.ini_2027-01-31"}));
}

// An existing program folder gets the file beside the program. A folder that does not exist sends
// it to the user's config folder, which is created. A folder whose path is too long for the limit
// of 204 is refused with an empty path and a message naming 203 characters.
TEST_F(SettingsFileTest, SettingsPathIsBesideTheProgramOrWithTheUser) {
    std::string path;
    std::string message;
    ASSERT_TRUE(orvane::DecideSettingsPath(folder_ + "/", 204, &path, &message));
    EXPECT_EQ(path, folder_ + "/Orvane_VATBridge.ini");

    ASSERT_TRUE(orvane::DecideSettingsPath("/no/such/program/folder", 204, &path, &message));
    EXPECT_EQ(path, folder_ + "/config/orvane-bridge/Orvane_VATBridge.ini");
    EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/config/orvane-bridge"));

    std::string deep = folder_;
    while (deep.size() < 200) {
        deep += "/deeper";
        std::filesystem::create_directory(deep);
    }
    EXPECT_FALSE(orvane::DecideSettingsPath(deep, 204, &path, &message));
    EXPECT_EQ(path, "");
    EXPECT_NE(message.find("longer than 203 characters"), std::string::npos);
}

TEST_F(SettingsFileTest, UserFolderTooDeepIsRefused) {
    std::string deep = folder_;
    while (deep.size() < 210) deep += "/xxxxxxxxxx";
    ::setenv("XDG_CONFIG_HOME", deep.c_str(), 1);
    std::string path;
    std::string message;
    EXPECT_FALSE(orvane::DecideSettingsPath("/no/such/folder", 204, &path, &message));
    EXPECT_FALSE(message.empty());
}

// With no installation file the defaults give both hosts and empty credentials. A file overrides
// only the keys it holds, so the production host keeps its default. SetInstallation and
// SelectEnvironment then copy the chosen host and credentials into the record.
TEST_F(SettingsFileTest, InstallationSettingsComeFromTheFileOrTheDefaults) {
    orvane::InstallSettings install;
    ASSERT_TRUE(orvane::ReadInstallSettings(folder_, &install));
    EXPECT_EQ(install.Production.Host, "api.service.hmrc.gov.uk");
    EXPECT_EQ(install.Sandbox.Host, "test-api.service.hmrc.gov.uk");
    EXPECT_EQ(install.Production.ClientId, "");
    EXPECT_EQ(install.Sandbox.ClientSecret, "");
    EXPECT_EQ(install.CAFile, "");
    EXPECT_FALSE(install.SupportContact.empty());

    WriteFile(Path("Orvane_Install.ini"),
              "[Sandbox]\nHost=localhost:8443\nClientId=abcdefghijklmnopqrstuvwxyz12\n"
              "ClientSecret=0f8fad5b-d9cb-469f-a165-70867728950e\n"
              "[Install]\nSupportContact=help@example.com\nCAFile=/etc/orvane/roots.pem\n");
    ASSERT_TRUE(orvane::ReadInstallSettings(folder_, &install));
    EXPECT_EQ(install.Production.Host, "api.service.hmrc.gov.uk");  // not in the file
    EXPECT_EQ(install.Sandbox.Host, "localhost:8443");
    EXPECT_EQ(install.Sandbox.ClientId, "abcdefghijklmnopqrstuvwxyz12");
    EXPECT_EQ(install.Sandbox.ClientSecret, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(install.SupportContact, "help@example.com");
    EXPECT_EQ(install.CAFile, "/etc/orvane/roots.pem");

    orvane::SetInstallation(install);
    orvane::SelectEnvironment(s_, true);
    EXPECT_STREQ(s_.URL, "localhost:8443");
    EXPECT_STREQ(s_.ClientId, "abcdefghijklmnopqrstuvwxyz12");
    orvane::SelectEnvironment(s_, false);
    EXPECT_STREQ(s_.URL, "api.service.hmrc.gov.uk");
    EXPECT_STREQ(s_.ClientSecret, "");

    // A directory in place of the installation file cannot be read, so ReadInstallSettings fails,
    // while a missing file is not an error.
    std::filesystem::create_directory(Path("unreadable"));
    std::filesystem::create_directory(Path("unreadable/Orvane_Install.ini"));
    EXPECT_FALSE(orvane::ReadInstallSettings(Path("unreadable"), &install));
}

}  // namespace
