// Shared by the display and request-dialog tests: a main window on the test's X display, the
// rows of a display as the user reads them, typing into a row, pressing a dialog's buttons,
// and history entries made to measure.
#pragma once

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "settings/periods.h"
#include "settings/settings.h"
#include "ui/display.h"
#include "ui/main_frame.h"
#include "ui/wx_user_interface.h"
#include "ui_fixture.h"

namespace orvane_test {

// One row of a display as shown.
struct ShownRow {
    std::string name;
    std::string label;
    std::string value;
    std::string third;  // column 2 ("Units" attribute)
    std::string help;
    bool enabled = false;
    void* entry = nullptr;
};

class FrameFixture : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        if (IsSkipped()) return;
        StartWx(new wxApp());
        orvane::InstallUserInterface(&ui_);
        orvane::Startup().StartupComplete = true;
    }

    // The main window, shown; the "Testing" menu and sandbox rows follow sandbox.
    orvane::myFrame* MakeFrame(bool sandbox = false) {
        orvane::UsingSandbox = sandbox;
        frame_ = new orvane::myFrame("Orvane Bridge", wxSize(700, 560));
        ui_.SetMainFrame(frame_);
        frame_->Show();
        Pump();
        return frame_;
    }

    // Selects a display as its menu command does and returns it.
    orvane::myDisplay* Show(orvane::DisplayType type) {
        frame_->ShowDisplay(type);
        Pump();
        return frame_->CurrentDisplay();
    }

    // Runs a menu command of the main window.
    void Command(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        frame_->ProcessWindowEvent(event);
        Pump();
    }

    static std::vector<ShownRow> Rows(orvane::myDisplay* display) {
        std::vector<ShownRow> rows;
        for (wxPropertyGridIterator it = display->Page()->GetIterator(); !it.AtEnd(); ++it) {
            wxPGProperty* p = *it;
            ShownRow row;
            row.name = p->GetName().utf8_string();
            row.label = p->GetLabel().utf8_string();
            row.value = p->GetValueAsString().utf8_string();
            row.third = p->GetAttribute(wxPG_ATTR_UNITS).GetString().utf8_string();
            row.help = p->GetHelpString().utf8_string();
            row.enabled = p->IsEnabled();
            row.entry = p->GetClientData();
            rows.push_back(row);
        }
        return rows;
    }

    static wxPGProperty* Row(orvane::myDisplay* display, const std::string& name) {
        return display->Page()->GetPropertyByName(name);
    }

    // Types text into the row's editor and commits it, as the user would with Enter. False
    // when the grid refused the text.
    bool TypeInto(orvane::myDisplay* display, const std::string& name, const wxString& text) {
        wxPGProperty* row = Row(display, name);
        if (row == nullptr) {
            ADD_FAILURE() << "no row " << name;
            return false;
        }
        frame_->SetStatusText("");
        wxPropertyGrid* grid = display->Grid();
        grid->SelectProperty(row, true);
        auto* editor = dynamic_cast<wxTextCtrl*>(grid->GetEditorControl());
        if (editor == nullptr) {
            ADD_FAILURE() << "no text editor for row " << name;
            return false;
        }
        editor->SetValue(text);
        grid->EditorsValueWasModified();
        const bool committed = grid->CommitChangesFromEditor();
        Pump();
        return committed;
    }

    // Sets a boolean row as its check box would.
    void Tick(orvane::myDisplay* display, const std::string& name, bool on) {
        wxPGProperty* row = Row(display, name);
        ASSERT_NE(row, nullptr) << name;
        display->Grid()->ChangePropertyValue(row, wxVariant(on));
        Pump();
    }

    // Presses the button of a dialog as the user does. The GUI library is not given its idle
    // time here, so a dialog that hid itself is still there to be looked at.
    static void Press(wxWindow* dialog, int id) {
        auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id));
        ASSERT_NE(button, nullptr) << "no button " << id;
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }

    std::string StatusText() const {
        return frame_->GetStatusBar()->GetStatusText(0).utf8_string();
    }

    static orvane::VatPeriod Obligation(char status, DayNumber start, const char* key = "") {
        orvane::VatPeriod p;
        p.Kind = 'O';
        p.Status = status;
        p.Start = start;
        p.End = start + 90;
        p.Due = start + 127;
        p.Received = status == 'F' ? start + 100 : 0;
        mox_text_copy(p.PeriodKey, key);
        return p;
    }

    orvane::myFrame* frame_ = nullptr;
    orvane::WxUserInterface ui_;
};

}  // namespace orvane_test
