// The request dialogs: what each shows, the controls it hands to its operation and in which
// order, the date defaults and checks, and how it goes away again.
#include "ui/request_dialog.h"

#include <gtest/gtest.h>
#include <wx/filepicker.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <string>
#include <vector>

#include "displays_fixture.h"
#include "settings/install.h"
#include "settings/periods.h"
#include "support/paths.h"
#include "support/sandbox.h"
#include "ui/ids.h"

namespace orvane_test {
namespace {

using orvane::DialogControl;
using orvane::GlobalSettings;
using orvane::myModelessDialog;
using orvane::Settings;

// What the operations were asked, instead of asking HMRC.
struct Call {
    std::string operation;
    // Copies of the controls an operation was handed, in the order handed. Only the submit,
    // obligations, liabilities, payments and penalties fakes fill it; import and view leave it
    // empty.
    std::vector<DialogControl> controls;
    // Set only by the view fake. Tests compare it by address with a node of
    // GlobalSettings().Periods, so it must point into that list, not at a copy.
    const orvane::VatPeriod* period = nullptr;
    std::string text;  // import path or view-return scenario ("-" for none)
};

// A function-local static, so the captureless fakes can all reach one log without a capture. SetUp
// empties it before each test; tests that open several dialogs in a loop also clear it at the top
// of each round.
std::vector<Call>& Calls() {
    static std::vector<Call> calls;
    return calls;
}
// One switch read by every fake, so a single assignment makes all seven operations succeed or fail
// together. SetUp sets it back to true, so a test that turns it off affects only itself.
bool& Succeeds() {
    static bool succeeds = true;
    return succeeds;
}

// Shared body of the five fakes that take a control array: it logs the operation with `count`
// controls copied from `controls` and reports the current Succeeds() value. A null array logs no
// controls at all, whatever `count` says.
bool Record(const char* operation, int count, const DialogControl* controls) {
    Call call;
    call.operation = operation;
    if (controls != nullptr) call.controls.assign(controls, controls + count);
    Calls().push_back(call);
    return Succeeds();
}

// The lambdas are positional, so they must stay in the member order of RequestOperations: import,
// submit, view, obligations, liabilities, payments, penalties. Swapping two would make every test
// log the wrong operation name.
orvane::RequestOperations FakeOperations() {
    return orvane::RequestOperations{
        [](const char* path) {
            Call call;
            call.operation = "import";
            call.text = path;
            Calls().push_back(call);
            // Unlike the others, import answers with an int: 0 when succeeding and a nonzero value
            // when Succeeds() is false.
            return Succeeds() ? 0 : 10001;
        },
        [](int count, const DialogControl* c) { return Record("submit", count, c); },
        [](const orvane::VatPeriod* period, const char* scenario) {
            Call call;
            call.operation = "view";
            call.period = period;
            // A null scenario is logged as "-" because building a std::string from a null pointer
            // is undefined. Tests expect "-" for live-mode views.
            call.text = scenario != nullptr ? scenario : "-";
            Calls().push_back(call);
            return Succeeds();
        },
        [](int count, const DialogControl* c) { return Record("obligations", count, c); },
        [](int count, const DialogControl* c) { return Record("liabilities", count, c); },
        [](int count, const DialogControl* c) { return Record("payments", count, c); },
        [](int count, const DialogControl* c) { return Record("penalties", count, c); },
    };
}

// Drives the request dialogs through the main window, with the HMRC operations replaced by fakes
// that only log their arguments in Calls().
class RequestDialogTest : public FrameFixture {
protected:
    // A skipped fixture returns before installing anything, which is why TearDown only restores
    // the operations when the test was not skipped. The VAT number and a 2015-01-01 registration
    // give the date defaults and checks a known lower bound.
    void SetUp() override {
        FrameFixture::SetUp();
        if (IsSkipped()) return;
        Calls().clear();
        Succeeds() = true;
        orvane::DialogOperations() = FakeOperations();
        Settings& s = GlobalSettings();
        mox_text_copy(s.VatNumber, "123456789");
        s.VatRegistration = MakeDayNumber(2015, 1, 1);
    }
    void TearDown() override {
        // Restoring the real operations here keeps the fakes out of any later test that expects
        // the default ones.
        if (!IsSkipped()) orvane::DialogOperations() = orvane::DefaultDialogOperations();
        FrameFixture::TearDown();
    }

    // The business of the sandbox's test user, authorised with its tokens, in sandbox mode.
    void AuthoriseWith(Sandbox& sandbox) {
        // ASSERT_FALSE inside a void helper only returns from the helper. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE so the test stops too.
        const Tokens tokens = sandbox.UserTokens();
        ASSERT_FALSE(tokens.refreshToken.empty()) << sandbox.Log();
        orvane::InstallSettings install;
        install.Sandbox = {sandbox.Host(), sandbox.ClientId(), sandbox.ClientSecret()};
        install.CAFile = sandbox.CaFile();
        orvane::SetInstallation(install);
        Settings& s = GlobalSettings();
        // Runs after SetInstallation, so the environment picks up the sandbox host, client and CA
        // file just installed.
        orvane::SelectEnvironment(s, true);
        mox_text_copy(s.SettingsPath, SettingsFile());
        mox_text_copy(s.VatNumber, sandbox.Vrn());
        mox_text_copy(s.AccessToken, tokens.accessToken);
        mox_text_copy(s.RefreshToken, tokens.refreshToken);
        mox_text_copy(s.AccessScope, tokens.scope);
        // The tokens count as granted today.
        s.AccessCodeDate = Today();
    }

