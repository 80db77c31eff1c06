// The review window before the legal declaration, and the import's doubts, through the main
// window against the offline sandbox: what the window shows, the confirmation that holds back
// Continue, its size, and that a filed return viewed from HMRC is never filed again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/filepicker.h>
#include <wx/scrolwin.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "displays_fixture.h"
#include "settings/install.h"
#include "settings/periods.h"
#include "support/sandbox.h"
#include "ui/ids.h"
#include "ui/request_dialog.h"
#include "ui/review_dialog.h"

namespace orvane_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The texts as one line each: the window wraps long ones to its width.
std::vector<std::string> Flat(std::vector<std::string> texts) {
    // Each newline becomes a space in place on a copy, so a wrapped text matches its one-line
    // form; "Period 1-OCT-2026 to\n31-DEC-2026" becomes "Period 1-OCT-2026 to 31-DEC-2026".
    for (std::string& text : texts)
        for (char& c : text)
            if (c == '\n') c = ' ';
    return texts;
}

// Builds a review for period key 26A4 with nine boxes reading £1.00 to £9.00, two source lines and
// the given number of warnings, each ending with its index in brackets so no two are alike; a
// confirmation text is set only when confirm is true.
orvane::ReturnReview SampleReview(bool confirm, int warnings) {
    orvane::ReturnReview r;
    r.periodKey = L"26A4";
    r.start = L"1-OCT-2026";
    r.end = L"31-DEC-2026";
    r.due = L"7-FEB-2027";
    for (int box = 1; box <= 9; ++box) {
        r.boxLabels.push_back(L"Box " + std::to_wstring(box));
        r.boxTexts.push_back(L"\u00a3" + std::to_wstring(box) + L".00");
    }
    r.sources = {L"Imported from /home/a/export.csv", L"box 1 from C2 = 2"};
    for (int i = 0; i < warnings; ++i)
        r.warnings.push_back(
            L"box 1: cell C2 \"2\" and the next cell \"450.00\" look like one "
            L"number, 2,450.00, split by a thousands comma; read as 2.00 (" +
            std::to_wstring(i) + L")");
    r.needsConfirmation = confirm;
    if (confirm)
        r.confirmation =
            L"I have checked that these figures are for 1-OCT-2026 to "
            L"31-DEC-2026";
    return r;
}

class ReviewWindowTest : public FrameFixture {};

TEST_F(ReviewWindowTest, ShowsPeriodBoxesSourcesAndWarningsAllInside) {
    MakeFrame();
    // A dozen warnings is more than an import can raise; sixty must still leave the buttons in
    // sight, with the list scrolling.
    for (int warnings : {0, 3, 12, 60}) {
        SCOPED_TRACE(warnings);
        // Each pass builds a fresh dialog that needs no confirmation, so Continue must be enabled
        // from the start and Confirmation() must return null.
        orvane::ReviewDialog dialog(frame_, SampleReview(false, warnings));
        dialog.Show();
        Pump();
        EXPECT_EQ(dialog.GetTitle(), "Review the VAT Return");
        std::vector<std::string> texts;
        // Converted to UTF-8 so the pound sign compares with the byte strings below.
        for (const wxString& t : dialog.Texts()) texts.push_back(t.utf8_string());
        texts = Flat(texts);
        EXPECT_THAT(texts, Contains("Period 1-OCT-2026 to 31-DEC-2026, due 7-FEB-2027 (period key "
                                    "26A4)"));
        EXPECT_THAT(texts, Contains("\xC2\xA3"
                                    "9.00"));
        EXPECT_THAT(texts, Contains("box 1 from C2 = 2"));
        if (warnings == 0) {
            EXPECT_THAT(texts, Contains("Nothing in these figures looks doubtful."));
        } else {
            EXPECT_THAT(texts, Contains(HasSubstr("split by a thousands comma")));
        }
        EXPECT_TRUE(dialog.ContinueButton()->IsEnabled());
        EXPECT_EQ(dialog.Confirmation(), nullptr);
        // Nothing is cut off: every control lies inside the window, and the window on the screen.
        const wxSize client = dialog.GetClientSize();
        for (wxWindow* child : dialog.GetChildren()) {
            const wxRect r = child->GetRect();
            EXPECT_LE(r.GetRight(), client.x) << child->GetLabel();
            EXPECT_LE(r.GetBottom(), client.y) << child->GetLabel();
        }
        EXPECT_LE(dialog.GetSize().y, wxGetDisplaySize().y);
        // The last wxScrolledWindow among the dialog's direct children is taken as the scrolling
        // body; the test needs one.
        const wxScrolledWindow* body = nullptr;
        for (wxWindow* child : dialog.GetChildren()) {
            if (auto* scrolled = dynamic_cast<wxScrolledWindow*>(child)) body = scrolled;
        }
        ASSERT_NE(body, nullptr);
        // The body scrolls when the height of its content exceeds the height it has on screen.
        const bool scrolls = body->GetVirtualSize().y > body->GetClientSize().y;
        // A few warnings always fit; a dozen fit a 1280 x 1024 screen, not a 1024 x 768 one.
        if (warnings <= 3) {
            EXPECT_FALSE(scrolls) << body->GetVirtualSize().y;
        }
        if (warnings == 60) {
            EXPECT_TRUE(scrolls) << body->GetVirtualSize().y;
        }
        dialog.Hide();
    }
}

