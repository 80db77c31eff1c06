/*
 * Loads, saves and backs up the program's settings file, and deep-copies the three linked lists of
 * the Settings record. Each write goes through an IniStore: WriteAll sets every stored key and
 * WriteStore replaces the file with mode 0600. SaveSettings first loads the existing file into
 * that store, so keys the program never writes are kept. LoadSettings checks the file's version
 * and application name before it changes the record, then fills the fields, the lists and the two
 * process-wide switches. The three HMRC tokens pass through ProtectValue on the way out and
 * UnprotectValue on the way in, and amounts come back through ParseAmount.
 */
#include "settings/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "mox/date.h"
#include "mox/error.h"
#include "mox/file.h"
#include "mox/mem.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/atomic_file.h"
#include "settings/ini_store.h"
#include "settings/install.h"
#include "settings/periods.h"
#include "settings/protect.h"
#include "settings/settings_path.h"

namespace orvane {

// LoadSettings sets these from "UsingSandbox" and "FullLogging" in the main section. WriteAll
// never writes them, so they change only when the file itself is edited.
bool UsingSandbox = false;
bool FullLogging = false;

namespace {

// These are the section names of the settings file. The main section also holds Version and
// Application, the two keys LoadSettings checks before it accepts a file.
constexpr const char* kMain = "Orvane_VATBridge";
constexpr const char* kPeriods = "VatPeriods";
constexpr const char* kPenalties = "VatPenalties";
constexpr const char* kCsv = "CSV";
constexpr const char* kValues = "Values";
constexpr const char* kHmrc = "HMRC";

// History keys are numbered with "%02d", so a limit of 99 keeps them at two digits, HIST_01 to
// HIST_99.
constexpr int kMaxLines = 99;
// "NumHistory" is only ever written up to 99; a hand-edited count is still honoured, but
// within reason.
constexpr int kMaxReadLines = 9999;

constexpr const char* kDatePicture = "DD-MMM-YYYY";

// Maps a CellRef slot to its key in the CSV section. The slots are the four that SetDefaults fills
// (5, 8, 10 and 11). WriteAll and LoadSettings both walk this one table, so writing and reading
// stay in step.
struct CellKey {
    int slot;
    const char* key;
};
constexpr CellKey kCellKeys[] = {
    {5, "VATonSales"}, {8, "VATreclaimed"}, {10, "ValueofAllSales"}, {11, "ValueofAllPurchases"}};

// Deep copy of a singly linked list. Each node is copied with placement new into memory from
// mox_mem_grab. The copy's Next is cleared because T(*p) also copied the source's pointer. link
// always points at the slot (head or the last copy's Next) that the next copy must fill, so the
// order is kept. A null source gives null.
template <typename T>
T* CopyList(const T* source) {
    T* head = nullptr;
    T** link = &head;
    for (const T* p = source; p != nullptr; p = p->Next) {
        *link = new (mox_mem_grab(sizeof(T))) T(*p);
        (*link)->Next = nullptr;
        link = &(*link)->Next;
    }
    return head;
}

std::string ErrorText(int error) {
    char text[MOX_ERROR_TEXT_SIZE];
    mox_error_text(text, error);
    // The library's text starts with the time "HH:MM"; a message wants the words alone.
    std::string_view words(text);
    // For "12:34 No such file" the result is "No such file". The check for ':' at index 2 keeps a
    // text that does not start with a time whole.
    if (words.size() >= 5 && words[2] == ':') words.remove_prefix(5);
    while (!words.empty() && words.front() == ' ') words.remove_prefix(1);
    return std::string(words);
}

// A failed write of the settings file is both logged and shown: the user would otherwise
// believe the new settings were kept.
void ReportWriteFailure(const Settings& s, int error) {
    std::string message =
        std::string("Failed to save settings file ") + s.SettingsPath + ", " + ErrorText(error);
    LogLine(message);
    ShowMessage(message, true);
}

void WriteBool(IniStore& ini, const char* section, const char* key, bool value) {
    ini.Set(section, key, value ? "1" : "0");
}

void WriteAmount(IniStore& ini, const char* section, const char* key, double value) {
    char buffer[64];
    // The value is rounded to two places, so 1234.5 becomes "1234.50". A value too long for 64
    // characters, or a format error, is written as "0.00" rather than as a cut-off number.
    int n = std::snprintf(buffer, sizeof buffer, "%.2lf", value);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        std::snprintf(buffer, sizeof buffer, "%.2lf", 0.0);
    }
    ini.Set(section, key, buffer);
}

// Tokens are written only in protected form; when that is impossible the key is written
// empty (the user then authorises again) rather than in the clear.
void WriteProtected(IniStore& ini, const char* key, const char* value, bool* reported) {
    std::string stored;
    std::string why;
    // reported is shared by the three calls of one WriteAll, so a failure is logged once, not
    // three times. stored is empty whenever ProtectValue fails, so the key is still set, only to
    // empty.
    if (!ProtectValue(key, value, &stored, &why) && !*reported) {
        LogLine("Tokens are not stored, they cannot be protected: " + why);
        *reported = true;
    }
    ini.Set(kHmrc, key, stored);
}

template <std::size_t N>
void ReadProtected(const IniStore& ini, const char* key, char (&field)[N]) {
    std::string plain;
    // A protected value that cannot be opened leaves plain empty, so the field is cleared and the
    // user must authorise again. A value without the marker passes through as the token itself.
    if (!UnprotectValue(key, ini.GetFull(kHmrc, key), &plain)) {
        LogLine(std::string("The stored ") + key + " cannot be read; authorise again");
    }
    mox_text_copy(field, plain);
}

template <std::size_t N>
void ReadText(const IniStore& ini, const char* section, const char* key, char (&field)[N]) {
    mox_text_copy(field, ini.Get(section, key));
}

// Sets every key the program stores. The ini holds the file on disk from SaveSettings, or starts
// empty from CreateSettingsFile. Upgraded and Version are written only once Upgraded holds a date.
void WriteAll(IniStore& ini, Settings& s) {
    ini.Set(kMain, "URL", s.URL);
    if (s.Upgraded[0] > 0) {
        ini.Set(kMain, "Upgraded", s.Upgraded);
        ini.Set(kMain, "Version", s.Version);
    }
    ini.SetInt(kMain, "Width", s.Width);
    ini.SetInt(kMain, "Height", s.Height);
    WriteBool(ini, kMain, "AutoFetchObligations", s.AutoFetchObligations);
    WriteBool(ini, kMain, "AutoFetchLiabilities", s.AutoFetchLiabilities);
    WriteBool(ini, kMain, "AutoFetchPayments", s.AutoFetchPayments);
    WriteBool(ini, kMain, "AutoFetchPenalties", s.AutoFetchPenalties);
    // The marker goes with the four switches: without it the next load would take the file
    // for one written before them and drop the choices just saved.
    ini.Set(kMain, "AutoFetch", "-1");
    ini.Set(kMain, "VatNumber", s.VatNumber);
    ini.SetInt(kMain, "VatRegistration", s.VatRegistration);
    ini.Set(kMain, "UUID", s.UUID);

    char key[24];
    int count = CountPeriods(s);
    // Only the last 99 periods in list order are written. With 120 periods, skip is 21 and
    // NumHistory is 99: the first 21 entries are passed over and the rest become HIST_01 to
    // HIST_99.
    int skip = count > kMaxLines ? count - kMaxLines : 0;
    ini.SetInt(kPeriods, "NumHistory", count - skip);
    ini.SetInt(kPeriods, "DownloadDate", s.PeriodsDownloadDate);
    int line = 0;
    for (VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (skip > 0) {
            --skip;
            continue;
        }
        std::snprintf(key, sizeof key, "HIST_%02d", ++line);
        ini.Set(kPeriods, key, FormatPeriodLine(*p));
    }

    count = CountPenalties(s);
    ini.SetInt(kPenalties, "NumHistory", count > kMaxLines ? kMaxLines : count);
    ini.SetInt(kPenalties, "DownloadDate", s.PenaltiesDownloadDate);
    line = 0;
    for (PenaltyRecord* p = s.Penalties; p != nullptr && line < kMaxLines; p = p->Next) {
        std::snprintf(key, sizeof key, "PEN_%02d", ++line);
        ini.Set(kPenalties, key, FormatPenaltyLine(*p));
    }

    ini.Set(kCsv, "ImportFile", s.ImportFile);
    ini.SetInt(kCsv, "ImportFormat", s.ImportFormat);
    for (const CellKey& cell : kCellKeys) ini.Set(kCsv, cell.key, s.CellRef[cell.slot]);

    const VatReturnValues& v = s.Values;
    ini.SetInt(kValues, "Source", v.Source);
    ini.SetInt(kValues, "Date", v.Date);
    ini.SetInt(kValues, "StartDate", v.StartDate);
    ini.SetInt(kValues, "EndDate", v.EndDate);
    ini.SetInt(kValues, "DueDate", v.DueDate);
    ini.SetInt(kValues, "SentDate", v.SentDate);
    // All 15 slots are written, Value_0 included, though LoadSettings reads back only slots 1 to
    // 14.
    for (int i = 0; i < 15; ++i) {
        std::snprintf(key, sizeof key, "Value_%d", i);
        WriteAmount(ini, kValues, key, v.Value[i]);
    }

    bool reported = false;
    WriteProtected(ini, "AccessCode", s.AccessCode, &reported);
    ini.SetInt(kHmrc, "AccessCodeDate", s.AccessCodeDate);
    WriteProtected(ini, "AccessToken", s.AccessToken, &reported);
    ini.Set(kHmrc, "AccessScope", s.AccessScope);
    ini.SetInt(kHmrc, "AccessTokenDate", s.AccessTokenDate);
    ini.SetInt(kHmrc, "AccessTokenTime", s.AccessTokenTime);
    ini.SetInt(kHmrc, "AccessTokenExpiry", s.AccessTokenExpiry);
    WriteProtected(ini, "RefreshToken", s.RefreshToken, &reported);
    ini.SetInt(kHmrc, "RefreshTokenDate", s.RefreshTokenDate);
}

bool WriteStore(const IniStore& ini, Settings& s) {
    // Mode 0600 because the file holds the tokens. WriteStore logs and shows the failure; callers
    // then leave Changed set.
    int rc = ini.SaveFile(s.SettingsPath, 0600);
    if (rc != 0) {
        ReportWriteFailure(s, rc);
        return false;
    }
    return true;
}

}  // namespace

