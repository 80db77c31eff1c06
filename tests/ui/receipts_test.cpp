// The receipts as the user sees them: the Receipts display (newest first, damaged files marked),
// "Show Receipt" in the status display, and a receipt window saving its receipt as PDF.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/display.h>
#include <wx/prntbase.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "displays_fixture.h"
#include "own_x_server.h"
#include "right_click.h"
#include "ui/ids.h"
#include "ui/receipt_window.h"
#include "ui/receipts_display.h"

namespace orvane_test {
namespace {

// A receipt file as this program writes it.
std::string ReceiptFile(const std::string& vrn, const std::string& key, const std::string& start,
                        const std::string& end, const std::string& saved,
                        const std::string& bundle) {
    return "{\n  \"kind\": \"Orvane Bridge VAT receipt\",\n  \"vatNumber\": \"" + vrn +
           "\",\n  \"environment\": \"sandbox\",\n  \"periodKey\": \"" + key +
           "\",\n  \"periodStart\": \"" + start + "\",\n  \"periodEnd\": \"" + end +
           "\",\n  \"periodDue\": \"\",\n  \"origin\": \"submitted\",\n  \"replyRead\": true,\n"
           "  \"processingDate\": \"" +
           start + "T09:00:00.000Z\",\n  \"formBundleNumber\": \"" + bundle +
           "\",\n  \"receiptId\": \"r-" + bundle + "\",\n  \"saved\": \"" + saved +
           "\",\n  \"boxes\": [100, 0, 100, 40, 60, 500, 200, 0, 0],\n  \"sentBody\": \"\"\n}\n";
}

// A double click on a row made as the user makes it (see right_click.h: one pointer, held for
// the click, the window moved to the screen's bottom-right corner).
void DoubleClick(orvane::myDisplay* display, wxPGProperty* row) {
    PointerLock lock;
    ASSERT_TRUE(lock.Held());
    wxWindow* top = wxGetTopLevelParent(display);
    const wxRect screen = wxDisplay(0u).GetGeometry();
    top->Move(screen.GetRight() + 1 - top->GetSize().x, screen.GetBottom() + 1 - top->GetSize().y);
    top->Raise();
    wxPropertyGrid* grid = display->Grid();
    grid->EnsureVisible(row);
    for (int i = 0; i < 3; ++i) {
        wxMilliSleep(5);
        wxTheApp->Yield(true);
    }
    const wxRect rect = grid->GetPropertyRect(row, row);
    const wxPoint inRow(rect.x + rect.width / 4, rect.y + rect.height / 2);
    wxUIActionSimulator mouse;
    mouse.MouseMove(grid->ClientToScreen(grid->CalcScrolledPosition(inRow)));
    mouse.MouseDblClick();
    for (int i = 0; i < 20; ++i) {
        wxMilliSleep(5);
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
    }
}

class ReceiptsTest : public FrameFixture {
protected:
    void SetUp() override {
        FrameFixture::SetUp();
        if (IsSkipped()) return;
        orvane::Settings& s = orvane::GlobalSettings();
        mox_text_copy(s.SettingsPath, SettingsFile().c_str());
        mox_text_copy(s.VatNumber, "123456789");
        ASSERT_EQ(::mkdir(Path("Receipts").c_str(), 0700), 0);
    }

    void Write(const std::string& name, const std::string& text) {
        WriteFile(Path("Receipts/" + name), text);
    }

    // Two receipts of this business (the older one named to sort last), a damaged file, a
    // file that is no receipt, and a receipt of another business.
    void WriteFixture() {
        Write("24A1_2024-05-01_10-00-00.json",
              ReceiptFile("123456789", "24A1", "2024-01-01", "2024-03-31", "2024-05-01 10:00:00",
                          "111111111111"));
        Write("24A2_2024-08-02_09-30-00.json",
              ReceiptFile("123456789", "24A2", "2024-04-01", "2024-06-30", "2024-08-02 09:30:00",
                          "222222222222"));
        Write("broken.json", "{\"kind\": \"Orvane Bridge VAT receipt\", \"vatNu");
        Write("zz-other.json", ReceiptFile("999999999", "24A2", "2024-04-01", "2024-06-30",
                                           "2024-09-01 08:00:00", "999999999999"));
    }

