// The one settings-and-state record of the program and its settings file
// "Orvane_VATBridge.ini": configuration, the selected environment's API host and client
// credentials, the HMRC tokens, the period history, the penalty lists and the figures of the
// return being prepared.
//
// Every operation works on the process-wide record by default (GlobalSettings()); tests and
// tools may pass a record of their own. The record is touched by the GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// The figures of the return being prepared. Slot n + 4 of Value holds box n of the return
// (n = 1 .. 9); slot 14 holds box 8 minus box 9; slots 0 .. 4 stay 0.
struct VatReturnValues {
    std::int32_t Source = 0;  // 0 manual, 1 previous return, 2 command line, 3 imported file
    std::int32_t Date = 0;    // DayNumber the figures were loaded
    std::int32_t StartDate = 0;
    std::int32_t EndDate = 0;
    std::int32_t DueDate = 0;
    std::int32_t SentDate = 0;
    double Value[15] = {};
};

// One entry of the period history. Next and Tag come first, as in PenaltyRecord, so that a
// display row may point at either and tell them apart by Tag.
struct VatPeriod {
    VatPeriod* Next = nullptr;
    char Tag = 0;   // 'V' once in the list
    char Kind = 0;  // 'O' obligation, 'L' liability, 'P' payment, '1' penalties marker
    char PeriodKey[6] = {};
    std::int32_t Start = 0;  // the sort key: period start, tax period start or payment date
    std::int32_t End = 0;
    char Status = 0;  // obligations: 'O' open, 'F' fulfilled
    std::int32_t Due = 0;
    std::int32_t Received = 0;
    double Amount = 0;
    std::int32_t PaymentDate = 0;
    char Type[36] = {};
    double OriginalAmount = 0;
    double OutstandingAmount = 0;
    std::int32_t LiabilityDue = 0;
};

// One element of a flattened JSON reply.
struct PenaltyRecord {
    PenaltyRecord* Next = nullptr;
    char Tag = 0;         // 'P' in Penalties, 'Q' in PenaltyDetails
    bool Closes = false;  // the element was the last of its object or array
    std::int32_t Level = 0;
    char Name[36] = {};
    char Value[36] = {};
};

// The fields of the settings-and-state record (see Settings). Texts are zero-terminated and
// filled only through mox_text_copy; dates are DayNumbers, 0 meaning no date.
struct SettingsFields {
    char SettingsPath[204] = {};
    bool Loaded = false;   // the settings came from an existing file
    bool Changed = false;  // a stored field changed since the last save
    char Version[22] = {};
    char Application[204] = {};
    char Date[22] = {};
    char Upgraded[22] = {};
    char URL[204] = {};  // API host of the selected environment, may carry ":port"
    char ClientId[204] = {};
    char ClientSecret[204] = {};
    std::int16_t Width = 0;
    std::int16_t Height = 0;
    bool AutoFetchObligations = false;
    bool AutoFetchLiabilities = false;
    bool AutoFetchPayments = false;
    bool AutoFetchPenalties = false;
    bool V3AntiFraud = false;
    bool BypassE19210 = false;
    std::int32_t ImportFormat = 0;
    char ImportFile[204] = {};
    char CellRef[15][22] = {};
    char AccessCode[206] = {};
    std::int32_t AccessCodeDate = 0;
    char AccessToken[204] = {};
    char AccessScope[204] = {};
    std::int32_t AccessTokenDate = 0;
    std::int32_t AccessTokenTime = 0;
    std::int32_t AccessTokenExpiry = 0;
    char RefreshToken[204] = {};
    std::int32_t RefreshTokenDate = 0;
    char UUID[40] = {};
    char VatNumber[24] = {};
    std::int32_t VatRegistration = 0;
    std::int32_t PeriodsDownloadDate = 0;
    VatPeriod* Periods = nullptr;
    std::int32_t PenaltiesDownloadDate = 0;
    std::int32_t PenaltyMaxLevel = 0;
    PenaltyRecord* Penalties = nullptr;
    std::int32_t DetailMaxLevel = 0;
    PenaltyRecord* PenaltyDetails = nullptr;
    VatReturnValues Values;
};

// The settings-and-state record. It owns its three lists: copying the record copies them,
// destroying it frees them.
struct Settings : SettingsFields {
    Settings() = default;
    Settings(const Settings& other);
    Settings& operator=(const Settings& other);
    ~Settings();
};

// The record of the process.
Settings& GlobalSettings();

// Process-wide switches set from the settings file ("UsingSandbox", "FullLogging").
extern bool UsingSandbox;
extern bool FullLogging;

// The settings file name, beside the program (or in the user's configuration folder).
inline constexpr const char* kSettingsFileName = "Orvane_VATBridge.ini";

// Fills the defaults and decides SettingsPath from the program's folder. Returns false, with
// SettingsPath left empty and the reason shown through ShowMessage, when no usable path fits.
bool SetDefaults(Settings& s = GlobalSettings());

// Writes a new settings file at SettingsPath (replacing any file there) with the three keys
// of its creation and every stored key; selects the production environment; Loaded = false.
// Returns false when the file could not be written (the failure is logged and shown).
bool CreateSettingsFile(Settings& s = GlobalSettings());

// Reads the settings file at SettingsPath into the record, replacing the lists. False when the
// file is not a settings file of this program (unknown version or another application name)
// or cannot be read; the file is then left untouched. On true, Loaded is set.
bool LoadSettings(Settings& s = GlobalSettings());

// Writes every stored key into the settings file as one atomic replacement: the file on disk
// is either the old or the new one. Clears Changed and returns true when the new file is in
// place; on failure the reason is logged and shown, and Changed stays set.
bool SaveSettings(Settings& s = GlobalSettings());

// Copies the file at path to path + "_YYYY-NN-DD" (today), replacing a copy of the same day;
// nothing when the file does not exist. The copy is private to the user (mode 0600).
void BackupSettings(const char* path);

// The one text-to-amount conversion: leading blanks and one leading minus, then digits with
// an optional decimal point up to the first blank; other characters are skipped.
// "1,234.56" gives 1234.56, "(5.00)" gives 5, "12.3.4" gives 12.34.
double ParseAmount(const char* text);

// Copies the selected environment's host and client credentials (installation settings) into
// URL, ClientId and ClientSecret.
void SelectEnvironment(Settings& s, bool sandbox);

}  // namespace orvane
