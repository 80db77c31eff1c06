// The wx application object: start-up in its fixed order, and the save at exit.
#include <wx/app.h>

#include <string>
#include <utility>
#include <vector>

#include "app/crash_handler.h"
#include "app/startup.h"
#include "mox/cmdline.h"
#include "mox/text.h"
#include "mox/trace.h"
#include "report/user_interface.h"
#include "settings/settings.h"
#include "ui/main_frame.h"
#include "ui/ui_locale.h"
#include "ui/wx_user_interface.h"

namespace orvane {

class BridgeApp : public wxApp {
public:
    BridgeApp() = default;
    // Keeps the settings file at settingsPath instead of beside the program (tests).
    explicit BridgeApp(std::string settingsPath) : m_settingsPath(std::move(settingsPath)) {}
    // The framework deletes the application without OnExit when OnInit fails, so the interface
    // this object installed must not outlive it then either.
    ~BridgeApp() override;

    bool OnInit() override;
    int OnExit() override;

    myFrame* Frame = nullptr;  // the main window, owned by the window framework
    bool CommandLineMode = false;

private:
    WxUserInterface m_ui;
    std::string m_settingsPath;
};

bool BridgeApp::OnInit() {
    // Before any secret is read into memory.
    static_cast<void>(KeepMemoryPrivate());
    // Dates in the user's order; numbers stay locale-independent. An unknown locale leaves the
    // interface as it was, which is no reason to stop.
    static_cast<void>(UseUserLocale());
    // Messages of the very first steps already need somewhere to go: the box, for now.
    InstallUserInterface(&m_ui);
    Settings& settings = GlobalSettings();

    // Defaults first, then the settings file: created when missing, else loaded. A file that
    // is not ours ends the program and stays as it was.
    if (!SetDefaults(settings)) return false;
    if (!m_settingsPath.empty()) mox_text_copy(settings.SettingsPath, m_settingsPath);
    if (OpenSettingsFile(settings) == SettingsFileState::Invalid) {
        m_ui.ShowErrorBox(L"Invalid Settings File");
        return false;
    }

    // The runtime library learns here which standard streams exist; the answer is not needed.
    static_cast<void>(mox_console_check());

    // A command-line start: only "SUBMIT" is understood, anything else ends the program.
    if (argc > 1) {
        std::vector<std::string> words;
        std::vector<const char*> args;
        for (int i = 0; i < argc; ++i) words.emplace_back(argv[i].utf8_str().data());
        for (const std::string& word : words) args.push_back(word.c_str());
        CommandLineMode = true;
        std::string refusal;
        if (!InterpretCommandLine(argc, args.data(), &refusal, settings)) {
            ShowMessage(refusal, false);
            return false;
        }
    }

    // The crash report and the runtime library's diagnostics. Without the handler the program
    // still runs; a crash then goes unreported.
    static_cast<void>(InstallCrashHandler(settings));
    mox_diags_init(50, 0, 0);

    // The main window.
    ReportScreenFacts();
    Frame = new myFrame("Orvane Bridge", wxSize(settings.Width, settings.Height));
    m_ui.SetMainFrame(Frame);
    SetTopWindow(Frame);
    Frame->Show();

    // The initial data, then the welcome unless an initialisation error is showing.
    Frame->RunInitialisation();
    ShowMessage(L"Welcome to the Orvane VAT Bridge Utility...", false);
    Startup().StartupComplete = true;

    // The unattended submission; the program then runs on like an interactive start.
    if (CommandLineMode) Frame->SubmitReturn();
    return true;
}

int BridgeApp::OnExit() {
    SaveSettingsAtExit(GlobalSettings());
    m_ui.SetMainFrame(nullptr);
    InstallUserInterface(nullptr);
    wxApp::OnExit();
    return 0;
}

BridgeApp::~BridgeApp() {
    if (InstalledUserInterface() == &m_ui) InstallUserInterface(nullptr);
}

wxAppConsole* CreateBridgeApp() { return new BridgeApp(); }

}  // namespace orvane