    // The receipt windows now open, oldest first.
    static std::vector<orvane::myReceiptWindow*> ReceiptWindows() {
        std::vector<orvane::myReceiptWindow*> found;
        for (wxWindow* window : wxTopLevelWindows) {
            if (auto* receipt = dynamic_cast<orvane::myReceiptWindow*>(window)) {
                if (!receipt->IsBeingDeleted()) found.insert(found.begin(), receipt);
            }
        }
        return found;
    }
};

// The clicks and keys go to an X server of the test's own: on the shared one, another test's
// window may cover the row or take the click for a moment.
class ReceiptsOnOwnScreenTest : public OnOwnXServer<ReceiptsTest> {};

TEST_F(ReceiptsOnOwnScreenTest, DisplayListsNewestFirstAndMarksDamagedFiles) {
    MakeFrame(true);
    Command(orvane::ID_SHOW_RECEIPTS);
    auto* display = dynamic_cast<orvane::myReceiptsDisplay*>(frame_->CurrentDisplay());
    ASSERT_NE(display, nullptr);
    std::vector<ShownRow> rows = Rows(display);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].label, "No receipts yet");

    WriteFixture();
    Command(orvane::ID_SHOW_RECEIPTS);  // selecting it again reads the folder again
    rows = Rows(display);
    struct Expected {
        const char* label;
        const char* value;
        const char* third;
    } expected[] = {
        {"VAT Period", "Processed by HMRC", "Form bundle number, saved"},
        {"", "", ""},
        {"24A2  2024-04-01 to 2024-06-30", "2024-04-01T09:00:00.000Z",
         "222222222222, saved 2024-08-02 09:30:00"},
        {"24A1  2024-01-01 to 2024-03-31", "2024-01-01T09:00:00.000Z",
         "111111111111, saved 2024-05-01 10:00:00"},
        {"broken.json", "damaged: not readable JSON", ""},
        {"", "", ""},
    };
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(rows[i].value, expected[i].value);
        EXPECT_EQ(rows[i].third, expected[i].third);
    }
    // The newest receipt is selected, ready for Return.
    EXPECT_EQ(display->Grid()->GetSelection(), Row(display, rows[2].name));

    // "Show Receipt" only on a readable receipt; the damaged row opens nothing.
    ContextMenuSeen seen = RightClick(display, Row(display, rows[4].name));
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.enabled, (std::map<int, bool>{{orvane::ID_CTX_SHOW_RECEIPT, false}}));
    EXPECT_FALSE(display->OpenRow(Row(display, rows[4].name)));
    EXPECT_FALSE(display->OpenRow(Row(display, rows[0].name)));
    seen = RightClick(display, Row(display, rows[3].name), {WXK_UP, WXK_RETURN});
    ASSERT_TRUE(seen.opened);
    EXPECT_TRUE(seen.enabled[orvane::ID_CTX_SHOW_RECEIPT]);
    Pump();
    auto windows = ReceiptWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->GetTitle(), "VAT Receipt 24A1");
    const std::string text = windows[0]->Page()->ToText().utf8_string();
    EXPECT_NE(text.find("111111111111"), std::string::npos) << text;

    // A double click opens the row's receipt too.
    windows[0]->Destroy();
    Pump();
    DoubleClick(display, Row(display, rows[2].name));
    // The click's X events may still be on their way on a loaded machine.
    EXPECT_TRUE(WaitFor([&] {
        Pump();
        return !ReceiptWindows().empty();
    }));
    windows = ReceiptWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->GetTitle(), "VAT Receipt 24A2");
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ReceiptsTest, UnreadableReceiptFilesNeverStopTheDisplay) {
    WriteFixture();
    // Bytes that are not UTF-8 inside and in a file's name, a receipt without its period, a
    // list where an object belongs, a file too large to be a receipt.
    Write("latin1.json", ReceiptFile("123456789", "24A3", "2024-07-01", "2024-09-30",
                                     "2024-10-02 08:00:00", "33\xe9\xff"));
    Write("caf\xe9.json", "{}");
    Write("nokey.json",
          ReceiptFile("123456789", "", "2024-07-01", "2024-09-30", "2024-10-03 08:00:00", "444"));
    Write("list.json", "[1, 2, 3]");
    Write("huge.json", std::string(1100 * 1024, ' '));
    MakeFrame(true);
    Command(orvane::ID_SHOW_RECEIPTS);
    auto* display = dynamic_cast<orvane::myReceiptsDisplay*>(frame_->CurrentDisplay());
    ASSERT_NE(display, nullptr);
    const std::vector<ShownRow> rows = Rows(display);
    std::vector<std::string> damaged;
    for (const ShownRow& row : rows) {
        if (row.value.rfind("damaged: ", 0) == 0) damaged.push_back(row.label + " " + row.value);
    }
    std::sort(damaged.begin(), damaged.end());
    EXPECT_EQ(damaged, (std::vector<std::string>{
                           "broken.json damaged: not readable JSON",
                           "caf\u00e9.json damaged: not a receipt",
                           "huge.json damaged: too large to be a receipt",
                           "latin1.json damaged: not readable JSON",
                           "list.json damaged: not a receipt",
                           "nokey.json damaged: VAT number or period missing",
                       }));
    // The readable receipts are still listed, newest first, and open.
    std::vector<std::string> readable;
    wxPGProperty* newest = nullptr;
    for (const ShownRow& row : rows) {
        if (row.label.rfind("24A", 0) != 0) continue;
        readable.push_back(row.label.substr(0, 4));
        if (newest == nullptr) newest = Row(display, row.name);
    }
    EXPECT_EQ(readable, (std::vector<std::string>{"24A2", "24A1"}));
    EXPECT_TRUE(display->OpenRow(newest));
    Pump();
    ASSERT_EQ(ReceiptWindows().size(), 1u);
    EXPECT_EQ(ReceiptWindows()[0]->GetTitle(), "VAT Receipt 24A2");
    EXPECT_TRUE(WxAssertions().empty());
}