    // Opens the dialog of a command from the main window's menu.
    myModelessDialog* Open(int command, bool sandbox) {
        // The frame is made only on the first call, with that call's flag. Later calls reuse it
        // whatever `sandbox` says; UsingSandbox, set each time below, is what lets one frame open
        // both live and sandbox layouts.
        if (frame_ == nullptr) MakeFrame(sandbox);
        Pump();  // a dialog closed before is gone once the application was idle
        orvane::UsingSandbox = sandbox;
        Command(command);
        // Null when the command opened no dialog, or one of another type. Tests check this before
        // using the result.
        return dynamic_cast<myModelessDialog*>(frame_->OpenDialog());
    }

    // The texts of the dialog's static texts, in the order they were made.
    static std::vector<std::string> Texts(wxWindow* dialog) {
        // Only direct children are looked at, so a static text nested inside another window would
        // not be listed.
        std::vector<std::string> texts;
        for (wxWindow* child : dialog->GetChildren()) {
            if (auto* text = dynamic_cast<wxStaticText*>(child)) {
                texts.push_back(text->GetLabel().utf8_string());
            }
        }
        return texts;
    }

    // A control that is not a wxChoice gives an empty list, so comparing it with expected entries
    // also fails when the control has the wrong type.
    static std::vector<std::string> Entries(wxWindow* control) {
        std::vector<std::string> entries;
        auto* choice = dynamic_cast<wxChoice*>(control);
        if (choice == nullptr) return entries;
        for (unsigned i = 0; i < choice->GetCount(); ++i) {
            entries.push_back(choice->GetString(i).utf8_string());
        }
        return entries;
    }

    // Null when the control at `index` is missing or is not a date picker.
    static wxDatePickerCtrl* Picker(myModelessDialog* dialog, int index) {
        return dynamic_cast<wxDatePickerCtrl*>(dialog->Control(index));
    }

    // wxDateTime counts months from zero, hence `m - 1`. For example, 2022-12-31 becomes day 31 of
    // month index 11, year 2022.
    static void SetDay(wxDatePickerCtrl* picker, DayNumber day) {
        std::int32_t y = 0, m = 0, d = 0;
        SplitDate(day, &y, &m, &d, nullptr);
        picker->SetValue(wxDateTime(static_cast<wxDateTime::wxDateTime_t>(d),
                                    static_cast<wxDateTime::Month>(m - 1), y));
    }

    // Encodes the handed-over controls as one letter each. Any kind other than Choice or Date
    // counts as 'T', so a new kind would silently read as text.
    static std::string Kinds(const std::vector<DialogControl>& controls) {
        std::string kinds;
        for (const DialogControl& c : controls) {
            kinds += c.kind == DialogControl::Kind::Choice ? 'C'
                     : c.kind == DialogControl::Kind::Date ? 'D'
                                                           : 'T';
        }
        return kinds;
    }
};

// ---- What each dialog shows ------------------------------------------------------------------

struct Layout {
    // The menu command that opens the dialog, and also the value Kind() must return.
    int command;
    bool sandbox;
    const char* title;
    std::vector<std::string> texts;
    std::string kinds;  // the controls handed over, in order: C choice, D date, T text
};

// Used by gtest to name each parameter in failure output, for example "VAT Obligations (sandbox)".
void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.title << (l.sandbox ? " (sandbox)" : "");
}

// Runs TitleTextsAndControlOrder once per Layout below, each on a fresh fixture.
class DialogLayoutTest : public RequestDialogTest, public ::testing::WithParamInterface<Layout> {};

// Opens each dialog and checks it is shown under the shared id and name. It then checks the title,
// the static labels with their exact spacing, the order of controls handed to the operation, and
// the OK and Cancel buttons.
TEST_P(DialogLayoutTest, TitleTextsAndControlOrder) {
    const Layout& l = GetParam();
    myModelessDialog* dialog = Open(l.command, l.sandbox);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->GetId(), orvane::ID_DIALOG);
    EXPECT_EQ(dialog->GetName(), "dialog");
    EXPECT_EQ(dialog->Kind(), l.command);
    EXPECT_EQ(dialog->GetTitle(), l.title);
    EXPECT_EQ(Texts(dialog), l.texts);
    EXPECT_EQ(Kinds(dialog->ReadControls()), l.kinds);
    // The count of controls the dialog reports must equal the count it hands over, so no control
    // is left out of ReadControls.
    EXPECT_EQ(dialog->ControlCount(), static_cast<int>(l.kinds.size()));
    EXPECT_NE(dialog->FindWindow(wxID_OK), nullptr);
    EXPECT_NE(dialog->FindWindow(wxID_CANCEL), nullptr);
    const wxSize size = dialog->GetSize();
    // The dialog must be at least one and a half times as wide as it is tall, in integer
    // arithmetic: a height of 200 needs a width of at least 300.
    EXPECT_GE(size.x, size.y * 3 / 2);
}

