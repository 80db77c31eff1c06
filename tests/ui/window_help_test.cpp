// What helps the user read and move through the main window: read-only rows drawn readably
// (measured on the screen), overdue periods marked, row tooltips, the context menu and editing
// from the keyboard, the keyboard focus on the shown grid, the status bar's live/sandbox field
// and the first-run checklist.
#include <gtest/gtest.h>
#include <wx/image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "displays_fixture.h"
#include "own_x_server.h"
#include "right_click.h"
#include "screen_grab.h"
#include "settings/periods.h"
#include "support/fixed_clock.h"
#include "ui/first_run_checklist.h"
#include "ui/status_display.h"

namespace orvane_test {
namespace {

using orvane::GlobalSettings;
using orvane::Settings;
using orvane::VatPeriod;

// ---- Contrast, as the accessibility guidelines define it -----------------------------------

// Relative luminance of an sRGB colour: each channel linearised, then weighted.
double Luminance(unsigned char r, unsigned char g, unsigned char b) {
    auto linear = [](unsigned char c) {
        const double v = c / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

double Contrast(const wxColour& a, const wxColour& b) {
    double la = Luminance(a.Red(), a.Green(), a.Blue());
    double lb = Luminance(b.Red(), b.Green(), b.Blue());
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

TEST(ContrastFormula, KnownPairs) {
    EXPECT_NEAR(Contrast(*wxBLACK, *wxWHITE), 21.0, 0.01);
    EXPECT_NEAR(Contrast(*wxWHITE, *wxWHITE), 1.0, 0.001);
    // The theme's disabled grey on white, as the user reported it.
    EXPECT_NEAR(Contrast(wxColour(0x8E, 0x8D, 0x8B), *wxWHITE), 3.3, 0.05);
}

// What a cell of the screen shows: its background (the commonest colour) and its text (the
// pixel that stands out most from that background), with how many pixels differ at all.
struct CellSeen {
    wxColour background;
    wxColour text;
    int inked = 0;
    double Ratio() const { return Contrast(background, text); }
};

CellSeen ReadCell(const wxImage& shot, const wxRect& cell) {
    std::map<unsigned long, int> counts;
    const wxRect r = cell.Intersect(wxRect(0, 0, shot.GetWidth(), shot.GetHeight()));
    auto key = [&](int x, int y) {
        return (static_cast<unsigned long>(shot.GetRed(x, y)) << 16) |
               (static_cast<unsigned long>(shot.GetGreen(x, y)) << 8) | shot.GetBlue(x, y);
    };
    for (int y = r.y; y < r.GetBottom(); ++y) {
        for (int x = r.x; x < r.GetRight(); ++x) ++counts[key(x, y)];
    }
    CellSeen seen;
    unsigned long common = 0;
    int most = -1;
    for (const auto& [colour, n] : counts) {
        if (n > most) {
            most = n;
            common = colour;
        }
    }
    seen.background = wxColour((common >> 16) & 0xFF, (common >> 8) & 0xFF, common & 0xFF);
    seen.text = seen.background;
    double best = 1.0;
    for (const auto& [colour, n] : counts) {
        if (colour == common) continue;
        seen.inked += n;
        const wxColour c((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF);
        const double ratio = Contrast(seen.background, c);
        if (ratio > best) {
            best = ratio;
            seen.text = c;
        }
    }
    return seen;
}

class WindowHelpTest : public FrameFixture {
protected:
    static void PumpHard() {
        for (int i = 0; i < 20; ++i) {
            wxMilliSleep(5);
            wxTheApp->Yield(true);
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
        }
    }

    // The window in the screen's bottom-right corner, on top, the pointer away from it.
    void ToCorner() {
        const wxRect screen = wxDisplay(0u).GetGeometry();
        frame_->Move(screen.GetRight() + 1 - frame_->GetSize().x,
                     screen.GetBottom() + 1 - frame_->GetSize().y);
        frame_->Raise();
        wxUIActionSimulator pointer;
        pointer.MouseMove(screen.GetRight() - 1, screen.GetTop() + 1);
        PumpHard();
    }

    // The grid's client area as the screen shows it now.
    static wxImage Screenshot(wxPropertyGrid* grid) {
        grid->Refresh();
        PumpHard();
        const wxSize size = grid->GetClientSize();
        const wxPoint origin = grid->ClientToScreen(wxPoint(0, 0));
        ScreenPixels pixels = GrabScreen(origin.x, origin.y, size.x, size.y);
        if (!pixels.problem.empty()) {
            ADD_FAILURE() << pixels.problem;
            return wxImage();
        }
        wxImage image(pixels.width, pixels.height, false);
        std::copy(pixels.rgb.begin(), pixels.rgb.end(), image.GetData());
        return image;
    }

    // Column col of row, in the grid's client coordinates, a little inside its borders.
    static wxRect CellRect(wxPropertyGrid* grid, wxPGProperty* row, int col) {
        const wxRect rect = grid->GetPropertyRect(row, row);
        const wxPoint top = grid->CalcScrolledPosition(rect.GetTopLeft());
        int left = 0;
        int right = grid->GetClientSize().x;
        if (col > 0) left = grid->GetSplitterPosition(col - 1);
        if (col < static_cast<int>(grid->GetColumnCount()) - 1) {
            right = grid->GetSplitterPosition(col);
        }
        return wxRect(left + 3, top.y + 2, right - left - 6, rect.height - 4);
    }

    static VatPeriod Liability(DayNumber start, DayNumber due, double outstanding) {
        VatPeriod p;
        p.Kind = 'L';
        p.Start = start;
        p.End = start + 90;
        p.OriginalAmount = 500;
        p.OutstandingAmount = outstanding;
        p.LiabilityDue = due;
        mox_text_copy(p.Type, "VAT Return Debit Charge");
        return p;
    }

    static VatPeriod Payment(DayNumber day, double amount) {
        VatPeriod p;
        p.Kind = 'P';
        p.Start = day;
        p.PaymentDate = day;
        p.Amount = amount;
        return p;
    }

    // The row of the display that shows entry.
    static wxPGProperty* RowOf(orvane::myDisplay* display, const VatPeriod* entry) {
        for (wxPropertyGridIterator it = display->Page()->GetIterator(); !it.AtEnd(); ++it) {
            if ((*it)->GetClientData() == entry) return *it;
        }
        return nullptr;
    }
};

// The tests that type on the keyboard or read the screen, on an X server of their own.
class OwnScreenTest : public OnOwnXServer<WindowHelpTest> {};

// ---- Readable rows and overdue marks ---------------------------------------------------------

TEST(OverdueText, OpenObligationsAndUnpaidLiabilitiesPastTheirDay) {
    const DayNumber today = MakeDayNumber(2026, 12, 17);
    const DayNumber nov7 = MakeDayNumber(2026, 11, 7);
    auto entry = [](char kind, char status, DayNumber due, double outstanding) {
        VatPeriod p;
        p.Kind = kind;
        p.Status = status;
        if (kind == 'O') p.Due = due;
        if (kind == 'L') p.LiabilityDue = due;
        p.OutstandingAmount = outstanding;
        return p;
    };
    const struct {
        const char* name;
        VatPeriod entry;
        const char* expected;
    } cases[] = {
        {"open, due last month", entry('O', 'O', nov7, 0), "Overdue: due 07-NOV-2026"},
        {"open, due yesterday", entry('O', 'O', today - 1, 0), "Overdue: due 16-DEC-2026"},
        {"open, due today", entry('O', 'O', today, 0), ""},
        {"open, due next month", entry('O', 'O', today + 30, 0), ""},
        {"filed late is not overdue", entry('O', 'F', nov7, 0), ""},
        {"open without a due day", entry('O', 'O', 0, 0), ""},
        {"liability unpaid", entry('L', 0, nov7, 120.5), "Overdue: due 07-NOV-2026"},
        {"liability paid", entry('L', 0, nov7, 0), ""},
        {"liability not yet due", entry('L', 0, today + 1, 120.5), ""},
        {"payment", entry('P', 0, nov7, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orvane::OverdueText(c.entry, today), c.expected);
    }
}

TEST_F(OwnScreenTest, StatusRowsAreReadableOnScreenAndOverdueOnesMarked) {
    FixedClock clock(MakeDayNumber(2026, 12, 17), FixedClock::At(10, 0));
    const DayNumber jul1 = MakeDayNumber(2026, 7, 1);
    orvane::AddPeriod(Obligation('O', jul1));  // due 5-NOV-2026: overdue
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2026, 4, 1)));
    orvane::AddPeriod(Liability(MakeDayNumber(2026, 4, 1), MakeDayNumber(2026, 11, 7), 250));
    orvane::AddPeriod(Payment(MakeDayNumber(2026, 8, 3), 480));
    MakeFrame();
    orvane::myDisplay* status = Show(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    ASSERT_NE(status, nullptr);
    wxPropertyGrid* grid = status->Grid();
    grid->ClearSelection();

    const Settings& s = GlobalSettings();
    const VatPeriod* open = nullptr;
    const VatPeriod* liability = nullptr;
    std::vector<wxPGProperty*> rows;
    for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (p->Kind == 'O' && p->Status == 'O') open = p;
        if (p->Kind == 'L') liability = p;
        rows.push_back(RowOf(status, p));
        ASSERT_NE(rows.back(), nullptr);
        EXPECT_FALSE(rows.back()->IsEnabled()) << "read-only rows stay read-only";
    }
    ASSERT_EQ(rows.size(), 4u);
    wxPGProperty* openRow = RowOf(status, open);
    wxPGProperty* liabilityRow = RowOf(status, liability);

    // The descriptions are those of before; the mark is beside them, in the tooltip.
    EXPECT_EQ(openRow->GetAttribute(wxPG_ATTR_UNITS).GetString(),
              "Outstanding. Return is Due by  5-NOV-26");
    EXPECT_EQ(orvane::myDisplay::RowTooltip(openRow).Left(24), "Overdue: due 05-NOV-2026");
    EXPECT_EQ(orvane::myDisplay::RowTooltip(liabilityRow).Left(24), "Overdue: due 07-NOV-2026");

    // What the screen shows of every cell that holds text (label, value, description): the
    // problems found, none when all is well.
    const wxColour pale(0xFD, 0xE2, 0xE0);
    auto problems = [&](const wxImage& shot) {
        std::vector<std::string> found;
        for (wxPGProperty* row : rows) {
            std::vector<int> cols;
            if (!row->GetLabel().empty()) cols.push_back(0);
            if (!row->GetValueAsString().empty()) cols.push_back(1);
            cols.push_back(2);
            for (int col : cols) {
                const CellSeen cell = ReadCell(shot, CellRect(grid, row, col));
                const std::string where = row->GetLabel().utf8_string() + "|" +
                                          row->GetValueAsString().utf8_string() + " column " +
                                          std::to_string(col) + ": ";
                const std::string colours =
                    " (text " + cell.text.GetAsString(wxC2S_HTML_SYNTAX).utf8_string() + " on " +
                    cell.background.GetAsString(wxC2S_HTML_SYNTAX).utf8_string() + ")";
                if (cell.inked <= 20) found.push_back(where + "no text seen");
                if (cell.Ratio() < 4.5) {
                    found.push_back(where + "contrast " + std::to_string(cell.Ratio()) + colours);
                }
                // Overdue rows stand out by their pale red background; the others are plain.
                const bool late = row == openRow || row == liabilityRow;
                if (late != (cell.background == pale)) {
                    found.push_back(where + (late ? "not marked" : "marked") + colours);
                }
            }
        }
        return found;
    };

    // Alone on its X server the window is covered by nothing; the pointer rests away from the
    // rows, so no tooltip lies over them.
    ToCorner();
    for (const std::string& problem : problems(Screenshot(grid))) ADD_FAILURE() << problem;

    // The measurement tells faint from readable: the theme's disabled grey of before fails.
    grid->SetCellDisabledTextColour(wxColour(0x8E, 0x8D, 0x8B));
    const CellSeen faint = ReadCell(Screenshot(grid), CellRect(grid, rows[1], 2));
    EXPECT_GT(faint.inked, 20);
    EXPECT_EQ(faint.text, wxColour(0x8E, 0x8D, 0x8B));
    EXPECT_LT(faint.Ratio(), 4.5);
}

TEST_F(WindowHelpTest, TooltipsTellEachRowsMeaning) {
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2026, 4, 1)));
    orvane::AddPeriod(Payment(MakeDayNumber(2026, 8, 3), 480));
    MakeFrame();
    orvane::myDisplay* status = Show(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    wxPropertyGrid* grid = status->Grid();
    const Settings& s = GlobalSettings();

    // The pointer resting on a row: the grid's tooltip becomes that row's.
    auto hover = [&](wxPGProperty* row) {
        const wxRect rect = grid->GetPropertyRect(row, row);
        wxMouseEvent motion(wxEVT_MOTION);
        motion.SetPosition(grid->CalcScrolledPosition(rect.GetTopLeft() + wxPoint(5, 3)));
        motion.SetEventObject(grid);
        grid->GetEventHandler()->ProcessEvent(motion);
        return grid->GetToolTipText().utf8_string();
    };
    EXPECT_EQ(hover(RowOf(status, s.Periods)),
              "A VAT return filed for this period, on the day shown; the context menu's View "
              "Return shows its figures");
    EXPECT_EQ(hover(RowOf(status, s.Periods->Next)),
              "A payment HMRC has received from you, on the day shown");
    EXPECT_EQ(hover(Row(status, "1")),
              "Each row below is a VAT period, a charge or a payment HMRC holds for you");

    // Rows with a help text show it as their tooltip too.
    orvane::myDisplay* settings = Show(orvane::DISPLAY_HMRC_SETTINGS);
    grid = settings->Grid();
    EXPECT_EQ(hover(Row(settings, "1001")), "VAT Registration Number");
}

// ---- Keyboard --------------------------------------------------------------------------------

void PumpBriefly() {
    for (int i = 0; i < 5; ++i) {
        wxMilliSleep(2);
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
    }
}

// The window moved to the screen's bottom-right corner and given the X keyboard focus (without
// a window manager, raising a window gives it the focus); false when it never got it.
bool TakeTheKeyboard(wxFrame* frame) {
    const wxRect screen = wxDisplay(0u).GetGeometry();
    frame->Move(screen.GetRight() + 1 - frame->GetSize().x,
                screen.GetBottom() + 1 - frame->GetSize().y);
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        frame->Raise();
        PumpBriefly();
    } while (!frame->IsActive() && std::chrono::steady_clock::now() < by);
    return frame->IsActive();
}

TEST_F(OwnScreenTest, ShowingADisplayPutsTheKeyboardInItsGrid) {
    MakeFrame();
    ASSERT_TRUE(TakeTheKeyboard(frame_));
    for (orvane::DisplayType type :
         {orvane::DISPLAY_HMRC_SETTINGS, orvane::DISPLAY_VAT_VALUES,
          orvane::DISPLAY_SUBMISSIONS_HISTORY, orvane::DISPLAY_HMRC_SETTINGS}) {
        SCOPED_TRACE(type);
        orvane::myDisplay* display = Show(type);
        ASSERT_NE(display, nullptr);
        if (!frame_->IsActive()) {
            ASSERT_TRUE(TakeTheKeyboard(frame_));
        }
        EXPECT_EQ(wxWindow::FindFocus(), display->Grid());
    }
}

// Presses a key (with modifiers) on the window with row selected, the grid holding the
// keyboard, and reports the context menu as RightClick does. Escape closes a menu that opened.
// A display without a menu is given up to a second, or until done() holds. A key that did not
// reach the grid (the window had not the focus yet) is pressed again.
ContextMenuSeen PressOnRow(orvane::myFrame* frame, orvane::myDisplay* display, wxPGProperty* row,
                           int key, int modifiers, std::function<bool()> done = nullptr) {
    ContextMenuSeen seen;
    wxPropertyGrid* grid = display->Grid();
    grid->SelectProperty(row, false);
    grid->SetFocus();

    wxMenu* menu = display->Menu();
    auto onOpen = [&](wxMenuEvent& event) {
        event.Skip();
        if (seen.opened) return;
        seen.opened = true;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (!item->IsSeparator()) seen.enabled[item->GetId()] = item->IsEnabled();
        }
        display->CallAfter([] { wxUIActionSimulator().Char(WXK_ESCAPE); });
    };
    auto onClose = [&](wxMenuEvent& event) {
        event.Skip();
        seen.closed = true;
    };
    if (menu != nullptr) {
        menu->Bind(wxEVT_MENU_OPEN, onOpen);
        menu->Bind(wxEVT_MENU_CLOSE, onClose);
    }
    bool arrived = false;
    auto onKey = [&](wxKeyEvent& event) {
        if (event.GetKeyCode() == key) arrived = true;
        event.Skip();
    };
    grid->Bind(wxEVT_KEY_DOWN, onKey);

