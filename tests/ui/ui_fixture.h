// The GUI fixture of the user-interface tests: the GUI library running on the X display of the
// test (Xvfb under ctest) in a private folder (see temp_folder.h); without a DISPLAY the test is
// skipped. Message boxes never block: a modal-dialog hook records each one (caption, text) and
// answers it at once.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace orvane_test {

// One message box as the user would have seen it.
struct Box {
    std::string caption;
    std::string text;
    long style = 0;
    // Any other dialog: the labels of its static texts and check boxes, in order.
    std::vector<std::string> texts;
};

// Records every modal dialog instead of showing it; message boxes are answered with answer.
class BoxRecorder : public wxModalDialogHook {
public:
    BoxRecorder() { Register(); }
    ~BoxRecorder() override { Unregister(); }

    // The labels of window's static texts and check boxes, in order, also inside panels.
    static void Gather(const wxWindow* window, std::vector<std::string>& texts) {
        for (const wxWindow* child : window->GetChildren()) {
            if (auto* text = dynamic_cast<const wxStaticText*>(child)) {
                texts.push_back(text->GetLabel().utf8_string());
            } else if (auto* check = dynamic_cast<const wxCheckBox*>(child)) {
                texts.push_back(check->GetLabel().utf8_string());
            } else {
                Gather(child, texts);
            }
        }
    }

    int Enter(wxDialog* dialog) override {
        Box box;
        if (auto* message = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            box.caption = message->GetCaption().utf8_string();
            box.text = message->GetMessage().utf8_string();
            box.style = message->GetMessageDialogStyle();
        } else {
            box.caption = dialog->GetTitle().utf8_string();
            Gather(dialog, box.texts);
        }
        boxes.push_back(box);
        if (!answers.empty()) {
            const int next = answers.front();
            answers.pop_front();
            return next;
        }
        return answer;
    }
    void Exit(wxDialog*) override {}

    std::vector<Box> boxes;
    int answer = wxID_OK;
    std::deque<int> answers;  // taken one per dialog before answer
};

// Every failed assertion of the GUI library, which would otherwise stop the test in a dialog.
inline std::vector<std::string>& WxAssertions() {
    static std::vector<std::string> failures;
    return failures;
}

inline void RecordWxAssertion(const wxString& file, int line, const wxString& func,
                              const wxString& cond, const wxString& msg) {
    WxAssertions().push_back(
        (file + ":" + wxString::Format("%d", line) + " " + func + ": " + cond + " " + msg)
            .utf8_string());
}

class GuiTest : public TempFolder {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (DISPLAY unset): run the GUI tests under xvfb-run";
        }
        TempFolder::SetUp();
    }

    // Starts the GUI library with app as the application object and the given arguments.
    void StartWx(wxApp* app, std::vector<std::string> args = {}) {
        args.insert(args.begin(), "ui_tests");
        args_ = std::move(args);
        argv_.clear();
        for (std::string& arg : args_) argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        argc_ = static_cast<int>(args_.size());
        wxApp::SetInstance(app);
        ASSERT_TRUE(wxEntryStart(argc_, argv_.data()));
        WxAssertions().clear();
        wxSetAssertHandler(RecordWxAssertion);
        started_ = true;
        recorder_ = std::make_unique<BoxRecorder>();
    }

    void TearDown() override {
        if (started_) {
            // Top-level windows still open go the way the user's close box takes them.
            for (wxWindow* window : wxTopLevelWindows) window->Destroy();
            Pump();
            recorder_.reset();
            wxEntryCleanup();
            started_ = false;
            for (const std::string& failure : WxAssertions()) ADD_FAILURE() << failure;
        }
        orvane::InstallUserInterface(nullptr);
        TempFolder::TearDown();
    }

    // Lets the GUI library handle what is waiting: window system events, queued calls, idle.
    // A window shown just before may be mapped by the X server only a moment later, so each
    // round gives the server a little time.
    static void Pump() {
        for (int i = 0; i < 10; ++i) {
            wxMilliSleep(2);
            wxTheApp->Yield(true);
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
        }
    }

    std::vector<Box>& Boxes() { return recorder_->boxes; }

    bool started_ = false;
    std::unique_ptr<BoxRecorder> recorder_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    int argc_ = 0;
};

}  // namespace orvane_test