TEST_F(ReviewWindowTest, ContinueWaitsForTheConfirmation) {
    MakeFrame();
    orvane::ReviewDialog dialog(frame_, SampleReview(true, 1));
    dialog.Show();
    Pump();
    // With a confirmation required, the checkbox must exist and carry the review's confirmation
    // text as its label.
    ASSERT_NE(dialog.Confirmation(), nullptr);
    EXPECT_EQ(dialog.Confirmation()->GetLabel(),
              "I have checked that these figures are for 1-OCT-2026 to 31-DEC-2026");
    EXPECT_FALSE(dialog.ContinueButton()->IsEnabled());
    // SetValue sends no wxEVT_CHECKBOX, so the click's event is built by hand with the checkbox as
    // its object and 1 for ticked; the dialog's handler is what enables Continue.
    dialog.Confirmation()->SetValue(true);
    wxCommandEvent ticked(wxEVT_CHECKBOX, dialog.Confirmation()->GetId());
    ticked.SetEventObject(dialog.Confirmation());
    ticked.SetInt(1);
    dialog.Confirmation()->GetEventHandler()->ProcessEvent(ticked);
    EXPECT_TRUE(dialog.ContinueButton()->IsEnabled());

    // Ended with OK while the box is not ticked (as a hook or a stray key could), it is no
    // Continue.
    recorder_->answers = {wxID_OK};
    // The recorder ends the dialog with wxID_OK while the required box is unticked;
    // RunReviewDialog must still report no Continue.
    EXPECT_FALSE(orvane::RunReviewDialog(frame_, SampleReview(true, 0)));
    recorder_->answers = {wxID_OK};
    // With no confirmation required, OK is Continue.
    EXPECT_TRUE(orvane::RunReviewDialog(frame_, SampleReview(false, 0)));
    recorder_->answers = {wxID_CANCEL};
    // Cancel is never Continue.
    EXPECT_FALSE(orvane::RunReviewDialog(frame_, SampleReview(false, 0)));
}