// SettingsFields(other) copies the list pointers too. They are replaced at once by deep copies, so
// the two records never share a node or free one twice.
Settings::Settings(const Settings& other) : SettingsFields(other) {
    Periods = CopyList(other.Periods);
    Penalties = CopyList(other.Penalties);
    PenaltyDetails = CopyList(other.PenaltyDetails);
}

Settings& Settings::operator=(const Settings& other) {
    // The Clear calls free this record's lists before anything is copied. Without the self check
    // they would free the very lists the copy then reads.
    if (this == &other) return *this;
    ClearPeriods(*this);
    ClearPenalties(*this);
    ClearPenaltyDetails(*this);
    // This copies other's raw pointers, which the three CopyList lines below overwrite with this
    // record's own copies.
    static_cast<SettingsFields&>(*this) = other;
    Periods = CopyList(other.Periods);
    Penalties = CopyList(other.Penalties);
    PenaltyDetails = CopyList(other.PenaltyDetails);
    return *this;
}

Settings::~Settings() {
    ClearPeriods(*this);
    ClearPenalties(*this);
    ClearPenaltyDetails(*this);
}

// Built on the first call and kept until the program ends.
Settings& GlobalSettings() {
    static Settings settings;
    return settings;
}

void SelectEnvironment(Settings& s, bool sandbox) {
    const InstallSettings& install = Installation();
    const ApiEnvironment& env = sandbox ? install.Sandbox : install.Production;
    mox_text_copy(s.URL, env.Host);
    mox_text_copy(s.ClientId, env.ClientId);
    mox_text_copy(s.ClientSecret, env.ClientSecret);
}