TEST_F(ReceiptsTest, ShowReceiptOnAFulfilledPeriodWithAReceipt) {
    WriteFixture();
    // A second, newer receipt for 24A1: the newest one is shown.
    Write("24A1_2024-06-01_10-00-00.json",
          ReceiptFile("123456789", "24A1", "2024-01-01", "2024-03-31", "2024-06-01 10:00:00",
                      "555555555555"));
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2024, 1, 1), "24A1"));
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2023, 10, 1), "23A4"));  // no receipt
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2024, 4, 1), "24A2"));   // open, receipt
    MakeFrame(true);
    orvane::myDisplay* status = Show(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    ASSERT_NE(status, nullptr);
    struct Case {
        const char* key;
        bool enabled;
    } cases[] = {{"24A1", true}, {"23A4", false}, {"24A2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        wxPGProperty* row = nullptr;
        for (const ShownRow& shown : Rows(status)) {
            const auto* period = static_cast<const orvane::VatPeriod*>(shown.entry);
            if (period != nullptr && std::string(period->PeriodKey) == c.key) {
                row = Row(status, shown.name);
            }
        }
        ASSERT_NE(row, nullptr);
        ContextMenuSeen seen = RightClick(status, row);
        ASSERT_TRUE(seen.opened);
        EXPECT_EQ(seen.enabled[orvane::ID_CTX_SHOW_RECEIPT], c.enabled);
        // The command itself, as the menu would send it.
        wxCommandEvent command(wxEVT_MENU, orvane::ID_CTX_SHOW_RECEIPT);
        status->ProcessWindowEvent(command);
        Pump();
    }
    const auto windows = ReceiptWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->GetReceipt().FormBundleNumber, "555555555555");
    EXPECT_EQ(windows[0]->GetTitle(), "VAT Receipt 24A1");
}