    for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
        if (!TakeTheKeyboard(frame)) continue;
        wxUIActionSimulator().Char(key, modifiers);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(menu != nullptr ? 3 : 1);
        do {
            PumpBriefly();
            if (menu == nullptr && arrived && done && done()) break;
        } while (!(seen.opened && seen.closed) && std::chrono::steady_clock::now() < deadline);
    }
    PumpBriefly();
    if (!arrived) ADD_FAILURE() << "the key never reached the grid";
    grid->Unbind(wxEVT_KEY_DOWN, onKey);
    if (menu != nullptr) {
        menu->Unbind(wxEVT_MENU_OPEN, onOpen);
        menu->Unbind(wxEVT_MENU_CLOSE, onClose);
    }
    return seen;
}

TEST_F(OwnScreenTest, ShiftF10AndTheMenuKeyOpenTheContextMenuOnTheSelectedRow) {
    orvane::AddPeriod(Obligation('O', MakeDayNumber(2026, 10, 1)));
    orvane::AddPeriod(Obligation('F', MakeDayNumber(2026, 7, 1)));
    MakeFrame();
    orvane::myDisplay* status = Show(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    const Settings& s = GlobalSettings();
    wxPGProperty* filed = RowOf(status, s.Periods);  // July, sorted first
    wxPGProperty* open = RowOf(status, s.Periods->Next);
    ASSERT_TRUE(filed != nullptr && open != nullptr);
    ASSERT_EQ(s.Periods->Status, 'F');

    const struct {
        const char* name;
        int key;
        int modifiers;
        wxPGProperty* row;
        bool viewReturn;
    } cases[] = {
        {"Shift+F10 on a filed return", WXK_F10, wxMOD_SHIFT, filed, true},
        {"Shift+F10 on an open obligation", WXK_F10, wxMOD_SHIFT, open, false},
        // The Menu key reaches the program as WXK_MENU (X keysym Menu).
        {"Menu key on a filed return", WXK_MENU, wxMOD_NONE, filed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ContextMenuSeen seen = PressOnRow(frame_, status, c.row, c.key, c.modifiers);
        ASSERT_TRUE(seen.opened);
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(status->Menu()->m_property, c.row);
        EXPECT_EQ(seen.enabled, (std::map<int, bool>{
                                    {orvane::ID_CTX_VIEW_RETURN, c.viewReturn},
                                    {orvane::ID_CTX_VIEW_PENALTY_DETAILS, false},
                                    {orvane::ID_CTX_DELETE_ENTRY, true},
                                    // No receipt is kept for the filed return here.
                                    {orvane::ID_CTX_SHOW_RECEIPT, false},
                                }));
    }
    // Escape chose nothing.
    EXPECT_EQ(orvane::CountPeriods(s), 2);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(OwnScreenTest, F10StillOpensTheMenuBarWhenTheGridHasTheKeyboard) {
    MakeFrame();
    for (orvane::DisplayType type :
         {orvane::DISPLAY_SUBMISSIONS_HISTORY, orvane::DISPLAY_HMRC_SETTINGS}) {
        SCOPED_TRACE(type);
        orvane::myDisplay* display = Show(type);
        display->Grid()->ClearSelection();  // as after a rebuild: no row selected
        ASSERT_TRUE(TakeTheKeyboard(frame_));
        ASSERT_EQ(wxWindow::FindFocus(), display->Grid());
        bool opened = false;
        auto onOpen = [&](wxMenuEvent& event) {
            event.Skip();
            if (!opened) frame_->CallAfter([] { wxUIActionSimulator().Char(WXK_ESCAPE); });
            opened = true;
        };
        frame_->Bind(wxEVT_MENU_OPEN, onOpen);
        wxUIActionSimulator().Char(WXK_F10);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!opened && std::chrono::steady_clock::now() < deadline) PumpBriefly();
        PumpBriefly();
        frame_->Unbind(wxEVT_MENU_OPEN, onOpen);
        EXPECT_TRUE(opened) << "the menu bar did not open";
    }
}

TEST_F(OwnScreenTest, ReturnStartsEditingAnEditableRowOnly) {
    mox_text_copy(GlobalSettings().VatNumber, "123456789");
    MakeFrame();
    orvane::myDisplay* settings = Show(orvane::DISPLAY_HMRC_SETTINGS);
    wxPropertyGrid* grid = settings->Grid();
    auto editing = [grid] { return grid->IsEditorFocused(); };
    PressOnRow(frame_, settings, Row(settings, "1001"), WXK_RETURN, wxMOD_NONE, editing);
    ASSERT_NE(grid->GetEditorControl(), nullptr);
    EXPECT_EQ(wxWindow::FindFocus(), grid->GetEditorControl()) << "the editor has the keyboard";
    EXPECT_TRUE(grid->IsEditorFocused());

    // A read-only row ("Company VAT Info") has nothing to edit: the grid keeps the keyboard.
    PressOnRow(frame_, settings, Row(settings, "2"), WXK_RETURN, wxMOD_NONE, editing);
    EXPECT_FALSE(grid->IsEditorFocused());
    EXPECT_EQ(Row(settings, "2")->GetLabel(), "Company VAT Info");
}

// ---- Where am I ------------------------------------------------------------------------------

TEST_F(WindowHelpTest, StatusBarSaysSandboxOrLiveAndTheVatNumber) {
    for (bool sandbox : {true, false}) {
        SCOPED_TRACE(sandbox ? "sandbox" : "live");
        mox_text_copy(GlobalSettings().VatNumber, "");
        MakeFrame(sandbox);
        EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1).utf8_string(),
                  sandbox ? "SANDBOX  no VAT number yet" : "LIVE  no VAT number yet");
        // A number typed into the settings shows at once.
        orvane::myDisplay* settings = Show(orvane::DISPLAY_HMRC_SETTINGS);
        ASSERT_TRUE(TypeInto(settings, "1001", "123456789"));
        Pump();
        EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1).utf8_string(),
                  sandbox ? "SANDBOX  VAT 123456789" : "LIVE  VAT 123456789");
        // Messages keep the first field.
        frame_->SetStatusText("Download Complete");
        EXPECT_EQ(StatusText(), "Download Complete");
        EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1).utf8_string(),
                  sandbox ? "SANDBOX  VAT 123456789" : "LIVE  VAT 123456789");
        frame_->Destroy();
        Pump();
    }
}