bool SetDefaults(Settings& s) {
    // Assigning a fresh record frees the old lists through operator= and clears every field,
    // SettingsPath included. So a failed path decision below leaves SettingsPath empty.
    s = Settings();
    mox_text_copy(s.Version, "v2.1");
    mox_text_copy(s.Application, "Orvane Bridge");
    FormatDate(s.Date, Today(), kDatePicture);
    mox_text_copy(s.URL, "tba");
    mox_text_copy(s.ClientId, "tba");
    mox_text_copy(s.ClientSecret, "tba");
    s.Width = 500;
    s.Height = 200;
    s.AutoFetchObligations = true;
    s.AutoFetchLiabilities = true;
    s.AutoFetchPayments = true;
    s.AutoFetchPenalties = false;
    s.V3AntiFraud = true;
    s.BypassE19210 = false;
    s.ImportFormat = 2;
    mox_text_copy(s.ImportFile, ".//Reports//VatSummary_Tab_xx_xxxx.xxx");
    mox_text_copy(s.CellRef[5], "C2");
    mox_text_copy(s.CellRef[8], "C5");
    mox_text_copy(s.CellRef[10], "C7");
    mox_text_copy(s.CellRef[11], "C8");

    char folder[1024] = {};
    mox_program_directory(folder);
    std::string path;
    std::string message;
    // sizeof s.SettingsPath (204) bounds the path and leaves room for the terminating zero.
    if (!DecideSettingsPath(folder, sizeof s.SettingsPath, &path, &message)) {
        ShowMessage(message, true);
        return false;
    }
    mox_text_copy(s.SettingsPath, path);
    return true;
}

