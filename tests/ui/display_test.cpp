// The display framework on a real main window: set-up by type, the row helpers, what the
// property types accept, the edit flow into ApplyChange, and the context menus.
#include "ui/display.h"

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "right_click.h"
#include "settings/periods.h"
#include "ui/main_frame.h"
#include "ui/properties.h"
#include "ui/wx_user_interface.h"
#include "ui_fixture.h"

namespace orvane_test {
namespace {

using orvane::GlobalSettings;
using orvane::myDisplay;
using orvane::myFrame;

// A display that shows one row per history entry plus editable rows of each kind, and
// records the edits it is given.
class RecordingDisplay : public myDisplay {
public:
    // Only forwards the parent. Each test calls Setup with a type before adding rows.
    explicit RecordingDisplay(wxWindow* parent) : myDisplay(parent) {}

    void Populate() override {
        ++populated;
        // The row counter restarts on every rebuild, so counter-named rows get the same names each
        // time. For example, with no periods the heading is "1" and the source row is "2" after
        // each Refill.
        m_rowCount = 0;
        AddInfoRow("VAT Period", "Status");
        for (orvane::VatPeriod* p = GlobalSettings().Periods; p != nullptr; p = p->Next) {
            // Each period row carries its VatPeriod as client data; the history context menu reads
            // it to decide which items to enable.
            AddInfoRow(wxString::Format("%d", p->Start), wxString(p->Kind))->SetClientData(p);
        }
        // Rows with a non-zero id are named by that id ("1015", "1002"). The id-0 text row takes
        // the next counter number instead.
        AddAmountRow(1015, "1. VAT due on sales", amount, false, "box one");
        AddDateRow(1002, "Registration Date", 0, false, "Registration Date");
        AddTextRow(0, "Source of Values", "Imported CSV", false, "dropped");
    }

    // Records the name, id and value the base class filled in for the committed edit, in the order
    // the edits arrived.
    void ApplyChange() override {
        names.push_back(m_changedName);
        ids.push_back(m_changedId);
        values.push_back(m_changedValue.GetString());
        // Rebuilding inside the change, as the values display does, must be safe.
        if (refillOnChange) Refill();
    }

    // Counts Populate calls, so tests can tell whether selecting, editing or deleting rebuilt the
    // rows.
    int populated = 0;
    double amount = 1234.50;
    bool refillOnChange = false;
    std::vector<wxString> names;
    std::vector<long> ids;
    std::vector<wxString> values;
};

class DisplayTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // When GuiTest::SetUp skipped the case, no wx application or frame is created.
        if (IsSkipped()) return;
        StartWx(new wxApp());
        // The frame is the display's parent and is shown and pumped, so its client size is settled
        // before any display is selected.
        frame_ = new myFrame("Orvane Bridge", wxSize(600, 400));
        ui_.SetMainFrame(frame_);
        // Installing the interface lets messages from the display code, such as validation
        // failures, reach this frame's status bar.
        orvane::InstallUserInterface(&ui_);
        frame_->Show();
        Pump();
    }

    // Builds a display of the type, fills it and makes it the frame's current display. The frame's
    // window tree owns it from then on.
    RecordingDisplay* MakeDisplay(int type) {
        auto* display = new RecordingDisplay(frame_);
        display->Setup(type);
        display->Populate();
        frame_->SelectDisplay(display);
        Pump();
        return display;
    }

    wxString StatusText() const { return frame_->GetStatusBar()->GetStatusText(0); }

    // Types text into the row's editor and commits it, as the user would with Enter.
    bool TypeInto(myDisplay* display, wxPGProperty* row, const wxString& text) {
        // The status is cleared first, so any message seen afterwards comes from this edit.
        frame_->SetStatusText("");
        wxPropertyGrid* grid = display->Grid();
        grid->SelectProperty(row, true);
        auto* editor = wxDynamicCast(grid->GetEditorControl(), wxTextCtrl);
        if (editor == nullptr) {
            ADD_FAILURE() << "no text editor for row " << row->GetName();
            return false;
        }
        editor->SetValue(text);
        // Without this call the grid treats the editor as unmodified and the commit would not
        // validate or apply the text.
        grid->EditorsValueWasModified();
        // False when validation refused the text; ApplyChange then never runs.
        bool committed = grid->CommitChangesFromEditor();
        Pump();
        return committed;
    }

