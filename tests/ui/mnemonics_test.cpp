// Keyboard mnemonics as desktop programs have them: every menu title, menu command and dialog
// button carries one, unique within its menu or dialog, with the label's words unchanged
// (Alt+F opens File, then S chooses Settings).
#include <gtest/gtest.h>
#include <wx/button.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "displays_fixture.h"
#include "ui/ids.h"
#include "ui/request_dialog.h"

namespace orvane_test {
namespace {

// The mnemonic of a raw label: the character after its one "&", upper-cased; 0 when the label
// has none, or more than one.
char Mnemonic(const wxString& raw) {
    // Only the first '&' counts, and a trailing '&' with nothing after it gives 0. For example,
    // "&Settings" has its '&' at 0 and no second one, so it yields 'S'.
    const std::string text = raw.utf8_string();
    const std::size_t at = text.find('&');
    if (at == std::string::npos || at + 1 >= text.size()) return 0;
    if (text.find('&', at + 1) != std::string::npos) return 0;
    // The cast to unsigned char keeps toupper defined for bytes above 127. Upper-casing makes "&s"
    // and "&S" the same mnemonic.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(text[at + 1])));
}

class MnemonicsTest : public FrameFixture {
protected:
    void SetUp() override {
        FrameFixture::SetUp();
        // A skipped fixture has no frame to build, so the settings are left alone.
        if (IsSkipped()) return;
        orvane::Settings& s = orvane::GlobalSettings();
        mox_text_copy(s.VatNumber, "123456789");
        s.VatRegistration = MakeDayNumber(2015, 1, 1);
    }

    // Each item of the menu has a mnemonic of its own; returns the mnemonics in order.
    static std::string CheckMenu(wxMenu* menu, const std::string& title) {
        SCOPED_TRACE(title);
        std::string letters;
        // Separators carry no label and are passed over. Every other item adds one letter in menu
        // order, so the result can be compared whole with a string such as "SACIX".
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            const char letter = Mnemonic(item->GetItemLabel());
            EXPECT_NE(letter, 0) << "no mnemonic: " << item->GetItemLabel().utf8_string();
            // Letters are checked against the ones gathered so far. A missing mnemonic pushes 0,
            // so a second item without one fails this check as well.
            EXPECT_EQ(letters.find(letter), std::string::npos)
                << "mnemonic " << letter << " twice, again in "
                << item->GetItemLabel().utf8_string();
            letters.push_back(letter);
        }
        return letters;
    }
};

TEST_F(MnemonicsTest, MenuTitlesAndCommandsCarryUniqueMnemonics) {
    // The same checks run on a production frame and then on a sandbox frame. The first frame is
    // destroyed and pumped away before the second is made.
    for (bool sandbox : {false, true}) {
        SCOPED_TRACE(sandbox ? "sandbox" : "production");
        if (frame_ != nullptr) {
            frame_->Destroy();
            Pump();
        }
        MakeFrame(sandbox);
        wxMenuBar* bar = frame_->MenuBar();
        std::map<std::string, std::string> expected = {
            {"File", "SACIX"}, {"Show", "VSPDRX"}, {"HMRC", "SVAOLYNX"}};
        // Only the sandbox frame has a Testing menu, so it expects four menus instead of three.
        if (sandbox) expected["Testing"] = "WURFEX";
        std::map<std::string, char> titles = {
            {"File", 'F'}, {"Show", 'S'}, {"HMRC", 'H'}, {"Testing", 'T'}};
        std::string barLetters;
        // Checking the count first stops the loop before it indexes a menu that has no expected
        // letters.
        ASSERT_EQ(bar->GetMenuCount(), expected.size());
        for (std::size_t i = 0; i < bar->GetMenuCount(); ++i) {
            // GetMenuLabelText gives the label without its '&' for the lookup, while GetMenuLabel
            // keeps it for Mnemonic.
            const std::string title = bar->GetMenuLabelText(i).utf8_string();
            ASSERT_EQ(expected.count(title), 1u) << title;
            const char letter = Mnemonic(bar->GetMenuLabel(i));
            EXPECT_EQ(letter, titles[title]) << title;
            EXPECT_EQ(barLetters.find(letter), std::string::npos) << title;
            barLetters.push_back(letter);
            EXPECT_EQ(CheckMenu(bar->GetMenu(i), title), expected[title]);
        }
    }
}

TEST_F(MnemonicsTest, ContextMenusCarryUniqueMnemonics) {
    MakeFrame(false);
    const struct {
        orvane::DisplayType type;
        const char* letters;
    } cases[] = {
        {orvane::DISPLAY_VAT_VALUES, "S"},
        {orvane::DISPLAY_SUBMISSIONS_HISTORY, "RSPD"},
        {orvane::DISPLAY_PENALTY_DETAILS, "D"},
        {orvane::DISPLAY_RECEIPTS, "S"},
    };
    for (const auto& c : cases) {
        orvane::myDisplay* display = Show(c.type);
        ASSERT_NE(display, nullptr);
        ASSERT_NE(display->Menu(), nullptr) << c.type;
        // The display type is turned into its number so it can serve as the trace name.
        EXPECT_EQ(CheckMenu(display->Menu(), std::to_string(c.type)), c.letters);
    }
}

TEST_F(MnemonicsTest, DialogButtonsCarryMnemonics) {
    MakeFrame(false);
    Command(orvane::ID_GET_OBLIGATIONS);
    wxDialog* dialog = frame_->OpenDialog();
    ASSERT_NE(dialog, nullptr);
    const struct {
        int id;
        const char* text;
        char letter;
    } buttons[] = {{wxID_OK, "OK", 'O'}, {wxID_CANCEL, "Cancel", 'C'}};
    for (const auto& b : buttons) {
        auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(b.id));
        ASSERT_NE(button, nullptr) << b.text;
        // GetLabelText drops the '&' so the words can be compared, while GetLabel keeps it for the
        // mnemonic.
        EXPECT_EQ(button->GetLabelText(), b.text);
        EXPECT_EQ(Mnemonic(button->GetLabel()), b.letter) << button->GetLabel().utf8_string();
    }
}

}  // namespace
}  // namespace orvane_test
