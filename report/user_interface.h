// How the headless core reaches the user. The GUI installs its wx implementation once at
// start-up; tests install a recording one. With nothing installed every call does nothing
// (questions answer No), so core code can always call through.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The kinds of display the main window shows, one at a time.
enum DisplayType : int {
    DISPLAY_PROPERTIES = 0,
    DISPLAY_HMRC_SETTINGS = 1,
    DISPLAY_CSV_SETTINGS = 2,
    DISPLAY_VAT_VALUES = 3,
    DISPLAY_SUBMISSIONS_HISTORY = 4,
    DISPLAY_PENALTY_DETAILS = 5,
    DISPLAY_PENALTY_DETAIL = 6,
    DISPLAY_RECEIPTS = 7,
};

// One look at a wait: what the core is waiting for, in the program's words, and how long.
struct WaitProgress {
    std::wstring_view what;
    std::chrono::milliseconds elapsed{0};  // since this wait began
    // False once giving up would leave the outcome in doubt.
    bool cancellable = true;
};

enum class WaitAnswer { GoOn, Cancel };

// What the user sees before the legal declaration of a submission: the period, the nine boxes,
// where the figures came from and what looks doubtful. Plain texts, made by the core.
struct ReturnReview {
    std::wstring periodKey;
    std::wstring start, end, due;        // "1-OCT-2026"; empty when not known
    double boxes[9] = {};                // box n in boxes[n - 1], as they will be sent
    std::vector<std::wstring> boxTexts;  // "1. VAT due on sales" = "£2,450.00", nine lines
    std::vector<std::wstring> boxLabels;
    std::vector<std::wstring> sources;   // where the figures came from, one line each
    std::vector<std::wstring> warnings;  // everything a person would doubt, one line each
    // The figures may be for another period: Continue needs the confirmation ticked first.
    bool needsConfirmation = false;
    std::wstring confirmation;  // the text of that confirmation
};

class UserInterface {
public:
    virtual ~UserInterface() = default;

    // True once the main window exists: messages then go to its status bar.
    virtual bool HasMainWindow() const = 0;
    // Shows text in field 0 of the main window's status bar.
    virtual void ShowStatus(std::wstring_view text) = 0;
    // A modal box captioned "*** ERROR ***" with OK and Cancel and the error icon.
    virtual void ShowErrorBox(std::wstring_view text) = 0;
    // A modal Yes/No question; true only for Yes.
    virtual bool AskYesNo(std::wstring_view caption, std::wstring_view text) = 0;
    // Opens the URL in the user's browser; whether that worked is not known.
    virtual void OpenUrl(const std::string& url) = 0;
    // Selects the display of the given type in the main window, creating or refilling it.
    virtual void SelectDisplay(DisplayType type) = 0;
    // Called about ten times a second while the core waits for HMRC or the browser; Cancel
    // asks the core to give the wait up (heeded only while cancellable). The default shows
    // nothing and goes on.
    virtual WaitAnswer Waiting(const WaitProgress& progress);
    // The wait Waiting was told about is over, whatever its outcome.
    virtual void WaitEnded() {}
    // A modal box with OK and the information icon; an interface that shows none ignores it.
    virtual void ShowInfoBox(std::wstring_view caption, std::wstring_view text) {
        (void)caption;
        (void)text;
    }
    // Shows the review of a return about to be filed; true to go on to the declaration. With
    // nobody to tick the confirmation, figures that need one are not filed.
    virtual bool ReviewReturn(const ReturnReview& review) { return !review.needsConfirmation; }
};

// Installs the implementation every later call goes to (nullptr removes it).
// The caller keeps ownership and keeps it alive while installed.
void InstallUserInterface(UserInterface* ui);
UserInterface* InstalledUserInterface();

// Start-up state the message rules consult.
struct StartupFlags {
    bool StartupComplete = false;    // set as the last step of start-up
    bool StartupErrorShown = false;  // an error was shown while starting
    bool CommandLineMode = false;    // started with a command word
};
StartupFlags& Startup();

// The single way to tell the user something: status field 0 of the main window, or the
// "*** ERROR ***" box while there is none. While starting, once an error was shown, later
// messages without the error mark are dropped so the error stays readable.
void ShowMessage(std::wstring_view text, bool error);
// Narrow-text convenience: the text is UTF-8.
void ShowMessage(std::string_view text, bool error);

// 0 shows "OK"; any other code shows "Request Failed" and then the error box with the
// code's text from the runtime library's catalogue.
void ShowResult(int code);

// Yes/No through the installed interface (No when none is installed).
bool AskYesNo(std::wstring_view caption, std::wstring_view text);

// An information box through the installed interface (nothing when none is installed).
void ShowInformation(std::wstring_view caption, std::wstring_view text);

// The error box through the installed interface (nothing when none is installed).
void ShowErrorBox(std::wstring_view text);

// The review before a submission through the installed interface; with none installed the
// interface's default rule decides.
bool ReviewReturn(const ReturnReview& review);

// Opens a URL through the installed interface.
void OpenUrl(const std::string& url);

// Selects (and refills) a display of the main window through the installed interface.
void SelectDisplay(DisplayType type);

// The wait seam through the installed interface: GoOn when none is installed.
WaitAnswer Waiting(const WaitProgress& progress);
void WaitEnded();

// Names the step the waits inside its scope belong to; the innermost step counts. GUI thread.
// whileSending is what a wait shows once a request body that must not be given up (a filing)
// is on its way; empty: the step's own text.
class WaitStep {
public:
    explicit WaitStep(std::wstring_view what, std::wstring_view whileSending = {});
    ~WaitStep();
    WaitStep(const WaitStep&) = delete;
    WaitStep& operator=(const WaitStep&) = delete;

    // The innermost step's text, or kWaitingForHmrc outside every step.
    static std::wstring_view Current();
    // What the innermost step shows while its body is sent.
    static std::wstring_view CurrentWhileSending();

private:
    std::wstring_view m_what;
    std::wstring_view m_whileSending;
    WaitStep* m_outer;
};

inline constexpr std::wstring_view kWaitingForHmrc = L"Waiting for HMRC";
// The one message of a wait the user cancelled.
inline constexpr std::string_view kCancelledText = "Cancelled";

// UTF-8 to wide text and back, for texts that cross into the interface.
std::wstring WidenUtf8(std::string_view text);
std::string NarrowUtf8(std::wstring_view text);

}  // namespace orvane
