#include "app/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "mox/file.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "settings/periods.h"
#include "settings/protect.h"

namespace orvane {

std::string EnterWorkingFolder() {
    char folder[1024] = {};
    mox_program_directory(folder);
    return EnterWorkingFolder(folder, ProgramFolderWritable);
}

std::string EnterWorkingFolder(const std::string& programFolder, const FolderTest& writable) {
    static std::once_flag decided;
    static std::string entered;
    std::call_once(decided, [&] {
        // A portable copy writes its working files into the folder it was started in; when
        // others may write there too, links or files planted under their names would get them.
        char started[1024] = {};
        const bool shared = writable(programFolder) && ::getcwd(started, sizeof started) &&
                            FolderWritableByOthers(started);
        std::string folder = DecideWorkingFolder(
            programFolder, [&](const std::string& f) { return !shared && writable(f); },
            [] { return UserStateFolder(true); }, [] { return UserConfigFolder(true); });
        // Without the folder the program still runs; its log then fails to open and says so.
        if (!folder.empty() && ::chdir(folder.c_str()) == 0) entered = folder;
        if (shared && !entered.empty()) {
            LogLine("Working files kept in " + entered + ", the folder " + started +
                    " is writable by others");
        }
    });
    return entered;
}

SettingsFileState OpenSettingsFile(Settings& s) {
    EnterWorkingFolder();

    // Only a file that is really absent is created: one that exists but cannot be read must
    // not be replaced by an empty one, or the user's history would be lost.
    struct stat info {};
    if (::stat(s.SettingsPath, &info) != 0 && errno == ENOENT) {
        CreateSettingsFile(s);
        return SettingsFileState::Created;
    }
    return LoadSettings(s) ? SettingsFileState::Loaded : SettingsFileState::Invalid;
}

bool SaveSettingsAtExit(Settings& s) {
    if (!s.Loaded || !s.Changed) return false;
    BackupSettings(s.SettingsPath);
    return SaveSettings(s);
}

const MoxQualifierEntry kSubmitQualifiers[10] = {
    {1, "1", 0}, {2, "2", 0}, {3, "3", 0}, {4, "4", 0}, {5, "5", 0},
    {6, "6", 0}, {7, "7", 0}, {8, "8", 0}, {9, "9", 0}, {0, nullptr, 0},
};

bool InterpretCommandLine(int argc, const char* const* argv, std::string* refusal, Settings& s) {
    refusal->clear();
    Startup().CommandLineMode = true;
    // An unattended start fetches only what the submission needs and always sends the
    // current fraud headers; kept in memory, written by the next save like any change.
    s.AutoFetchObligations = true;
    s.AutoFetchLiabilities = false;
    s.AutoFetchPayments = false;
    s.AutoFetchPenalties = false;
    s.V3AntiFraud = true;
    s.BypassE19210 = false;

    // A command line is refused rather than cut: a cut one could submit other figures than
    // the ones given.
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined.push_back(' ');
        joined += argv[i] != nullptr ? argv[i] : "";
    }
    if (joined.size() > kCommandBufferSize - 1) {
        *refusal = kTooLongCommandText;
        return false;
    }
    char command[kCommandBufferSize] = {};
    mox_text_copy(command, joined);

    mox_cmd_set_text(command);
    mox_cmd_initial_parse();
    mox_cmd_secondary_parse();

    char word[21] = {};
    if (!mox_cmd_get_param_upper(1, word, "dunno")) {
        *refusal = kNoCommandText;
        return false;
    }
    if (std::strcmp(word, "SUBMIT") != 0) {
        *refusal = std::string(kUnknownCommandText) + " <" + word + ">";
        return false;
    }
    // An unknown or ambiguous qualifier is simply never read, so the result is not needed.
    mox_cmd_match_qualifiers(kSubmitQualifiers);
    return true;
}

namespace {

bool AboveSpace(const char* text) { return static_cast<unsigned char>(text[0]) > ' '; }

}  // namespace

bool SettingsComplete(const Settings& s) {
    return AboveSpace(s.VatNumber) && s.VatRegistration > 0;
}

bool TokenAuthorised(const Settings& s, DayNumber today) {
    std::string_view scope(s.AccessScope);
    return AboveSpace(s.AccessToken) &&
           static_cast<long long>(today) <=
               static_cast<long long>(s.AccessCodeDate) + kAuthorisationDays &&
           scope.find("read:vat") != std::string_view::npos &&
           scope.find("write:vat") != std::string_view::npos;
}

bool IsAuthorised(const Settings& s, DayNumber today) {
    return SettingsComplete(s) && TokenAuthorised(s, today);
}

bool IsAuthorised(const Settings& s) { return IsAuthorised(s, Today()); }

InitialisationPath DecideInitialisation(const Settings& s, DayNumber today, bool usingSandbox) {
    if (!s.Loaded) return InitialisationPath::InitialDataEntry;
    if (!SettingsComplete(s)) return InitialisationPath::InvalidSettings;
    if (IsAuthorised(s, today)) return InitialisationPath::Authorised;
    return usingSandbox ? InitialisationPath::SandboxUnauthorised
                        : InitialisationPath::AuthorisationRequired;
}

void RunInitialSequence(Settings& s, DayNumber today, bool usingSandbox, bool commandLineMode,
                        InitialisationActions& actions) {
    switch (DecideInitialisation(s, today, usingSandbox)) {
        case InitialisationPath::InitialDataEntry:
            ShowMessage(L"Initialisation, Initial Data Entry", true);
            actions.ShowDisplay(DISPLAY_HMRC_SETTINGS);
            return;
        case InitialisationPath::InvalidSettings:
            ShowMessage(L"Initialisation, Invalid Settings", true);
            actions.ShowDisplay(DISPLAY_HMRC_SETTINGS);
            return;
        case InitialisationPath::Authorised:
            break;
        case InitialisationPath::SandboxUnauthorised:
            actions.ShowDisplay(DISPLAY_VAT_VALUES);
            return;
        case InitialisationPath::AuthorisationRequired:
            ShowMessage(L"Initialisation, Authorisation is Required", true);
            return;
    }

    struct Step {
        bool wanted;
        const wchar_t* text;
        AutoDownload which;
    };
    // The flags are read before the first download runs: a download may save and reload
    // the settings, but the plan made at start stays.
    const Step steps[] = {
        {s.AutoFetchObligations, L"Downloading Latest Obligations", AutoDownload::Obligations},
        {s.AutoFetchLiabilities, L"Downloading Liabilities", AutoDownload::Liabilities},
        {s.AutoFetchPayments, L"Downloading Payments", AutoDownload::Payments},
        {s.AutoFetchPenalties, L"Downloading Penalties", AutoDownload::Penalties},
    };
    for (const Step& step : steps) {
        if (!step.wanted) continue;
        ShowMessage(step.text, false);
        actions.Download(step.which);
        ShowMessage(L"Download Complete", false);
    }

    if (commandLineMode) {
        actions.LoadCommandLineValues();
        actions.ShowDisplay(DISPLAY_VAT_VALUES);
    } else {
        actions.ShowDisplay(s.Periods != nullptr ? DISPLAY_SUBMISSIONS_HISTORY
                                                 : DISPLAY_VAT_VALUES);
    }
}

}  // namespace orvane