// A business authorised with the sandbox, one filed quarter (25A1) and one open (25A2) in its
// history, working against the production rules (the earliest open obligation is filed).
class ReviewJourneyTest : public FrameFixture {
protected:
    void SetUp() override {
        FrameFixture::SetUp();
        // A skip in the base SetUp only returns from that function, so this one must stop itself
        // before using the sandbox.
        if (IsSkipped()) return;
        sandbox_ = std::make_unique<Sandbox>(std::vector<std::string>{
            "--auto-grant", "--obligation", "25A1,2025-01-01,2025-03-31,2025-05-07,2025-05-02",
            "--obligation", "25A2,2025-04-01,2025-06-30,2025-08-07"});
        // The sandbox's log is printed when it fails to start.
        ASSERT_TRUE(sandbox_->Started()) << sandbox_->Log();
        orvane::InstallSettings install;
        // The program is given the sandbox's CA file for its connections to the sandbox.
        install.CAFile = sandbox_->CaFile();
        orvane::SetInstallation(install);
        orvane::Settings& s = orvane::GlobalSettings();
        // The settings file lives in the fixture's folder and is created before the values below
        // are filled in.
        mox_text_copy(s.SettingsPath, Path("Orvane_VATBridge.ini").c_str());
        ASSERT_TRUE(orvane::CreateSettingsFile(s));
        mox_text_copy(s.URL, sandbox_->Host());
        mox_text_copy(s.ClientId, sandbox_->ClientId());
        mox_text_copy(s.ClientSecret, sandbox_->ClientSecret());
        mox_text_copy(s.VatNumber, sandbox_->Vrn());
        // A registration date above zero; SettingsComplete refuses zero or less, as the predicate
        // test shows.
        s.VatRegistration = MakeDayNumber(2015, 1, 1);
        s.BypassE19210 = true;
        const Tokens tokens = sandbox_->UserTokens();
        ASSERT_FALSE(tokens.accessToken.empty()) << sandbox_->Log();
        mox_text_copy(s.AccessToken, tokens.accessToken);
        mox_text_copy(s.RefreshToken, tokens.refreshToken);
        mox_text_copy(s.AccessScope, tokens.scope);
        // The code date is today, well inside the 540 days that IsAuthorised allows.
        s.AccessCodeDate = Today();
        std::int32_t now = 0;
        mox_local_now(&s.AccessTokenDate, &now);
        // The token time falls back to 1 when mox_local_now gives 0 or less, so it is never zero.
        s.AccessTokenTime = now > 0 ? now : 1;
        s.RefreshTokenDate = s.AccessTokenDate;
        // The local history matches the sandbox's: 25A1 of kind 'F' for January to March 2025,
        // 25A2 of kind 'O' for April to June, due 7 August 2025.
        orvane::VatPeriod filed = Obligation('F', MakeDayNumber(2025, 1, 1), "25A1");
        filed.End = MakeDayNumber(2025, 3, 31);
        orvane::AddPeriod(filed, s);
        orvane::VatPeriod open = Obligation('O', MakeDayNumber(2025, 4, 1), "25A2");
        open.End = MakeDayNumber(2025, 6, 30);
        open.Due = MakeDayNumber(2025, 8, 7);
        orvane::AddPeriod(open, s);
        MakeFrame(false);
        // Cleared after the frame is made, so requests sent while it starts are not counted by
        // Submissions.
        ASSERT_TRUE(sandbox_->ClearRequests());
    }
    void TearDown() override {
        sandbox_.reset();
        FrameFixture::TearDown();
    }

    // Imports content through File > Import and returns the box shown right after it.
    Box ImportThroughTheDialog(const std::string& name, const std::string& content, int format) {
        // The format is set first, so the import reads the file by it.
        orvane::GlobalSettings().ImportFormat = format;
        const std::string path = Path(name);
        // Written in binary, so the bytes, the pound sign's UTF-8 included, reach the file
        // unchanged.
        std::ofstream(path, std::ios::binary) << content;
        Command(orvane::ID_IMPORT);
        // The import dialog is expected as a modeless dialog on the frame, with the file picker as
        // its first control.
        auto* dialog = dynamic_cast<orvane::myModelessDialog*>(frame_->OpenDialog());
        EXPECT_NE(dialog, nullptr);
        // An empty Box lets the caller's expectations fail instead of crashing.
        if (dialog == nullptr) return Box();
        dynamic_cast<wxFilePickerCtrl*>(dialog->Control(0))->SetPath(path);
        // Counted before OK, so the import's own box is the one added.
        const std::size_t before = Boxes().size();
        Press(dialog, wxID_OK);
        Pump();
        EXPECT_EQ(StatusText(), "OK") << "the import's status text is kept";
        EXPECT_EQ(Boxes().size(), before + 1);
        return Boxes().size() > before ? Boxes().back() : Box();
    }