    // A VatPeriod built by value for AddPeriod; only kind, status and start are set.
    static orvane::VatPeriod Period(char kind, char status, int start) {
        orvane::VatPeriod p;
        p.Kind = kind;
        p.Status = status;
        p.Start = start;
        return p;
    }

    myFrame* frame_ = nullptr;
    orvane::WxUserInterface ui_;
};

// Each type gives one page with its title and its own context menu. Type 9, outside the named
// display types, gets "Properties" and no menu.
TEST_F(DisplayTest, SetupTitlesThePageAndMakesTheContextMenuOfTheType) {
    struct Case {
        int type;
        const char* title;
        std::vector<std::pair<int, const char*>> items;  // id 0: separator
    } cases[] = {
        {orvane::DISPLAY_HMRC_SETTINGS, "HMRC Settings", {}},
        {orvane::DISPLAY_CSV_SETTINGS, "CSV Settings", {}},
        {orvane::DISPLAY_VAT_VALUES, "VAT Values", {{22, "Submit to HMRC"}}},
        {orvane::DISPLAY_SUBMISSIONS_HISTORY,
         "Submissions History",
         {{23, "View Return"},
          {41, "Show Receipt"},
          {24, "View PenaltyDetails"},
          {0, ""},
          {26, "Delete Entry"}}},
        {orvane::DISPLAY_PENALTY_DETAILS, "Penalty Details", {{25, "View Penalty Detail"}}},
        {orvane::DISPLAY_PENALTY_DETAIL, "Penalty Detail", {}},
        {orvane::DISPLAY_RECEIPTS, "Receipts", {{41, "Show Receipt"}}},
        {9, "Properties", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto* display = new RecordingDisplay(frame_);
        EXPECT_EQ(display->GetId(), orvane::ID_DISPLAY);
        display->Setup(c.type);
        EXPECT_EQ(display->GetType(), c.type);
        EXPECT_FALSE(display->IsShown());
        // Setup alone does not show the display; SelectDisplay does that.
        EXPECT_EQ(display->GetPageCount(), 1u);
        EXPECT_EQ(display->GetPageName(0), c.title);
        if (c.items.empty()) {
            EXPECT_EQ(display->Menu(), nullptr);
            continue;
        }
        ASSERT_NE(display->Menu(), nullptr);
        const wxMenuItemList& items = display->Menu()->GetMenuItems();
        ASSERT_EQ(items.size(), c.items.size());
        // i walks the expected items in step with the menu's item list.
        std::size_t i = 0;
        for (wxMenuItem* item : items) {
            if (c.items[i].first == 0) {
                EXPECT_TRUE(item->IsSeparator());
            } else {
                EXPECT_EQ(item->GetId(), c.items[i].first);
                EXPECT_EQ(item->GetItemLabelText(), c.items[i].second);
                EXPECT_TRUE(item->GetHelp().empty());
            }
            ++i;
        }
    }
}

TEST_F(DisplayTest, RowHelpersNameDisableAndHelpTheirRows) {
    auto* display = new RecordingDisplay(frame_);
    display->Setup(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    // The blank row takes counter name "1" and is disabled.
    display->AddBlankRow();  // "1"
    wxString units = "Description";
    // The third argument becomes the row's units text; info rows are never editable.
    wxPGProperty* info = display->AddInfoRow("VAT Period", "Status", &units);  // "2"
    wxPGProperty* text = display->AddTextRow(1001, "Number", "GB1", false, "VAT Number");
    // A true fifth argument makes the row read-only, and a read-only row keeps no help text.
    wxPGProperty* plain = display->AddTextRow(0, "Plain", "x", true, "not attached");  // "3"
    wxPGProperty* flag = display->AddBoolRow(1003, "AutoFetch", true, "Auto");
    // Id -1 also takes a counter name: "4", since rows named by id, such as "1001" and "1003",
    // consume no counter number.
    wxPGProperty* date = display->AddDateRow(-1, "Date", MakeDayNumber(2026, 3, 5), true, "h");
    // Day number 0 shows as an empty date.
    wxPGProperty* none = display->AddDateRow(1002, "Registration", 0, false, "Reg");
    // Amounts show without trailing zeros: 1234.50 as "1234.5" and 100.00 as "100".
    wxPGProperty* amount = display->AddAmountRow(1015, "Box 1", 1234.50, false, "help");
    wxPGProperty* round = display->AddAmountRow(0, "Box 3", 100.00, true, "dropped");  // "5"

    EXPECT_NE(display->Page()->GetPropertyByName("1"), nullptr);
    EXPECT_FALSE(display->Page()->GetPropertyByName("1")->IsEnabled());
    EXPECT_EQ(info->GetName(), "2");
    EXPECT_FALSE(info->IsEnabled());
    EXPECT_EQ(info->GetAttribute(wxPG_ATTR_UNITS).GetString(), "Description");
    EXPECT_EQ(text->GetName(), "1001");
    EXPECT_TRUE(text->IsEnabled());
    EXPECT_EQ(text->GetHelpString(), "VAT Number");
    EXPECT_EQ(plain->GetName(), "3");
    EXPECT_FALSE(plain->IsEnabled());
    EXPECT_TRUE(plain->GetHelpString().empty());
    EXPECT_EQ(flag->GetName(), "1003");
    EXPECT_TRUE(flag->GetValue().GetBool());
    EXPECT_EQ(flag->GetHelpString(), "Auto");
    EXPECT_EQ(date->GetName(), "4");
    EXPECT_EQ(date->GetValueAsString(), " 5-MAR-2026");
    EXPECT_FALSE(date->IsEnabled());
    EXPECT_EQ(none->GetName(), "1002");
    EXPECT_EQ(none->GetValueAsString(), "");
    EXPECT_EQ(static_cast<orvane::myProperty*>(none)->m_kind, orvane::myProperty::kDate);
    EXPECT_EQ(amount->GetName(), "1015");
    EXPECT_EQ(amount->GetValueAsString(), "1234.5");
    EXPECT_TRUE(amount->IsEnabled());
    EXPECT_EQ(static_cast<orvane::myProperty*>(amount)->m_kind, orvane::myProperty::kReal);
    EXPECT_EQ(round->GetName(), "5");
    EXPECT_EQ(round->GetValueAsString(), "100");
    EXPECT_FALSE(round->IsEnabled());
    EXPECT_TRUE(round->GetHelpString().empty());
}

constexpr char kDateHint[] =
    "Invalid Date Value: type the day, the month's name and the year, for example 01-JAN-2025 "
    "or 1 January 2025";
constexpr char kVatHint[] = "A VAT number has 9 digits, for example 123456782";

// Every kind accepts empty text except a VAT number. Integers accept surrounding spaces and a sign
// but no fraction or overflow. Reals refuse thousands separators and non-finite values. Dates must
// exist on the calendar, with no leap day in 2023. A VAT number needs 9 digits, with an optional
// GB prefix and spaces.
TEST(Validation, EachKindAcceptsItsOwnText) {
    using orvane::myProperty;
    const struct {
        int kind;
        const char* text;
        const char* failure;  // nullptr: accepted
    } cases[] = {
        {myProperty::kText, "anything at all", nullptr},
        {myProperty::kInteger, "12", nullptr},
        {myProperty::kInteger, "", nullptr},
        {myProperty::kInteger, "  ", nullptr},
        {myProperty::kInteger, " -7 ", nullptr},
        {myProperty::kInteger, "12.5", "Invalid Integer Value"},
        {myProperty::kInteger, "12 apples", "Invalid Integer Value"},
        {myProperty::kInteger, "apples", "Invalid Integer Value"},
        {myProperty::kInteger, "+-7", "Invalid Integer Value"},
        {myProperty::kInteger, "nan", "Invalid Integer Value"},
        {myProperty::kInteger, "inf", "Invalid Integer Value"},
        {myProperty::kInteger, "99999999999999999999", "Invalid Integer Value"},
        {myProperty::kReal, "1234.56", nullptr},
        {myProperty::kReal, "-3", nullptr},
        {myProperty::kReal, "1e3", nullptr},
        {myProperty::kReal, "+2.5", nullptr},
        {myProperty::kReal, "", nullptr},
        {myProperty::kReal, "1,234", "Invalid Real Number Value"},
        {myProperty::kReal, "12 apples", "Invalid Real Number Value"},
        {myProperty::kReal, "abc", "Invalid Real Number Value"},
        {myProperty::kReal, "+-2.5", "Invalid Real Number Value"},
        {myProperty::kReal, "nan", "Invalid Real Number Value"},
        {myProperty::kReal, "inf", "Invalid Real Number Value"},
        {myProperty::kReal, "-inf", "Invalid Real Number Value"},
        {myProperty::kReal, "infinity", "Invalid Real Number Value"},
        {myProperty::kReal, "NaN", "Invalid Real Number Value"},
        {myProperty::kReal, "1e999", "Invalid Real Number Value"},
        {myProperty::kReal,
         "\xC2\xA3"
         "12",
         "Invalid Real Number Value"},
        {myProperty::kDate, "01-APR-2023", nullptr},
        {myProperty::kDate, "1 April 2023", nullptr},
        {myProperty::kDate, "", nullptr},
        {myProperty::kDate, "29-FEB-2023", kDateHint},
        {myProperty::kDate, "31/12/2026", kDateHint},
        {myProperty::kDate, "01/04/2023", kDateHint},
        {myProperty::kDate, "2025", kDateHint},
        {myProperty::kDate, "APR 2023", kDateHint},
        {myProperty::kVatNumber, "GB 123 456 782", nullptr},
        {myProperty::kVatNumber, "123456782", nullptr},
        {myProperty::kVatNumber, "", kVatHint},
        {myProperty::kVatNumber, "GB12345678", kVatHint},
        {myProperty::kVatNumber,
         "\xC2\xA3"
         "123456782",
         kVatHint},
    };
    for (const auto& c : cases) {
        // Names the kind and the text, so a failing row of the table can be found.
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " text <" << c.text << ">");
        // ValidationFailure yields nullptr or the failure text; the text is compared by content.
        const char* failure = orvane::ValidationFailure(c.kind, wxString::FromUTF8(c.text));
        if (c.failure == nullptr) {
            // The pointer is streamed only on failure, when it is non-null.
            EXPECT_EQ(failure, nullptr) << failure;
        } else {
            ASSERT_NE(failure, nullptr);
            EXPECT_STREQ(failure, c.failure);
        }
    }
}

TEST_F(DisplayTest, TypedAmountsAreCheckedBeforeTheyAreAccepted) {
    auto* display = MakeDisplay(orvane::DISPLAY_VAT_VALUES);
    wxPGProperty* box1 = display->Page()->GetPropertyByName("1015");
    ASSERT_NE(box1, nullptr);

    // A refused amount shows its message, keeps the editor on the row, leaves the value as it was
    // and never reaches ApplyChange.
    EXPECT_FALSE(TypeInto(display, box1, "twelve"));
    EXPECT_EQ(StatusText(), "Invalid Real Number Value");
    EXPECT_EQ(display->Grid()->GetSelection(), box1);  // the editor stays on the row
    EXPECT_EQ(box1->GetValueAsString(), "1234.5");
    EXPECT_TRUE(display->ids.empty());

    // Empty text passes validation and reaches ApplyChange as "".
    EXPECT_TRUE(TypeInto(display, box1, ""));
    ASSERT_EQ(display->ids.size(), 1u);
    EXPECT_EQ(display->names[0], "1015");
    EXPECT_EQ(display->ids[0], 1015);
    EXPECT_EQ(display->values[0], "");
}

TEST_F(DisplayTest, TypedDatesAreCheckedBeforeTheyAreAccepted) {
    auto* display = MakeDisplay(orvane::DISPLAY_HMRC_SETTINGS);
    wxPGProperty* date = display->Page()->GetPropertyByName("1002");
    ASSERT_NE(date, nullptr);
    // Each refusal shows the same hint in the status bar and records no edit.
    for (const char* bad : {"29-FEB-2023", "31/12/2026", "2025"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(TypeInto(display, date, bad));
        EXPECT_EQ(StatusText(), kDateHint);
    }
    // An accepted date reaches ApplyChange as the text typed, not reformatted.
    EXPECT_TRUE(TypeInto(display, date, "01-APR-2023"));
    ASSERT_EQ(display->ids.size(), 1u);
    EXPECT_EQ(display->ids[0], 1002);
    EXPECT_EQ(display->values[0], "01-APR-2023");
}

TEST_F(DisplayTest, EditOfACounterRowAndARefillInsideTheChangeFlow) {
    auto* display = MakeDisplay(orvane::DISPLAY_VAT_VALUES);
    display->refillOnChange = true;
    const int before = display->populated;
    // The counter-named text row: heading "1", then "2" is the source row.
    wxPGProperty* source = display->Page()->GetPropertyByName("2");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(TypeInto(display, source, "Manual please"));
    ASSERT_EQ(display->ids.size(), 1u);
    EXPECT_EQ(display->names[0], "2");
    // A counter-named row reports its counter number as its id.
    EXPECT_EQ(display->ids[0], 2);
    EXPECT_EQ(display->values[0], "Manual please");
    // The rebuild ran once the grid had finished with the edited row.
    EXPECT_EQ(display->populated, before + 1);
    // The rebuild restores Populate's fixed text, which shows the row was really recreated.
    EXPECT_EQ(display->Page()->GetPropertyByName("2")->GetValueAsString(), "Imported CSV");
}

TEST_F(DisplayTest, RightClickOpensTheMenuEnabledByTheRowsEntry) {
    orvane::Settings& s = GlobalSettings();
    orvane::AddPeriod(Period('O', 'O', 100));  // open obligation
    orvane::AddPeriod(Period('O', 'F', 200));  // fulfilled obligation
    // Start 0 puts the marker first, so the rows are heading "1", marker "2", open "3" and
    // fulfilled "4".
    orvane::AddPeriod(Period('1', 0, 0));      // penalties marker (sorts first)
    auto* status = MakeDisplay(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    wxPGProperty* heading = status->Page()->GetPropertyByName("1");
    wxPGProperty* marker = status->Page()->GetPropertyByName("2");
    wxPGProperty* open = status->Page()->GetPropertyByName("3");
    wxPGProperty* filed = status->Page()->GetPropertyByName("4");
    ASSERT_TRUE(heading && marker && open && filed);

    struct Case {
        const char* name;
        wxPGProperty* row;
        bool penalties;
        bool viewReturn;
        bool viewPenalties;
    } cases[] = {
        {"heading", heading, true, false, false},
        {"open obligation", open, false, false, false},
        {"fulfilled obligation", filed, false, true, false},
        {"marker without penalties", marker, false, false, false},
        {"marker with penalties", marker, true, false, true},
        {"open obligation after a fulfilled one", open, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The penalties are cleared before each case, so only the case's flag decides whether any
        // exist.
        orvane::ClearPenalties(s);
        // One penalty record is enough for the marker row to offer its penalty details.
        if (c.penalties) orvane::AddPenalty(0, "totalisations", nullptr, false);
        ContextMenuSeen seen = RightClick(status, c.row);
        ASSERT_TRUE(seen.opened);
        EXPECT_TRUE(seen.closed);
        // The menu keeps the clicked row, so its commands act on that row's entry.
        EXPECT_EQ(status->Menu()->m_property, c.row);
        EXPECT_EQ(seen.enabled, (std::map<int, bool>{
                                    {orvane::ID_CTX_VIEW_RETURN, c.viewReturn},
                                    // No receipt was kept for any of these periods.
                                    {orvane::ID_CTX_SHOW_RECEIPT, false},
                                    {orvane::ID_CTX_VIEW_PENALTY_DETAILS, c.viewPenalties},
                                    {orvane::ID_CTX_DELETE_ENTRY, true},
                                }));
    }
    // Escape chose nothing: the history is whole.
    EXPECT_EQ(orvane::CountPeriods(s), 3);
    EXPECT_TRUE(Boxes().empty());

    // In the penalty display only a charge reference leads to its details.
    orvane::ClearPenalties(s);
    orvane::AddPenalty(1, "penaltyChargeReference", "XR123", false);
    orvane::AddPenalty(1, "penaltyChargeAmount", "100.00", false);
    orvane::AddPenalty(3, "chargeReference", "XC9", true);
    // The penalty rows are added by hand: "1" to "3" carry the three records, and "4" carries no
    // entry.
    auto* penalties = new RecordingDisplay(frame_);
    penalties->Setup(orvane::DISPLAY_PENALTY_DETAILS);
    frame_->SelectDisplay(penalties);
    int n = 0;
    for (orvane::PenaltyRecord* r = s.Penalties; r != nullptr; r = r->Next) {
        penalties->AddInfoRow(r->Name, r->Value)->SetClientData(r);
        ++n;
    }
    penalties->AddInfoRow("no entry", "");
    Pump();
    // Only the two charge-reference records (rows 1 and 3) enable the detail item; the amount
    // record and the row without an entry do not.
    const bool expected[] = {true, false, true, false};
    // Guards the table against a change in the number of records.
    ASSERT_EQ(n + 1, static_cast<int>(std::size(expected)));
    for (int i = 0; i < n + 1; ++i) {
        SCOPED_TRACE(i + 1);
        ContextMenuSeen seen = RightClick(
            penalties, penalties->Page()->GetPropertyByName(wxString::Format("%d", i + 1)));
        ASSERT_TRUE(seen.opened);
        EXPECT_EQ(seen.enabled,
                  (std::map<int, bool>{{orvane::ID_CTX_VIEW_PENALTY_DETAIL, expected[i]}}));
    }
}

TEST_F(DisplayTest, DisplaysWithoutAMenuIgnoreARightClick) {
    auto* settings = MakeDisplay(orvane::DISPLAY_HMRC_SETTINGS);
    ASSERT_EQ(settings->Menu(), nullptr);
    // The display has no menu, so the click opens nothing and raises no box or wx assertion.
    ContextMenuSeen seen = RightClick(settings, settings->Page()->GetPropertyByName("1015"));
    EXPECT_FALSE(seen.opened);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(WxAssertions().empty());
}

TEST_F(DisplayTest, DeleteEntryUnlinksTheRowsEntryAndRebuilds) {
    orvane::Settings& s = GlobalSettings();
    orvane::AddPeriod(Period('O', 'F', 100));
    orvane::AddPeriod(Period('L', 0, 150));
    orvane::AddPeriod(Period('P', 0, 200));
    // Cleared so the check below shows that deleting an entry does not itself mark the settings
    // changed.
    s.Changed = false;
    auto* status = MakeDisplay(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    const int before = status->populated;

    // A right click on the row, then "Delete Entry", the menu's last item.
    auto deleteRow = [&](const char* name) {
        ContextMenuSeen seen =
            RightClick(status, status->Page()->GetPropertyByName(name), {WXK_UP, WXK_RETURN});
        EXPECT_TRUE(seen.opened);
        // The deletion's rebuild is allowed to finish before the list and the rows are checked.
        Pump();
    };
    deleteRow("3");  // the liability
    // Rows were heading "1", then periods at 100, 150 and 200 as "2" to "4"; removing "3" leaves
    // the obligation followed by the 'P' entry.
    ASSERT_EQ(orvane::CountPeriods(s), 2);
    EXPECT_EQ(s.Periods->Kind, 'O');
    EXPECT_EQ(s.Periods->Next->Kind, 'P');
    EXPECT_FALSE(s.Changed);
    EXPECT_EQ(status->populated, before + 1);
    EXPECT_EQ(status->Page()->GetPropertyByName("3")->GetValueAsString(), "P");

    deleteRow("1");  // the heading has no entry: nothing goes, the rows are rebuilt
    EXPECT_EQ(orvane::CountPeriods(s), 2);
    EXPECT_EQ(status->populated, before + 2);
}

TEST_F(DisplayTest, ContextCommandsWithoutAnEntryDoNothing) {
    auto* status = MakeDisplay(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    // The menu now points at the heading, which has no entry.
    ASSERT_TRUE(RightClick(status, status->Page()->GetPropertyByName("1")).opened);
    // Disabled in the menu, and still harmless when they arrive.
    for (int id : {orvane::ID_CTX_VIEW_RETURN, orvane::ID_CTX_VIEW_PENALTY_DETAILS}) {
        // The commands are delivered directly, bypassing the disabled menu items; with no entry
        // they neither write a status nor open a box.
        wxCommandEvent command(wxEVT_MENU, id);
        status->ProcessWindowEvent(command);
    }
    EXPECT_EQ(StatusText(), "");
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(DisplayTest, SubmitToHmrcIsTheMainWindowsSubmitReturn) {
    // In the sandbox, Submit to HMRC opens the submission dialog.
    orvane::UsingSandbox = true;
    auto* values = MakeDisplay(orvane::DISPLAY_VAT_VALUES);
    wxCommandEvent submit(wxEVT_MENU, orvane::ID_CTX_SUBMIT);
    values->ProcessWindowEvent(submit);
    ASSERT_NE(frame_->OpenDialog(), nullptr);
    EXPECT_EQ(frame_->OpenDialog()->GetTitle(), "VAT Submission Settings");
    // A second submit while that dialog is open only brings up the box asking to close it first.
    values->ProcessWindowEvent(submit);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "Please close other dialogues first.");
}

TEST_F(DisplayTest, ThreeColumnDisplaysDrawTheThirdTextAndFollowTheWindow) {
    auto* status = new RecordingDisplay(frame_);
    status->Setup(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    status->UseThreeColumns();
    status->Populate();
    wxString third = "Outstanding. Return is Due by  7-MAY-26";
    // The third text goes to the new third column of an info row.
    status->AddInfoRow(" 1-JAN-26 to 31-MAR-26", "", &third);
    frame_->SelectDisplay(status);
    EXPECT_EQ(status->GetColumnCount(), 3);
    // The display fills the frame's client area at both sizes, larger and smaller.
    for (wxSize size : {wxSize(700, 420), wxSize(420, 260)}) {
        frame_->SetSize(size);
        Pump();
        EXPECT_EQ(status->GetSize(), frame_->GetClientSize());
    }
    // A rebuild after the resizes must run with three columns in place.
    status->Refill();
    Pump();
}

TEST_F(DisplayTest, SelectingTheShownDisplayAgainRebuildsIt) {
    auto* display = MakeDisplay(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    EXPECT_TRUE(display->IsShown());
    EXPECT_EQ(frame_->CurrentDisplay(), display);
    EXPECT_EQ(display->GetPosition(), wxPoint(0, 0));
    EXPECT_EQ(display->GetSize(), frame_->GetClientSize());
    const int before = display->populated;
    // Selecting the display that is already shown rebuilds it once.
    frame_->SelectDisplay(display);
    EXPECT_EQ(display->populated, before + 1);

    // Selecting another display hides the first one without rebuilding it.
    auto* other = MakeDisplay(orvane::DISPLAY_CSV_SETTINGS);
    EXPECT_FALSE(display->IsShown());
    EXPECT_TRUE(other->IsShown());
    EXPECT_EQ(display->populated, before + 1);  // hiding does not rebuild
}

}  // namespace
}  // namespace orvane_test