// The label order need not match the control order. In the sandbox the liabilities scenario label
// comes first, but its choice is handed over last ("DDC"). The view-return period choice comes
// before the scenario choice, although its label comes after it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DialogLayoutTest,
    ::testing::Values(
        Layout{orvane::ID_GET_OBLIGATIONS,
               false,
               "VAT Obligations",
               {"Define the type(s) of Obligation to show.", "Type ",
                "The following fields can be omitted for OPEN obligations.", "From ", "To "},
               "CDD"},
        Layout{orvane::ID_GET_OBLIGATIONS,
               true,
               "VAT Obligations",
               {"Define the type(s) of Obligation to show.", "Type ", "Test Scenario ",
                "The following fields can be omitted for OPEN obligations.", "From ", "To "},
               "CDDC"},
        Layout{orvane::ID_VIEW_RETURN, false, "View VAT Return Settings", {"Period"}, "C"},
        Layout{orvane::ID_VIEW_RETURN,
               true,
               "View VAT Return Settings",
               {"Test Scenario", "Period"},
               "CC"},
        Layout{orvane::ID_GET_LIABILITIES,
               false,
               "View VAT Liabilities Settings",
               {"Maximum Date Range, 1 year.", "From ", "To "},
               "DD"},
        Layout{orvane::ID_GET_LIABILITIES,
               true,
               "View VAT Liabilities Settings",
               {"Test Scenario ", "Maximum Date Range, 1 year.", "From ", "To "},
               "DDC"},
        Layout{orvane::ID_GET_PAYMENTS,
               true,
               "View VAT Payments Settings",
               {"Test Scenario", "Maximum Date Range, 1 year.", "From ", "To "},
               "DDC"},
        Layout{orvane::ID_GET_PENALTIES, false, "View VAT Penalties Settings", {}, ""},
        Layout{
            orvane::ID_GET_PENALTIES, true, "View VAT Penalties Settings", {"Test Scenario"}, "C"},
        Layout{orvane::ID_SUBMIT_RETURN,
               true,
               "VAT Submission Settings",
               {"Test Scenario", "Period Key xxxx"},
               "CT"}));

// In the sandbox, each scenario choice lists its scenarios and starts on entry 0. The obligations
// status choice is the exception and starts on "Open".
TEST_F(RequestDialogTest, ScenarioChoicesStartAtTheirFirstEntry) {
    struct Case {
        int command;
        // Position of the scenario choice among the dialog's controls, matching the C positions in
        // the layouts above.
        int at;  // index of the scenario control
        std::vector<std::string> first;
        // The exact number of entries, so an added or dropped scenario fails the test.
        std::size_t count;
    } cases[] = {
        {orvane::ID_GET_OBLIGATIONS, 3, {"Default", "QUARTERLY_NONE_MET"}, 32},
        {orvane::ID_VIEW_RETURN, 1, {"Default", "DATE_RANGE_TOO_LARGE"}, 2},
        {orvane::ID_GET_LIABILITIES, 2, {"Default", "SINGLE_LIABILITY"}, 5},
        {orvane::ID_GET_PAYMENTS, 2, {"Default", "SINGLE_PAYMENT"}, 5},
        {orvane::ID_GET_PENALTIES, 0, {"DEFAULT", "NO_PENALTIES"}, 9},
        {orvane::ID_SUBMIT_RETURN, 0, {"Default", "INVALID_VRN"}, 6},
    };
    // Each dialog is cancelled before the next Open. Otherwise the next command would be refused
    // while a dialog is still open, and Open's Pump removes the cancelled one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        myModelessDialog* dialog = Open(c.command, true);
        ASSERT_NE(dialog, nullptr);
        const std::vector<std::string> entries = Entries(dialog->Control(c.at));
        ASSERT_EQ(entries.size(), c.count);
        EXPECT_EQ(entries[0], c.first[0]);
        EXPECT_EQ(entries[1], c.first[1]);
        // The scenario choice starts on its first entry, "Default" or "DEFAULT".
        EXPECT_EQ(dynamic_cast<wxChoice*>(dialog->Control(c.at))->GetSelection(), 0);
        Press(dialog, wxID_CANCEL);
    }
    myModelessDialog* dialog = Open(orvane::ID_GET_OBLIGATIONS, true);
    const std::vector<std::string> scenarios = Entries(dialog->Control(3));
    // Spot checks inside the 32 obligation scenarios: entry 22, and the last entry at 31.
    EXPECT_EQ(scenarios[22], "MONTHLY_OBS_12_FULFILLED");
    EXPECT_EQ(scenarios[31], "NOT_FOUND");
    EXPECT_EQ(Entries(dialog->Control(0)),
              (std::vector<std::string>{"<all>", "Open", "Fulfilled"}));
    // The status choice starts on "Open", not on its first entry "<all>".
    EXPECT_EQ(dynamic_cast<wxChoice*>(dialog->Control(0))->GetSelection(), 1);
}