    std::vector<RecordedRequest> Submissions() {
        std::vector<RecordedRequest> out;
        // Only POSTs whose path holds "/returns" count; the GET that views a filed return is not a
        // submission.
        for (RecordedRequest& r : sandbox_->Requests())
            if (r.method == "POST" && r.path.find("/returns") != std::string::npos)
                out.push_back(std::move(r));
        return out;
    }

    std::unique_ptr<Sandbox> sandbox_;
};

// Rows: a header, a row "Orvane", then boxes 1 to 7, some with only their number. Box 1's amount
// is inserted raw, so with sep "," and "2,450.00" its row has four cells, the third "2" and the
// fourth "450.00".
std::string Export(const char* sep, const char* box1) {
    const std::string s(sep);
    return "Box" + s + "Description" + s + "Amount\nOrvane\n1" + s + "VAT due on sales" + s + box1 +
           "\n2\n3\n4" + s + "VAT reclaimed" + s + "830.50\n5\n6" + s + "Sales" + s + "12250\n7" +
           s + "Purchases" + s + "4152\n";
}

// One doubtful file: its name and content, the import format, the doubt the program must state,
// and a fragment of the JSON that is filed.
struct DoubtCase {
    const char* file;
    std::string content;
    int format;
    const char* doubt;
    const char* body;  // what is filed: the reading rule is kept
};

// Names each case by its file in test listings.
void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.file; }

class DoubtfulImportTest : public ReviewJourneyTest,
                           public ::testing::WithParamInterface<DoubtCase> {};

TEST_P(DoubtfulImportTest, SaidAfterTheImportAndAgainInTheReview) {
    const DoubtCase& c = GetParam();
    const Box imported = ImportThroughTheDialog(c.file, c.content, c.format);
    EXPECT_EQ(imported.caption, "Check the Imported Figures");
    EXPECT_THAT(imported.text, HasSubstr(c.doubt));

    // Review: Continue; declaration: Yes; the filed confirmation: OK.
    recorder_->answers = {wxID_OK, wxID_YES, wxID_OK};
    const std::size_t before = Boxes().size();
    Command(orvane::ID_SUBMIT_RETURN);
    // The review is the first box added after the command, the declaration the next.
    ASSERT_GE(Boxes().size(), before + 2);
    const Box& review = Boxes()[before];
    const std::vector<std::string> texts = Flat(review.texts);
    EXPECT_EQ(review.caption, "Review the VAT Return");
    // The review lists each doubt after "\xE2\x80\xA2 ", the UTF-8 bullet.
    EXPECT_THAT(texts, Contains("\xE2\x80\xA2 " + std::string(c.doubt)));
    EXPECT_THAT(texts, Contains(HasSubstr("Period 1-APR-2025 to 30-JUN-2025")));
    EXPECT_THAT(texts, Contains(HasSubstr(std::string("Imported from ") + Path(c.file))));
    // The source line shows the cell's text: "2" for the comma-split CSV, "£2,450.00" for the tab
    // file, even though that box is read as 0.00.
    EXPECT_THAT(texts, Contains("box 1 from C2 = " + std::string(c.format == 1 ? "2"
                                                                               : "\xC2\xA3"
                                                                                 "2,450.00")));
    EXPECT_EQ(Boxes()[before + 1].caption, "Please confirm");
    const std::vector<RecordedRequest> sent = Submissions();
    // Exactly one return reaches the sandbox, carrying box 1 as read (2.00 or 0.00), never
    // 2,450.00.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0].body, HasSubstr(c.body));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DoubtfulImportTest,
    ::testing::Values(
        DoubtCase{"thousands.csv", Export(",", "2,450.00"), 1,
                  "box 1: cell C2 \"2\" and the next cell \"450.00\" look like one number, "
                  "2,450.00, split by a thousands comma; read as 2.00",
                  "\"vatDueSales\": 2.00,"},
        DoubtCase{"pound.txt",
                  Export("\t",
                         "\xC2\xA3"
                         "2,450.00"),
                  2,
                  "box 1: cell C2 \"\xC2\xA3"
                  "2,450.00\" holds a currency sign; read as 0.00",
                  "\"vatDueSales\": 0.00,"}));

