// The start-up decisions that need no window: preparing the settings file, interpreting the
// command line, the initial data sequence run once the main window is shown, the two
// predicates that gate the menus and start-up, and what is saved at exit. The wx application
// object (app/bridge_app.cpp) and the main frame call these in their fixed order.
#pragma once

#include <cstddef>
#include <string>

#include "mox/cmdline.h"
#include "mox/date.h"
#include "report/user_interface.h"
#include "settings/settings.h"
#include "settings/settings_path.h"

namespace orvane {

// ---- Working folder -----------------------------------------------------------------------

// Moves an installed program (its folder not writable, see DecideWorkingFolder) into the
// user's state folder, so that what it writes relative to its working folder (the application
// log, the exit dump, the diagnostics section) lands there and not beside the program or in
// whatever folder the desktop started it in. Decided once per process, before the first log
// line: later calls change nothing and give the first answer. Returns the folder entered, or
// empty when the working folder stays as started (a portable copy, or no folder to go to).
std::string EnterWorkingFolder();
// The same for a given program folder and writability test (tests).
std::string EnterWorkingFolder(const std::string& programFolder, const FolderTest& writable);

// ---- Settings file ----------------------------------------------------------------------

enum class SettingsFileState {
    Created,  // there was no file; a new one was written (Loaded stays false)
    Loaded,   // the existing file was read (Loaded is true)
    Invalid,  // the file exists but is not ours or cannot be read; it was not touched
};

// Creates the file at s.SettingsPath when none exists there, else loads it. A file that
// exists is never replaced, even when it cannot be read: that is Invalid. A new file that
// could not be written is reported by CreateSettingsFile and still counts as Created.
// It first calls EnterWorkingFolder(): this is start-up's first step after the defaults, and
// nothing has been logged yet.
SettingsFileState OpenSettingsFile(Settings& s = GlobalSettings());

// At exit: when the settings came from an existing file and changed, the dated backup is
// made and the file saved. Returns true when a save was attempted and succeeded.
bool SaveSettingsAtExit(Settings& s = GlobalSettings());

// ---- Command line -----------------------------------------------------------------------

// The command buffer of the joined arguments: 203 characters and the terminator.
inline constexpr std::size_t kCommandBufferSize = 204;

// The qualifiers of the "SUBMIT" command: /1 to /9 carry the boxes of the return (3 and 5
// are accepted but computed). Ends with an entry whose id is 0.
extern const MoxQualifierEntry kSubmitQualifiers[10];

inline constexpr const char* kNoCommandText =
    "Orvane VAT Bridge, Command Line arguments are NOT supported (2).";
inline constexpr const char* kUnknownCommandText = "Orvane VAT Bridge, Command NOT supported";
inline constexpr const char* kTooLongCommandText =
    "Orvane VAT Bridge, Command Line arguments are NOT supported (longer than 203 characters).";

// Interprets arguments 1 .. argc-1 (UTF-8) of a command-line start. Sets
// Startup().CommandLineMode and the in-memory overrides of an unattended start (obligations
// are the only automatic download, V3AntiFraud on, BypassE19210 off), joins the arguments
// with single blanks and parses them with the runtime library's parser. True for the word
// "SUBMIT" (any case) in the second position: its qualifiers are then matched and can be
// read by id. False with the refusal text in *refusal for a missing or unknown second word,
// and for a command line that does not fit the command buffer (it is never cut).
bool InterpretCommandLine(int argc, const char* const* argv, std::string* refusal,
                          Settings& s = GlobalSettings());

// ---- Predicates ---------------------------------------------------------------------------

// VAT number and registration date present: the first character of VatNumber is above the
// space character and VatRegistration is above 0.
bool SettingsComplete(const Settings& s = GlobalSettings());

// The token part of IsAuthorised: a token is held, the authorisation is at most 540 days old
// on today, and AccessScope holds both "read:vat" and "write:vat".
bool TokenAuthorised(const Settings& s, DayNumber today);

// SettingsComplete and TokenAuthorised. An authorisation of 540 days ago still counts.
bool IsAuthorised(const Settings& s, DayNumber today);
bool IsAuthorised(const Settings& s = GlobalSettings());

inline constexpr int kAuthorisationDays = 540;

// ---- Initial data sequence ----------------------------------------------------------------

enum class AutoDownload { Obligations, Liabilities, Payments, Penalties };

// Which branch the initial data sequence takes.
enum class InitialisationPath {
    InitialDataEntry,       // the file was created in this run
    InvalidSettings,        // VAT number or registration date missing
    Authorised,             // automatic downloads, then a data display
    SandboxUnauthorised,    // sandbox without authorisation: the values display
    AuthorisationRequired,  // production without authorisation: the user is told
};

InitialisationPath DecideInitialisation(const Settings& s, DayNumber today, bool usingSandbox);

// What the sequence asks of the main window and of the HMRC client.
class InitialisationActions {
public:
    virtual ~InitialisationActions() = default;
    // Selects the display of the type, as its menu command does.
    virtual void ShowDisplay(DisplayType type) = 0;
    // Runs one automatic download with its default arguments (no dialog); it reports its own
    // failures.
    virtual void Download(AutoDownload which) = 0;
    // Loads the return values from the command line's qualifiers.
    virtual void LoadCommandLineValues() = 0;
};

// The initial data sequence after the window is shown (the caller then fits the display):
// messages go through ShowMessage with the start-up rules.
void RunInitialSequence(Settings& s, DayNumber today, bool usingSandbox, bool commandLineMode,
                        InitialisationActions& actions);

}  // namespace orvane