// A dialog made directly on a live frame: BuildSubmission leaves it unshown, with kind 0 and no
// controls. The test destroys it itself because no command opened it.
TEST_F(RequestDialogTest, SubmissionIsOnlyBuiltInTheSandbox) {
    MakeFrame(false);
    auto* dialog = new myModelessDialog(frame_);
    dialog->BuildSubmission();
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(dialog->Kind(), 0);
    EXPECT_EQ(dialog->ControlCount(), 0);
    dialog->Destroy();
}

// The periods run fulfilled, open, open. The key starts at the first open one, "22A2", not at the
// first period listed.
TEST_F(RequestDialogTest, SubmissionPeriodKeyStartsAtTheFirstOpenObligation) {
    Settings& s = GlobalSettings();
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2022, 1, 1), "22A1"), s);
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2022, 4, 1), "22A2"), s);
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2022, 7, 1), "22A3"), s);
    myModelessDialog* dialog = Open(orvane::ID_SUBMIT_RETURN, true);
    ASSERT_NE(dialog, nullptr);
    auto* key = dynamic_cast<wxTextCtrl*>(dialog->Control(1));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetValue(), "22A2");
    // Typed one character at a time, as from the keyboard: the fifth is refused.
    key->Clear();
    // Six characters are written one at a time, and only the first four are kept.
    for (const char* c : {"A", "B", "C", "D", "E", "F"}) key->WriteText(c);
    EXPECT_EQ(key->GetValue(), "ABCD");

    // Entry 4 of the submission scenarios; its text is checked below as "DUPLICATE_SUBMISSION".
    dynamic_cast<wxChoice*>(dialog->Control(0))->SetSelection(4);
    Press(dialog, wxID_OK);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].operation, "submit");
    ASSERT_EQ(Calls()[0].controls.size(), 2u);
    // A handed-over choice carries both its selected index and that entry's text.
    EXPECT_EQ(Calls()[0].controls[0].index, 4);
    EXPECT_EQ(Calls()[0].controls[0].text, "DUPLICATE_SUBMISSION");
    EXPECT_EQ(Calls()[0].controls[1].text, "ABCD");
    // A successful submit leaves "OK" in the status bar and hides the dialog.
    EXPECT_EQ(StatusText(), "OK");
    EXPECT_FALSE(dialog->IsShown());
}

// With no period added, the period key text starts empty.
TEST_F(RequestDialogTest, SubmissionWithoutAnOpenObligationStartsEmpty) {
    myModelessDialog* dialog = Open(orvane::ID_SUBMIT_RETURN, true);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dynamic_cast<wxTextCtrl*>(dialog->Control(1))->GetValue(), "");
}

// ---- Dates ---------------------------------------------------------------------------------

TEST_F(RequestDialogTest, DateDefaultsAreTheYearBeforeTheReferenceDay) {
    // The reference day is the fixed 2022-12-31 in the sandbox and today in live mode. "From" is
    // 364 days before it, but never before registration. In the first case 2022-12-31 minus 364
    // gives 2022-01-01. A 2022-06-01 registration is later than that, so it becomes the "from"
    // day.
    const DayNumber lastOfDec2022 = MakeDayNumber(2022, 12, 31);
    struct Case {
        bool sandbox;
        DayNumber registration;
        DayNumber from;
        DayNumber to;
    } cases[] = {
        {true, MakeDayNumber(2015, 1, 1), lastOfDec2022 - 364, lastOfDec2022},
        {true, MakeDayNumber(2022, 6, 1), MakeDayNumber(2022, 6, 1), lastOfDec2022},
        // Registered after the sandbox's fixed day: the range runs from registration to today,
        // never ending before it starts.
        {true, Today() - 100, Today() - 100, Today()},
        {true, Today() - 900, Today() - 364, Today()},
        {false, MakeDayNumber(2015, 1, 1), Today() - 364, Today()},
    };
    // Each registration is tried on all three dialogs that have date pickers. VatRegistration
    // stays at the last case's value for the rest of this test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sandbox);
        GlobalSettings().VatRegistration = c.registration;
        for (int command :
             {orvane::ID_GET_OBLIGATIONS, orvane::ID_GET_LIABILITIES, orvane::ID_GET_PAYMENTS}) {
            SCOPED_TRACE(command);
            myModelessDialog* dialog = Open(command, c.sandbox);
            ASSERT_NE(dialog, nullptr);
            // The obligations dialog has its status choice first, so its pickers sit at 1 and 2;
            // the liabilities and payments pickers sit at 0 and 1.
            const int first = command == orvane::ID_GET_OBLIGATIONS ? 1 : 0;
            EXPECT_EQ(myModelessDialog::PickerDay(Picker(dialog, first)), c.from);
            EXPECT_EQ(myModelessDialog::PickerDay(Picker(dialog, first + 1)), c.to);
            Press(dialog, wxID_CANCEL);
        }
    }
    // In the sandbox the reference day ignores its second argument and is always 2022-12-31.
    EXPECT_EQ(orvane::DialogReferenceDay(true, 12345), lastOfDec2022);
}