TEST_F(ReceiptsTest, ReceiptWindowPreviewsAndSavesAPdfHoldingTheFormBundleNumber) {
    MakeFrame(true);
    orvane::Receipt receipt;
    receipt.VatNumber = "123456789";
    receipt.PeriodKey = "24A2";
    receipt.Start = "2024-04-01";
    receipt.End = "2024-06-30";
    receipt.FormBundleNumber = "874847833440";
    receipt.ProcessingDate = "2024-08-02T09:30:00.000Z";
    receipt.Saved = "2024-08-02 09:30:01";
    receipt.Boxes[0] = 1234.5;
    auto* window = new orvane::myReceiptWindow(frame_, receipt);
    window->Show();
    Pump();
    EXPECT_EQ(orvane::ReceiptPdfName(receipt), "VAT receipt 24A2.pdf");
    EXPECT_EQ(window->GetTitle(), "VAT Receipt 24A2");
    const struct {
        int id;
        const char* label;
    } buttons[] = {{orvane::ID_RECEIPT_PREVIEW, "Print Pre&view\u2026"},
                   {wxID_PRINT, "&Print\u2026"},
                   {orvane::ID_RECEIPT_PDF, "Save as P&DF\u2026"},
                   {wxID_CLOSE, "&Close"}};
    for (const auto& b : buttons) {
        auto* button = dynamic_cast<wxButton*>(window->FindWindow(b.id));
        ASSERT_NE(button, nullptr) << b.label;
        // Whatever the locale: the tests run in C, where narrow non-ASCII text is lost.
        EXPECT_EQ(button->GetLabel().utf8_string(), b.label);
    }

    // The print preview shows the receipt as it prints, in a window of its own.
    Press(window, orvane::ID_RECEIPT_PREVIEW);
    Pump();
    wxPreviewFrame* preview = nullptr;
    for (wxWindow* top : wxTopLevelWindows) {
        if (auto* found = dynamic_cast<wxPreviewFrame*>(top)) preview = found;
    }
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->GetTitle(), "VAT Receipt 24A2 Preview");
    preview->Destroy();
    Pump();

    const std::string pdf = Path("VAT receipt 24A2.pdf");
    ASSERT_TRUE(window->SavePdf(wxString::FromUTF8(pdf)));
    const std::string bytes = ReadFile(pdf);
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
    EXPECT_EQ(ModeOf(pdf + ".part"), 0xFFFFu);  // nothing left half-written
    EXPECT_NE(StatusText().find("Receipt saved as "), std::string::npos) << StatusText();

    // A folder that does not exist: an error box, no file.
    const std::string nowhere = Path("missing/receipt.pdf");
    EXPECT_FALSE(window->SavePdf(wxString::FromUTF8(nowhere)));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].caption, "*** ERROR ***");
    EXPECT_NE(Boxes()[0].text.find("could not be saved as " + nowhere), std::string::npos);
    EXPECT_EQ(ModeOf(nowhere), 0xFFFFu);

    if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed: the PDF's text is unchecked";
    }
    const std::string text = Path("receipt.txt");
    ASSERT_EQ(std::system(("pdftotext '" + pdf + "' '" + text + "'").c_str()), 0);
    const std::string words = ReadFile(text);
    EXPECT_NE(words.find("874847833440"), std::string::npos) << words;
    EXPECT_NE(words.find("VAT return submission receipt"), std::string::npos) << words;
    EXPECT_NE(words.find("1234.50"), std::string::npos) << words;
    // The document is named after the receipt (pdfinfo comes with pdftotext).
    ASSERT_EQ(std::system(("pdfinfo '" + pdf + "' > '" + text + "'").c_str()), 0);
    EXPECT_NE(ReadFile(text).find("VAT Receipt 24A2"), std::string::npos) << ReadFile(text);
    // One receipt, one A4 page: no empty page after it.
    EXPECT_TRUE(std::regex_search(ReadFile(text), std::regex("Pages: +1\n"))) << ReadFile(text);
    EXPECT_TRUE(std::regex_search(ReadFile(text), std::regex("595\\.\\d* x 841\\.\\d* pts")))
        << ReadFile(text);

    // A page longer than A4 goes on over as many pages as it needs, nothing lost between them.
    wxString longPage = "<html><body>";
    for (int line = 1; line <= 150; ++line) longPage += wxString::Format("<p>line %d</p>", line);
    longPage += "</body></html>";
    const std::string longPdf = Path("long.pdf");
    std::string problem;
    ASSERT_TRUE(orvane::WriteHtmlPdf(longPage, longPdf, &problem)) << problem;
    ASSERT_EQ(std::system(("pdftotext '" + longPdf + "' '" + text + "'").c_str()), 0);
    const std::string lines = ReadFile(text);
    for (int line = 1; line <= 150; ++line) {
        ASSERT_NE(lines.find("line " + std::to_string(line) + "\n"), std::string::npos)
            << line << "\n"
            << lines;
    }
    ASSERT_EQ(std::system(("pdfinfo '" + longPdf + "' > '" + text + "'").c_str()), 0);
    EXPECT_FALSE(std::regex_search(ReadFile(text), std::regex("Pages: +1\n"))) << ReadFile(text);
}

}  // namespace
}  // namespace orvane_test