bool CreateSettingsFile(Settings& s) {
    if (s.SettingsPath[0] == '\0') return false;
    IniStore ini;
    // The identification keys are written so that LoadSettings will later accept this file.
    ini.Set(kMain, "Version", s.Version);
    ini.Set(kMain, "Application", s.Application);
    ini.Set(kMain, "Date", s.Date);
    // A new file always starts on production. UsingSandbox is not written, so the sandbox needs a
    // hand edit.
    SelectEnvironment(s, false);
    WriteAll(ini, s);
    bool ok = WriteStore(ini, s);
    if (ok) s.Changed = false;
    // Loaded stays false even on success, because the record holds defaults, not values read from
    // a file.
    s.Loaded = false;
    return ok;
}

bool LoadSettings(Settings& s) {
    if (s.SettingsPath[0] == '\0') return false;
    IniStore ini;
    int error = 0;
    // EFBIG and EINVAL from LoadFile get their own words; any other error gets the library's text.
    if (!ini.LoadFile(s.SettingsPath, &error)) {
        LogLine(std::string("Cannot read settings file ") + s.SettingsPath + ", " +
                (error == EFBIG    ? std::string("it is larger than 1 MiB")
                 : error == EINVAL ? std::string("it is not a regular file")
                                   : ErrorText(error)));
        return false;
    }

    // Whether the file is ours is decided before anything is taken from it.
    std::string version = ini.Get(kMain, "Version");
    if (version != "v2.1" && version != "v2.0") return false;
    if (ini.Get(kMain, "Application") != s.Application) return false;

    // The lists are cleared only after the identification checks, so a file that is refused leaves
    // the record unchanged.
    ClearPeriods(s);
    ClearPenalties(s);

    ReadText(ini, kMain, "Date", s.Date);
    // A v2.0 file is upgraded in memory: Version becomes v2.1 and Upgraded holds today's date, so
    // the next WriteAll writes both keys.
    if (version == "v2.1") {
        ReadText(ini, kMain, "Upgraded", s.Upgraded);
    } else {
        mox_text_copy(s.Version, "v2.1");
        FormatDate(s.Upgraded, Today(), kDatePicture);
    }

    UsingSandbox = ini.GetInt(kMain, "UsingSandbox") != 0;
    FullLogging = ini.GetInt(kMain, "FullLogging") != 0;
    SelectEnvironment(s, UsingSandbox);

    int width = ini.GetInt(kMain, "Width");
    int height = ini.GetInt(kMain, "Height");
    // Zero or a negative value keeps the current size. Anything above the int16 range is clamped,
    // so 40000 becomes 32767.
    if (width > 0) s.Width = static_cast<std::int16_t>(width > INT16_MAX ? INT16_MAX : width);
    if (height > 0) s.Height = static_cast<std::int16_t>(height > INT16_MAX ? INT16_MAX : height);

    if (ini.Has(kMain, "AutoFetch") && ini.GetInt(kMain, "AutoFetch") < 0) {
        s.AutoFetchObligations = ini.GetInt(kMain, "AutoFetchObligations") > 0;
        s.AutoFetchLiabilities = ini.GetInt(kMain, "AutoFetchLiabilities") > 0;
        s.AutoFetchPayments = ini.GetInt(kMain, "AutoFetchPayments") > 0;
        s.AutoFetchPenalties = ini.GetInt(kMain, "AutoFetchPenalties") > 0;
    } else {
        // Files from before the four switches carry one "AutoFetch" for all downloads but
        // penalties; the marker -1 says the four switches are in use from now on.
        bool fetch = ini.GetInt(kMain, "AutoFetch") > 0;
        // The old-format file is rewritten at once, with only the marker added, before the rest of
        // the record is read. If that write fails, WriteStore reports it and loading goes on.
        ini.Set(kMain, "AutoFetch", "-1");
        WriteStore(ini, s);
        s.AutoFetchObligations = fetch;
        s.AutoFetchLiabilities = fetch;
        s.AutoFetchPayments = fetch;
        s.AutoFetchPenalties = false;
    }

    // Each key can only switch away from its default. A zero leaves the value that SetDefaults or
    // an earlier load set.
    if (ini.GetInt(kMain, "DisableV3AntiFraud") != 0) s.V3AntiFraud = false;
    if (ini.GetInt(kMain, "BypassE19210") != 0) s.BypassE19210 = true;

    ReadText(ini, kMain, "VatNumber", s.VatNumber);
    s.VatRegistration = ini.GetInt(kMain, "VatRegistration");
    ReadText(ini, kMain, "UUID", s.UUID);

    ReadText(ini, kCsv, "ImportFile", s.ImportFile);
    s.ImportFormat = ini.GetInt(kCsv, "ImportFormat");
    for (const CellKey& cell : kCellKeys) ReadText(ini, kCsv, cell.key, s.CellRef[cell.slot]);

    char key[24];
    int count = ini.GetInt(kPeriods, "NumHistory");
    if (count > kMaxReadLines) count = kMaxReadLines;
    s.PeriodsDownloadDate = ini.GetInt(kPeriods, "DownloadDate");
    for (int i = 1; i <= count; ++i) {
        std::snprintf(key, sizeof key, "HIST_%02d", i);
        VatPeriod entry;
        // A line without its kind (missing, empty or cut short) says nothing about a period.
        if (ReadPeriodLine(ini.Get(kPeriods, key), entry) < 4) continue;
        // A stored '1' entry is the penalties marker. It is dropped here, and a new one is added
        // below only when NumHistory for penalties is positive.
        if (entry.Kind != '1') AddPeriod(entry, s);
    }

    count = ini.GetInt(kPenalties, "NumHistory");
    if (count > kMaxReadLines) count = kMaxReadLines;
    s.PenaltiesDownloadDate = ini.GetInt(kPenalties, "DownloadDate");
    // The marker is added whenever the count is positive, even if every penalty line is skipped.
    if (count > 0) {
        for (int i = 1; i <= count; ++i) {
            std::snprintf(key, sizeof key, "PEN_%02d", i);
            PenaltyLine line;
            if (!ReadPenaltyLine(ini.Get(kPenalties, key), line)) continue;
            AddPenalty(line.level, line.name.c_str(), line.value.c_str(), line.closes, s);
        }
        VatPeriod marker;
        marker.Kind = '1';
        AddPeriod(marker, s);
    }

    VatReturnValues& v = s.Values;
    v.Source = ini.GetInt(kValues, "Source");
    v.Date = ini.GetInt(kValues, "Date");
    v.StartDate = ini.GetInt(kValues, "StartDate");
    v.EndDate = ini.GetInt(kValues, "EndDate");
    v.DueDate = ini.GetInt(kValues, "DueDate");
    v.SentDate = ini.GetInt(kValues, "SentDate");
    // Slot 0 is forced to 0, and slots 1 to 14 go through ParseAmount, where an empty value gives
    // 0.
    v.Value[0] = 0;
    for (int i = 1; i < 15; ++i) {
        std::snprintf(key, sizeof key, "Value_%d", i);
        v.Value[i] = ParseAmount(ini.Get(kValues, key).c_str());
    }

    ReadProtected(ini, "AccessCode", s.AccessCode);
    s.AccessCodeDate = ini.GetInt(kHmrc, "AccessCodeDate");
    ReadProtected(ini, "AccessToken", s.AccessToken);
    ReadText(ini, kHmrc, "AccessScope", s.AccessScope);
    s.AccessTokenDate = ini.GetInt(kHmrc, "AccessTokenDate");
    s.AccessTokenTime = ini.GetInt(kHmrc, "AccessTokenTime");
    s.AccessTokenExpiry = ini.GetInt(kHmrc, "AccessTokenExpiry");
    ReadProtected(ini, "RefreshToken", s.RefreshToken);
    s.RefreshTokenDate = ini.GetInt(kHmrc, "RefreshTokenDate");

    // Set only after every field has been read.
    s.Loaded = true;
    return true;
}