TEST_F(WindowHelpTest, FirstRunChecklistTicksItsStepsUntilADisplayOpens) {
    Settings& s = GlobalSettings();
    MakeFrame();
    orvane::myChecklist* checklist = frame_->Checklist();
    ASSERT_NE(checklist, nullptr);
    EXPECT_TRUE(checklist->IsShown());
    EXPECT_EQ(checklist->GetSize(), frame_->GetClientSize());
    EXPECT_EQ(checklist->StepText(1).utf8_string(), "☐  1. Your VAT details — File › Settings");
    EXPECT_EQ(checklist->StepText(2).utf8_string(), "☐  2. Authorise — File › Authorize");
    EXPECT_EQ(checklist->StepText(3).utf8_string(),
              "☐  3. Download obligations — HMRC › Get Obligations");

    struct Step {
        const char* name;
        void (*apply)(Settings&);
        std::vector<bool> ticked;
    };
    const Step steps[] = {
        {"nothing yet", [](Settings&) {}, {false, false, false}},
        {"VAT number only",
         [](Settings& t) { mox_text_copy(t.VatNumber, "123456789"); },
         {false, false, false}},
        {"VAT details",
         [](Settings& t) { t.VatRegistration = MakeDayNumber(2020, 1, 1); },
         {true, false, false}},
        {"authorised",
         [](Settings& t) {
             mox_text_copy(t.AccessToken, "token");
             mox_text_copy(t.AccessScope, "read:vat write:vat");
             t.AccessCodeDate = Today();
         },
         {true, true, false}},
        {"obligations downloaded",
         [](Settings&) { orvane::AddPeriod(Obligation('O', MakeDayNumber(2026, 10, 1))); },
         {true, true, true}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply(s);
        Pump();  // the window brings its ticks up to date while idle
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(checklist->StepDone(i), step.ticked[i - 1]);
            EXPECT_EQ(checklist->StepText(i).StartsWith(wxString::FromUTF8("✔")),
                      step.ticked[i - 1]);
        }
    }

    // The first display takes the window's place for good.
    Show(orvane::DISPLAY_SUBMISSIONS_HISTORY);
    EXPECT_EQ(frame_->Checklist(), nullptr);
    Show(orvane::DISPLAY_VAT_VALUES);
    EXPECT_EQ(frame_->Checklist(), nullptr);
}

}  // namespace
}  // namespace orvane_test