// DateRangeFailure gives "" when the range passes, and otherwise the message of the first check
// that fails. The last two arguments are the texts shown for a missing "from" and "to" date.
TEST(DateRangeFailureTest, TestsInOrderAndStopsAtTheFirst) {
    const DayNumber today = MakeDayNumber(2024, 6, 15);
    const DayNumber reg = MakeDayNumber(2018, 1, 1);
    const DayNumber from = MakeDayNumber(2023, 1, 1);
    struct Case {
        const char* what;
        DayNumber from;
        DayNumber to;
        std::string failure;
    } cases[] = {
        {"366 days", from, from + 366, ""},
        {"367 days", from, from + 367, "Date Range is Invalid, longer than One Year."},
        {"equal dates", from, from,
         "Dates are invalid, 1-JAN-2023 must be earlier than 1-JAN-2023"},
        {"reversed", from + 10, from,
         "Dates are invalid, 11-JAN-2023 must be earlier than 1-JAN-2023"},
        {"1460 days ago", today - 1460, today - 1460 + 30, ""},
        {"1461 days ago", today - 1461, today - 1461 + 30,
         "Date 15-JUN-2020 is more than 4 years ago"},
        {"before registration", reg - 1, reg + 30,
         "Date 31-DEC-2017 is before you registered for VAT"},
        {"no from date", 0, from, "Date (none) is invalid"},
        {"no to date", from, 0, "Date (none) is invalid"},
    };
    // Worked limits: 2023-01-01 + 366 is 2024-01-02 and passes, while one day more fails. Today
    // minus 1461 is 2020-06-15 and fails the four-year check. The registration case, 2017-12-31,
    // is also more than four years back, yet only the registration message appears. A zero day
    // counts as no date.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvane::DateRangeFailure(c.from, c.to, reg, today, "(none)", "(none)"),
                  c.failure);
    }
}

// A range one day over a year fails the date check: nothing is sent, the dialog stays open, and
// one error box appears.
TEST_F(RequestDialogTest, FailedDateCheckKeepsTheDialogOpenAndSendsNothing) {
    myModelessDialog* dialog = Open(orvane::ID_GET_LIABILITIES, false);
    ASSERT_NE(dialog, nullptr);
    // 400 days back stays within four years and after the 2015 registration, so only the length
    // check can fail.
    const DayNumber from = Today() - 400;
    SetDay(Picker(dialog, 0), from);
    SetDay(Picker(dialog, 1), from + 367);
    Press(dialog, wxID_OK);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(dialog->IsShown());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "*** ERROR ***");
    EXPECT_EQ(Boxes()[0].text, "Date Range is Invalid, longer than One Year.");
    // The box is shown with the error icon style.
    EXPECT_NE(Boxes()[0].style & wxICON_ERROR, 0);

    // Corrected, the same dialog sends the request and goes.
    SetDay(Picker(dialog, 1), from + 366);
    // At 366 days the same dialog passes the check and hands both dates over in picker order.
    Press(dialog, wxID_OK);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].operation, "liabilities");
    ASSERT_EQ(Calls()[0].controls.size(), 2u);
    EXPECT_EQ(Calls()[0].controls[0].date, from);
    EXPECT_EQ(Calls()[0].controls[1].date, from + 366);
    EXPECT_FALSE(dialog->IsShown());
    // After idle the dialog is gone, and a successful liabilities request switches the display to
    // the submissions history.
    Pump();
    EXPECT_EQ(frame_->OpenDialog(), nullptr);
    EXPECT_EQ(frame_->CurrentDisplay()->GetType(), orvane::DISPLAY_SUBMISSIONS_HISTORY);
    EXPECT_EQ(StatusText(), "OK");
}

// With status "Open" the request is sent even though "to" lies before "from". "<all>" (0) and
// "Fulfilled" (2) still get the date check and its error box.
TEST_F(RequestDialogTest, OpenObligationsAreRequestedWhateverTheDates) {
    struct Case {
        int status;
        bool sent;
    } cases[] = {{1, true}, {0, false}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Calls().clear();
        Boxes().clear();
        myModelessDialog* dialog = Open(orvane::ID_GET_OBLIGATIONS, true);
        ASSERT_NE(dialog, nullptr);
        dynamic_cast<wxChoice*>(dialog->Control(0))->SetSelection(c.status);
        // Scenario entry 31, "NOT_FOUND", so the test can check that the last entry is handed
        // over.
        dynamic_cast<wxChoice*>(dialog->Control(3))->SetSelection(31);
        SetDay(Picker(dialog, 1), MakeDayNumber(2022, 12, 31));
        SetDay(Picker(dialog, 2), MakeDayNumber(2022, 1, 1));  // before the from date
        Press(dialog, wxID_OK);
        EXPECT_EQ(!Calls().empty(), c.sent);
        EXPECT_EQ(Boxes().empty(), c.sent);
        EXPECT_EQ(dialog->IsShown(), !c.sent);
        if (c.sent) {
            const std::vector<DialogControl>& sent = Calls()[0].controls;
            ASSERT_EQ(Kinds(sent), "CDDC");
            EXPECT_EQ(sent[0].index, 1);
            EXPECT_EQ(sent[0].text, "Open");
            EXPECT_EQ(sent[1].date, MakeDayNumber(2022, 12, 31));
            EXPECT_EQ(sent[2].date, MakeDayNumber(2022, 1, 1));
            EXPECT_EQ(sent[3].index, 31);
            EXPECT_EQ(sent[3].text, "NOT_FOUND");
        } else {
            EXPECT_EQ(Boxes()[0].text,
                      "Dates are invalid, 31-DEC-2022 must be earlier than 1-JAN-2022");
            // A failed check leaves the dialog open, so it must be cancelled before the next
            // round's Open.
            Press(dialog, wxID_CANCEL);
        }
        Pump();
    }
}