bool SaveSettings(Settings& s) {
    // Without a decided path there is nowhere to write.
    if (s.SettingsPath[0] == '\0') return false;
    // Keys this program does not write (set by hand) must survive, so the file is read
    // first; if it cannot be read it is not replaced either.
    IniStore ini;
    int error = 0;
    // A file that cannot be read is reported as a failed save, because the save is then refused.
    if (!ini.LoadFile(s.SettingsPath, &error)) {
        ReportWriteFailure(s, error);
        return false;
    }
    // A file removed while the program ran is written anew whole: without its identification
    // the next start would refuse it and every setting and period would be out of reach.
    if (ini.Get(kMain, "Version").empty()) {
        ini.Set(kMain, "Version", s.Version);
        ini.Set(kMain, "Application", s.Application);
        ini.Set(kMain, "Date", s.Date);
    }
    WriteAll(ini, s);
    if (!WriteStore(ini, s)) return false;
    // Changed is cleared only once the new file is in place.
    s.Changed = false;
    return true;
}

void BackupSettings(const char* path) {
    // Does nothing when there is no file to copy.
    if (path == nullptr || !mox_file_exists(path)) return;
    std::string source = mox_resolve_path(path);
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::int32_t day = 0;
    SplitDate(Today(), &year, &month, &day, nullptr);
    char suffix[24];
    // The suffix is "_YYYY-MM-DD" for today, so a second backup on the same day replaces the
    // first.
    std::snprintf(suffix, sizeof suffix, "_%04d-%02d-%02d", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day));
    std::string target = mox_resolve_path((std::string(path) + suffix).c_str());
    // The copy holds the tokens too, so it is written private to the user like the file.
    std::string data;
    // The file is read whole and then written atomically. A failure at either step is logged with
    // the source path.
    int rc = ReadWholeFile(source, &data);
    if (rc == 0) rc = WriteFileAtomic(target, data, 0600);
    if (rc != 0) LogLine("Backup of " + source + " failed, " + ErrorText(rc));
}

// Digits build one whole number, and the places after the first point divide it at the end.
// "-12.3.4" collects 1234 with 2 places and gives -12.34. A lone "-" or "- 5" gives 0. Bytes above
// 127 are negative as signed char, so they count as blank and end the number.
double ParseAmount(const char* text) {
    if (text == nullptr) return 0;
    auto blank = [](char c) { return static_cast<signed char>(c) <= 32; };
    const char* p = text;
    while (*p != '\0' && blank(*p)) ++p;
    bool minus = false;
    if (*p == '-') {
        minus = true;
        ++p;
    }
    if (*p == '\0' || blank(*p)) return 0;
    double amount = 0;
    bool point = false;
    int places = 0;
    for (; *p != '\0' && !blank(*p); ++p) {
        if (*p >= '0' && *p <= '9') {
            amount = amount * 10 + (*p - '0');
            if (point) ++places;
        } else if (*p == '.' && !point) {
            point = true;
        }
    }
    while (places-- > 0) amount /= 10;
    return minus ? -amount : amount;
}

}  // namespace orvane