TEST_F(ReviewJourneyTest, AViewedReturnCannotBeSubmitted) {
    FailureRule reply;
    // The sandbox answers the GET for 25A1 with these figures; netVatDue 1619.5 is totalVatDue
    // 2450 less the reclaimed 830.5.
    reply.path = "/organisations/vat/" + sandbox_->Vrn() + "/returns/25A1";
    reply.status = 200;
    reply.body = R"({"periodKey":"25A1","vatDueSales":2450,"vatDueAcquisitions":0,)"
                 R"("totalVatDue":2450,"vatReclaimedCurrPeriod":830.5,"netVatDue":1619.5,)"
                 R"("totalValueSalesExVAT":12250,"totalValuePurchasesExVAT":4152,)"
                 R"("totalValueGoodsSuppliedExVAT":0,"totalAcquisitionsExVAT":0})";
    ASSERT_TRUE(sandbox_->Fail(reply));
    Command(orvane::ID_VIEW_RETURN);
    auto* dialog = dynamic_cast<orvane::myModelessDialog*>(frame_->OpenDialog());
    ASSERT_NE(dialog, nullptr);
    Press(dialog, wxID_OK);
    Pump();
    // Asserted, so the refusal is checked only once the viewed figures are loaded and shown.
    ASSERT_EQ(orvane::GlobalSettings().Values.Source, 1);
    ASSERT_EQ(frame_->CurrentDisplay()->GetType(), orvane::DISPLAY_VAT_VALUES);

    const std::size_t before = Boxes().size();
    // Answers are queued for the review, declaration and confirmation, yet only one box may
    // appear: the refusal comes before the review.
    recorder_->answers = {wxID_OK, wxID_YES, wxID_OK};
    Command(orvane::ID_SUBMIT_RETURN);
    const std::string refusal =
        "These figures are the return already filed for 1-JAN-2025 to 31-MAR-2025; import or "
        "type the new period's figures first";
    ASSERT_EQ(Boxes().size(), before + 1) << "one error box, no review, no declaration";
    EXPECT_EQ(Boxes()[before].text, refusal);
    EXPECT_EQ(StatusText(), refusal);
    EXPECT_TRUE(Submissions().empty());
}

}  // namespace
}  // namespace orvane_test

namespace orvane_test {
namespace {

// Figures loaded for the filed quarter, typed over as a new return: Continue without the tick
// files nothing, and the review says why.
TEST_F(ReviewJourneyTest, FiguresForAnotherPeriodAreNotFiledWithoutTheConfirmation) {
    orvane::VatReturnValues& v = orvane::GlobalSettings().Values;
    // Figures entered by hand (Source 0), but dated for the filed quarter 25A1, while the open
    // period is 25A2.
    v.Source = 0;
    v.Date = Today();
    v.StartDate = MakeDayNumber(2025, 1, 1);
    v.EndDate = MakeDayNumber(2025, 3, 31);
    v.Value[5] = 100;
    // The review's OK comes without the tick, so it is not Continue and the queued Yes is never
    // used.
    recorder_->answers = {wxID_OK, wxID_YES};
    const std::size_t before = Boxes().size();
    Command(orvane::ID_SUBMIT_RETURN);
    ASSERT_EQ(Boxes().size(), before + 1) << "no declaration after an unconfirmed review";
    const std::vector<std::string> texts = Flat(Boxes()[before].texts);
    EXPECT_THAT(texts, Contains("\xE2\x80\xA2 These figures were loaded for 1-JAN-2025 to "
                                "31-MAR-2025, not for the period being filed"));
    // The confirmation names the period being filed, 25A2, not the figures' own dates.
    EXPECT_THAT(texts,
                Contains("I have checked that these figures are for 1-APR-2025 to 30-JUN-2025"));
    EXPECT_EQ(StatusText(), "VAT Submission Abandoned");
    EXPECT_TRUE(Submissions().empty());
}

}  // namespace
}  // namespace orvane_test