// ---- The other requests --------------------------------------------------------------------

TEST_F(RequestDialogTest, ViewReturnOffersOnlyUndefinedWithoutAFiledReturn) {
    // With only an open period there is no filed return to view. The period choice holds just
    // "undefined", and OK hides the dialog without calling the view operation.
    Settings& s = GlobalSettings();
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2022, 4, 1)), s);
    myModelessDialog* dialog = Open(orvane::ID_VIEW_RETURN, false);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Entries(dialog->Control(0)), std::vector<std::string>{"undefined"});
    Press(dialog, wxID_OK);
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(dialog->IsShown());
}

// Of the periods fulfilled, open and fulfilled, only the two fulfilled ones are offered. Choosing
// entry 1 must send the third period in the settings list, skipping the open one.
TEST_F(RequestDialogTest, ViewReturnRequestsTheChosenFiledPeriod) {
    Settings& s = GlobalSettings();
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2022, 1, 1)), s);
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2022, 4, 1)), s);
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2022, 7, 1)), s);
    for (bool sandbox : {false, true}) {
        SCOPED_TRACE(sandbox);
        Calls().clear();
        myModelessDialog* dialog = Open(orvane::ID_VIEW_RETURN, sandbox);
        ASSERT_NE(dialog, nullptr);
        auto* period = dynamic_cast<wxChoice*>(dialog->Control(0));
        ASSERT_EQ(period->GetCount(), 2u);
        // The day of each date is padded to two characters, hence the leading spaces.
        EXPECT_EQ(period->GetString(0), " 1-JAN-2022 to  1-APR-2022");
        period->SetSelection(1);
        // Sandbox scenario entry 1 is "DATE_RANGE_TOO_LARGE". In live mode there is no scenario
        // control, and the fake logs "-".
        if (sandbox) dynamic_cast<wxChoice*>(dialog->Control(1))->SetSelection(1);
        Press(dialog, wxID_OK);
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(Calls()[0].operation, "view");
        EXPECT_EQ(Calls()[0].period, s.Periods->Next->Next);
        EXPECT_EQ(Calls()[0].text, sandbox ? "DATE_RANGE_TOO_LARGE" : "-");
        Pump();
    }
}

// Live penalties hand over no controls at all; the sandbox hands over its one scenario choice.
TEST_F(RequestDialogTest, PenaltiesSendTheScenarioOnlyInTheSandbox) {
    for (bool sandbox : {false, true}) {
        SCOPED_TRACE(sandbox);
        Calls().clear();
        myModelessDialog* dialog = Open(orvane::ID_GET_PENALTIES, sandbox);
        ASSERT_NE(dialog, nullptr);
        Press(dialog, wxID_OK);
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(Kinds(Calls()[0].controls), sandbox ? "C" : "");
        Pump();
    }
}

// When the operation fails, the dialog still hides, but the display stays on the VAT values and
// the status is not "OK".
TEST_F(RequestDialogTest, AFailedRequestClosesTheDialogWithoutSwitchingTheDisplay) {
    Succeeds() = false;
    MakeFrame(false);
    Show(orvane::DISPLAY_VAT_VALUES);
    myModelessDialog* dialog = Open(orvane::ID_GET_PAYMENTS, false);
    ASSERT_NE(dialog, nullptr);
    Press(dialog, wxID_OK);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].operation, "payments");
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(frame_->CurrentDisplay()->GetType(), orvane::DISPLAY_VAT_VALUES);
    EXPECT_NE(StatusText(), "OK");
}

// The file picker starts at the saved import file and hands its path to the import operation. The
// display switches to the VAT values whether the import succeeds or fails.
TEST_F(RequestDialogTest, ImportReadsThePickedFileAndShowsTheValuesWhateverTheResult) {
    Settings& s = GlobalSettings();
    mox_text_copy(s.ImportFile, Path("figures.txt"));
    WriteFile(Path("figures.txt"), "x\n");
    s.ImportFormat = 2;
    for (bool works : {true, false}) {
        SCOPED_TRACE(works);
        Succeeds() = works;
        Calls().clear();
        myModelessDialog* dialog = Open(orvane::ID_IMPORT, false);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->GetTitle(), "Import from a .txt file");
        EXPECT_EQ(Texts(dialog), std::vector<std::string>{"Name : "});
        auto* picker = dynamic_cast<wxFilePickerCtrl*>(dialog->Control(0));
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(picker->GetName(), "filepicker");
        EXPECT_EQ(picker->GetPath(), Path("figures.txt"));
        Press(dialog, wxID_OK);
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(Calls()[0].text, Path("figures.txt"));
        EXPECT_EQ(frame_->CurrentDisplay()->GetType(), orvane::DISPLAY_VAT_VALUES);
        EXPECT_FALSE(dialog->IsShown());
        Pump();
    }
}

// The first filter pair comes from the extension argument; the spreadsheet and all-files pairs are
// always added after it.
TEST(ImportWildcard, OffersTheExportSpreadsheetsAndAllFiles) {
    EXPECT_EQ(orvane::ImportWildcard("txt"),
              "*.txt|*.txt|Spreadsheets (*.xlsx;*.xlsm;*.ods)|*.xlsx;*.xlsm;*.ods|All files (*)|*");
    EXPECT_EQ(orvane::ImportWildcard("csv"),
              "*.csv|*.csv|Spreadsheets (*.xlsx;*.xlsm;*.ods)|*.xlsx;*.xlsm;*.ods|All files (*)|*");
}

// A workbook saved by LibreOffice Calc, picked in the dialog: the values display shows its
// figures and the status bar the cell each came from, whatever "Tab Delimited" says.
TEST_F(RequestDialogTest, ImportOfAWorkbookNamesTheCellOfEachFigure) {
    // Uses the real operations, so the workbook files are actually read and the cell references
    // applied.
    orvane::DialogOperations() = orvane::DefaultDialogOperations();
    MakeFrame(false);
    Settings& s = GlobalSettings();
    for (const char* file : {"import/vat-return.xlsx", "import/vat-return.ods"}) {
        SCOPED_TRACE(file);
        mox_text_copy(s.ImportFile, orvane_test::DataPath(file));
        s.ImportFormat = 1;
        // CellRef indices 5, 8, 10 and 11 are reported below as boxes 1, 4, 6 and 7. The bare "D6"
        // is reported with the sheet name 'Sales data'.
        mox_text_copy(s.CellRef[5], "D6");
        mox_text_copy(s.CellRef[8], "VAT!B4");
        mox_text_copy(s.CellRef[10], "'Sales data'!C6");
        mox_text_copy(s.CellRef[11], "VAT!B3");
        // Cleared first, so the 600 checked below can only come from the workbook.
        s.Values.Value[5] = 0;
        myModelessDialog* dialog = Open(orvane::ID_IMPORT, false);
        ASSERT_NE(dialog, nullptr);
        Press(dialog, wxID_OK);
        EXPECT_EQ(StatusText(),
                  "Box 1 from 'Sales data'!D6, box 4 from VAT!B4, box 6 from 'Sales data'!C6, "
                  "box 7 from VAT!B3");
        EXPECT_EQ(s.Values.Value[5], 600);
        EXPECT_EQ(s.Values.Value[9], 400);
        EXPECT_EQ(frame_->CurrentDisplay()->GetType(), orvane::DISPLAY_VAT_VALUES);
        Pump();
    }
}

// ---- Against the offline sandbox ---------------------------------------------------------------

// The dialog's controls reach HMRC as the API expects them: "<all>" asks for the whole range of
// the pickers and no status.
TEST_F(RequestDialogTest, ObligationsDialogDrivesTheRealRequest) {
    // Real operations against a locally started sandbox, so the HTTP request itself can be
    // inspected.
    orvane::DialogOperations() = orvane::DefaultDialogOperations();
    Sandbox sandbox({"--auto-grant"});
    ASSERT_TRUE(sandbox.Started()) << sandbox.Log();
    ASSERT_NO_FATAL_FAILURE(AuthoriseWith(sandbox));
    Settings& s = GlobalSettings();
    s.BypassE19210 = true;  // the test machine's address is no business LAN address
    // Empties the sandbox's request log, so only requests made by this dialog are counted below.
    ASSERT_TRUE(sandbox.ClearRequests());

    myModelessDialog* dialog = Open(orvane::ID_GET_OBLIGATIONS, true);
    ASSERT_NE(dialog, nullptr);
    dynamic_cast<wxChoice*>(dialog->Control(0))->SetSelection(0);
    // The sandbox's default range lies in 2022, which may be too long ago for "<all>".
    SetDay(Picker(dialog, 1), Today() - 300);
    SetDay(Picker(dialog, 2), Today() - 1);
    // The picker days in ISO form, to compare with the query parameters HMRC receives.
    const std::string from = Picker(dialog, 1)->GetValue().FormatISODate().utf8_string();
    const std::string to = Picker(dialog, 2)->GetValue().FormatISODate().utf8_string();
    Press(dialog, wxID_OK);
    // gtest evaluates the streamed message only when the check fails, so Boxes()[0] is read only
    // when a box exists.
    EXPECT_TRUE(Boxes().empty()) << Boxes()[0].text;
    EXPECT_EQ(StatusText(), "OK") << sandbox.Log();
    ASSERT_NE(frame_->CurrentDisplay(), nullptr);
    EXPECT_EQ(frame_->CurrentDisplay()->GetType(), orvane::DISPLAY_SUBMISSIONS_HISTORY);

    std::vector<RecordedRequest> asked;
    for (RecordedRequest& r : sandbox.Requests()) {
        // Keeps only the obligations calls out of all the recorded requests.
        if (r.path.find("/obligations") != std::string::npos) asked.push_back(r);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].params["from"], from);
    EXPECT_EQ(asked[0].params["to"], to);
    // "<all>" sends no status parameter, and the default scenario sends no test-scenario header.
    EXPECT_EQ(asked[0].params.count("status"), 0u);
    EXPECT_EQ(asked[0].headers.count("gov-test-scenario"), 0u);
}

// The refresh before a download dies on the way: HMRC never refused anything, so the user is
// told it could not be reached, the tokens stay and every HMRC command stays enabled.
TEST_F(RequestDialogTest, RefreshWhoseConnectionDiesKeepsTheHmrcCommands) {
    orvane::DialogOperations() = orvane::DefaultDialogOperations();
    Sandbox sandbox({"--auto-grant"});
    ASSERT_TRUE(sandbox.Started()) << sandbox.Log();
    ASSERT_NO_FATAL_FAILURE(AuthoriseWith(sandbox));
    Settings& s = GlobalSettings();
    s.AccessTokenTime = 0;  // used: the download refreshes it first
    s.BypassE19210 = true;
    const std::string accessBefore = s.AccessToken, refreshBefore = s.RefreshToken;
    // Saved first, so the file can be checked as left untouched after the failed refresh.
    ASSERT_TRUE(orvane::SaveSettings(s));
    const std::string fileBefore = ReadFile(SettingsFile());
    ASSERT_TRUE(sandbox.ClearRequests());
    // Makes the sandbox drop the connection on token requests instead of answering them.
    FailureRule dies;
    dies.path = "/oauth/token";
    dies.action = "drop";
    ASSERT_TRUE(sandbox.Fail(dies));

    myModelessDialog* dialog = Open(orvane::ID_GET_OBLIGATIONS, true);
    ASSERT_NE(dialog, nullptr);
    Press(dialog, wxID_OK);
    // Lets any work queued after the press run before the results are checked.
    Pump();

    const std::string unreached =
        "HMRC could not be reached: Server returned nothing (no headers, no data): Empty reply "
        "from server. Your authorisation is kept; try again later.";
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, unreached);
    EXPECT_EQ(StatusText(), unreached);
    EXPECT_EQ(std::string(s.AccessToken), accessBefore);
    EXPECT_EQ(std::string(s.RefreshToken), refreshBefore);
    EXPECT_EQ(ReadFile(SettingsFile()), fileBefore);
    std::size_t tokenRequests = 0;
    // Exactly one token request: the dropped refresh is not retried.
    for (const RecordedRequest& r : sandbox.Requests()) tokenRequests += r.path == "/oauth/token";
    EXPECT_EQ(tokenRequests, 1u);

    // The enabled states are read after the frame has handled a menu-open event for the HMRC menu.
    wxMenuBar* bar = frame_->MenuBar();
    wxMenu* hmrc = bar->GetMenu(bar->FindMenu("HMRC"));
    wxMenuEvent open(wxEVT_MENU_OPEN, 0, hmrc);
    open.SetEventObject(frame_);
    frame_->ProcessWindowEvent(open);
    for (int id : {orvane::ID_VIEW_RETURN, orvane::ID_GET_OBLIGATIONS, orvane::ID_GET_LIABILITIES,
                   orvane::ID_GET_PAYMENTS, orvane::ID_GET_PENALTIES}) {
        EXPECT_TRUE(hmrc->IsEnabled(id)) << id;
    }
    EXPECT_FALSE(hmrc->IsEnabled(orvane::ID_AUTHORIZE)) << "no new authorisation asked for";
}

// ---- Going away ----------------------------------------------------------------------------

TEST_F(RequestDialogTest, CancelThenAnotherRequestOnceIdle) {
    // A second request command while a dialog is open is refused with a box, and the open dialog
    // stays the same.
    myModelessDialog* first = Open(orvane::ID_GET_OBLIGATIONS, false);
    ASSERT_NE(first, nullptr);
    Command(orvane::ID_GET_LIABILITIES);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "Please close other dialogues first.");
    EXPECT_EQ(frame_->OpenDialog(), first);

    // The weak reference becomes null once the dialog is destroyed, which tells hiding apart from
    // destruction.
    wxWeakRef<wxDialog> alive(first);
    Press(first, wxID_CANCEL);
    EXPECT_FALSE(first->IsShown());
    EXPECT_TRUE(alive);
    Pump();  // idle: the main window destroys the hidden dialog
    EXPECT_FALSE(alive);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(frame_->OpenDialog(), nullptr);
    // After idle, a new request opens normally without a further refusal box.
    myModelessDialog* second = Open(orvane::ID_GET_LIABILITIES, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetTitle(), "View VAT Liabilities Settings");
    EXPECT_EQ(Boxes().size(), 1u);
}

// Closing through the window's close box hides the dialog like Cancel does, sends nothing, and
// leaves its destruction to the next idle.
TEST_F(RequestDialogTest, TheCloseBoxOnlyHidesTheDialog) {
    myModelessDialog* dialog = Open(orvane::ID_GET_PENALTIES, false);
    ASSERT_NE(dialog, nullptr);
    wxWeakRef<wxDialog> alive(dialog);
    dialog->Close();
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_TRUE(alive);  // still there until the main window is idle
    Pump();
    EXPECT_FALSE(alive);
    EXPECT_EQ(frame_->OpenDialog(), nullptr);
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace orvane_test
